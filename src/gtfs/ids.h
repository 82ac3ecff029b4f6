// Identifier lookups for the hot paths of the import (stop_times.txt names a trip and a stop on each of millions of
// rows): an open-addressing map from text to a dense index (keys are views: the texts must outlive the map), a
// compact index of rows by the identifiers they hold, and the small helpers around them. Both place their keys by
// the process's keyed hash, which crafted identifiers cannot make collide.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../core/id_hash.h"

namespace pelmor::gtfs {

// Whether two texts are equal; identifiers are short, and a call to memcmp costs more than comparing them in two
// overlapping words.
inline bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n >= 8 && n <= 16) {
    std::uint64_t a0, b0, a1, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return a0 == b0 && a1 == b1;
  }
  if (n >= 4 && n < 8) {
    std::uint32_t a0, b0, a1, b1;
    std::memcpy(&a0, a.data(), 4);
    std::memcpy(&b0, b.data(), 4);
    std::memcpy(&a1, a.data() + n - 4, 4);
    std::memcpy(&b1, b.data() + n - 4, 4);
    return a0 == b0 && a1 == b1;
  }
  return n == 0 || std::memcmp(a.data(), b.data(), n) == 0;
}

class IdMap {
 public:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  explicit IdMap(std::size_t expected = 0) { rehash(capacity_for(expected)); }

  // The value already stored under `key`, or kAbsent after storing `value` under it.
  std::uint32_t insert(std::string_view key, std::uint32_t value) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    std::uint64_t h = hash(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.data) {
        s = {key.data() ? key.data() : "", static_cast<std::uint32_t>(key.size()), value, h};
        ++size_;
        return kAbsent;
      }
      if (s.hash == h && same_text({s.data, s.len}, key)) return s.value;
    }
  }

  std::uint32_t find(std::string_view key) const {
    std::uint64_t h = hash(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.data) return kAbsent;
      if (s.hash == h && same_text({s.data, s.len}, key)) return s.value;
    }
  }

  std::size_t size() const { return size_; }

  static std::uint64_t hash(std::string_view key) { return id_hash(key); }

 private:
  struct Slot {
    const char* data;  // null when empty
    std::uint32_t len;
    std::uint32_t value;
    std::uint64_t hash;
  };

  static std::size_t capacity_for(std::size_t n) {
    std::size_t c = 16;
    while (c < n * 2 + 2) c *= 2;
    return c;
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{nullptr, 0, 0, 0});
    mask_ = capacity - 1;
    for (const Slot& s : old) {
      if (!s.data) continue;
      std::size_t i = s.hash & mask_;
      while (slots_[i].data) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// A map from text to a dense index that keeps its keys in one buffer of its own (so it copies and moves as a
// value), for a lookup built once from a long list of ids: no allocation per key, and the slots (16 bytes: where
// the key lies, its value, the upper half of its hash, which also places the slot) are filled with the next keys'
// slots already on their way into the cache.
class IdTable {
 public:
  enum class Repeat : std::uint8_t { Replace, Fail };

  // key_of(i, scratch) for i < n, a view that lives until the next call (scratch is the caller's to use), stored
  // under the value i. A repeated key takes the later value (Replace), or stops the build, which returns false and
  // leaves the table in an unspecified state (Fail).
  template <class KeyOf>
  bool build(std::size_t n, KeyOf key_of, Repeat repeat) {
    require_fits(n);
    std::vector<std::uint32_t> ends(n);
    std::vector<std::uint32_t> tags(n);
    std::string scratch;
    text_.clear();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view key = key_of(i, scratch);
      tags[i] = tag(key);
      text_.append(key);
      require_fits(text_.size());
      ends[i] = static_cast<std::uint32_t>(text_.size());
    }
    slots_.assign(capacity_for(n), Slot{});
    mask_ = slots_.size() - 1;
    size_ = 0;
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(&slots_[tags[i + kAhead] & mask_]);
      const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
      Slot& s = probe(tags[i], {text_.data() + begin, ends[i] - begin});
      if (s.value != kAbsent && repeat == Repeat::Fail) return false;
      if (s.value == kAbsent) ++size_;
      s = {begin, ends[i] - begin, static_cast<std::uint32_t>(i), tags[i]};
    }
    return true;
  }

  // Every value v becomes to[v]; keys whose new value is absent are dropped.
  void remap(std::span<const std::uint32_t> to) {
    bool dropped = false;
    for (Slot& s : slots_) {
      if (s.value == kAbsent) continue;
      s.value = s.value < to.size() ? to[s.value] : kAbsent;
      dropped = dropped || s.value == kAbsent;
    }
    if (!dropped) return;
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.size(), Slot{});
    size_ = 0;
    for (const Slot& s : old) {
      if (s.value == kAbsent) continue;
      std::size_t i = s.tag & mask_;
      while (slots_[i].value != kAbsent) i = (i + 1) & mask_;
      slots_[i] = s;
      ++size_;
    }
  }

  std::optional<std::uint32_t> find(std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t t = tag(key);
    for (std::size_t i = t & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.value == kAbsent) return std::nullopt;
      if (s.tag == t && same_text(text(s), key)) return s.value;
    }
  }

  // found(i, value) for every i < n, in order, whose key_of(i) is stored. A long list of random keys would wait on
  // a cache miss per key (the slots of a large table are megabytes): the slots of the keys ahead, then their
  // texts, are fetched while the current one is probed.
  template <class KeyOf, class Found>
  void find_each(std::size_t n, KeyOf key_of, Found found) const {
    if (slots_.empty() || n == 0) return;
    constexpr std::size_t kSlotsAhead = 48, kTextsAhead = 24;
    std::vector<std::uint32_t> tags(n);
    for (std::size_t i = 0; i < n; ++i) tags[i] = tag(key_of(i));
    for (std::size_t i = 0; i < std::min(n, kSlotsAhead); ++i) __builtin_prefetch(&slots_[tags[i] & mask_]);
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kSlotsAhead < n) __builtin_prefetch(&slots_[tags[i + kSlotsAhead] & mask_]);
      if (i + kTextsAhead < n) __builtin_prefetch(text_.data() + slots_[tags[i + kTextsAhead] & mask_].begin);
      const std::string_view key = key_of(i);
      const std::uint32_t t = tags[i];
      for (std::size_t k = t & mask_;; k = (k + 1) & mask_) {
        const Slot& s = slots_[k];
        if (s.value == kAbsent) break;
        if (s.tag == t && same_text(text(s), key)) {
          found(i, s.value);
          break;
        }
      }
    }
  }

  std::size_t size() const { return size_; }

  // The same keys under the same values (slot order and buffer layout aside).
  friend bool operator==(const IdTable& a, const IdTable& b) {
    if (a.size_ != b.size_) return false;
    for (const Slot& s : a.slots_)
      if (s.value != kAbsent && b.find(a.text(s)) != s.value) return false;
    return true;
  }

 private:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;
  struct Slot {
    std::uint32_t begin = 0, len = 0;
    std::uint32_t value = kAbsent;  // kAbsent when empty
    std::uint32_t tag = 0;
  };

  static std::uint32_t tag(std::string_view key) { return static_cast<std::uint32_t>(IdMap::hash(key) >> 32); }
  static std::size_t capacity_for(std::size_t n) {
    std::size_t c = 16;
    while (c < n * 2 + 2) c *= 2;
    return c;
  }
  static void require_fits(std::size_t n) {
    if (n >= kAbsent) throw std::length_error("too many identifiers for one lookup");
  }
  std::string_view text(const Slot& s) const { return {text_.data() + s.begin, s.len}; }

  // The slot holding `key`, or the empty one where it would go.
  Slot& probe(std::uint32_t t, std::string_view key) {
    for (std::size_t i = t & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.value == kAbsent || (s.tag == t && same_text(text(s), key))) return s;
    }
  }

  std::string text_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Rows by identifier, for a table whose rows hold their own identifiers (`key_of(row)`): slots of eight bytes
// (half of the hash, which also places the slot, and the row), so that a large table stays small and grows
// without reading the identifiers again.
class RowIndex {
 public:
  static constexpr std::uint32_t kAbsent = UINT32_MAX;

  // The row already holding `key`, or kAbsent after recording `row` under it.
  template <class KeyOf>
  std::uint32_t insert(std::string_view key, std::uint32_t row, KeyOf key_of) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    const std::uint32_t t = tag(key);
    for (std::size_t i = t & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.row == kAbsent) {
        s = {t, row};
        ++size_;
        return kAbsent;
      }
      if (s.tag == t && same_text(key_of(s.row), key)) return s.row;
    }
  }

  // Asks for the slot where `key` would be looked up, ahead of the lookup.
  void prefetch(std::string_view key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[tag(key) & mask_]);
  }

  template <class KeyOf>
  std::uint32_t find(std::string_view key, KeyOf key_of) const {
    if (slots_.empty()) return kAbsent;
    const std::uint32_t t = tag(key);
    for (std::size_t i = t & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.row == kAbsent) return kAbsent;
      if (s.tag == t && same_text(key_of(s.row), key)) return s.row;
    }
  }

 private:
  struct Slot {
    std::uint32_t tag;
    std::uint32_t row;
  };
  static std::uint32_t tag(std::string_view key) { return static_cast<std::uint32_t>(IdMap::hash(key) >> 32); }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{0, kAbsent});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.row == kAbsent) continue;
      std::size_t i = s.tag & mask_;
      while (slots_[i].row != kAbsent) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// Asks for the start of `rows` ahead of its use: each trip's stop times are a block of their own, and the blocks lie
// in the order stop_times.txt gave them, not in trip order.
template <class T>
inline void prefetch_rows(const std::vector<T>& rows) {
  const char* p = reinterpret_cast<const char*>(rows.data());
  const std::size_t bytes = std::min<std::size_t>(rows.size() * sizeof(T), 2048);
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
}

// Stable copies of short texts, for keys read from a buffer that is about to be reused.
class TextArena {
 public:
  std::string_view keep(std::string_view text) {
    if (text.size() > free_) {
      std::size_t n = std::max(kBlock, text.size());
      blocks_.emplace_back(new char[n]);
      next_ = blocks_.back().get();
      free_ = n;
    }
    if (!text.empty()) std::memcpy(next_, text.data(), text.size());
    std::string_view kept(next_, text.size());
    next_ += text.size();
    free_ -= text.size();
    return kept;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t free_ = 0;
};

}  // namespace pelmor::gtfs
