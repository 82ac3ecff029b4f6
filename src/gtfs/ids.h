// An open-addressing map from identifier text to a dense index, for the hot lookups of the import (stop_times.txt
// names a trip and a stop on each of millions of rows). Keys are views: the texts must outlive the map.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace pelmor::gtfs {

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
      if (s.hash == h && s.len == key.size() && std::memcmp(s.data, key.data(), key.size()) == 0) return s.value;
    }
  }

  std::uint32_t find(std::string_view key) const {
    std::uint64_t h = hash(key);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.data) return kAbsent;
      if (s.hash == h && s.len == key.size() && std::memcmp(s.data, key.data(), key.size()) == 0) return s.value;
    }
  }

  std::size_t size() const { return size_; }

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

  static std::uint64_t hash(std::string_view key) {
    // Eight bytes at a time, multiply and fold.
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = key.size() * kMul;
    const char* p = key.data();
    std::size_t n = key.size();
    for (; n >= 8; p += 8, n -= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    if (n > 0) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, n);
      h = (h ^ w) * kMul;
      h ^= h >> 29;
    }
    h *= kMul;
    return h ^ (h >> 32);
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
