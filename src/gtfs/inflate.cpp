#include "inflate.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace pelmor::gtfs {
namespace {

// A table entry: bits 0-4 the bits it consumes, 5-7 its kind, 8-12 the extra bits that follow, 16-31 its value
// (a literal, a length or distance base, or a subtable's offset).
enum Kind : std::uint32_t { kLiteral = 0, kLength = 1, kEnd = 2, kSub = 3, kInvalid = 4, kDistance = 5 };

constexpr std::uint32_t entry(Kind kind, std::uint32_t value, std::uint32_t extra = 0) {
  return kind << 5 | extra << 8 | value << 16;
}
constexpr unsigned used(std::uint32_t e) { return e & 31; }
constexpr Kind kind(std::uint32_t e) { return static_cast<Kind>(e >> 5 & 7); }
constexpr unsigned extra(std::uint32_t e) { return e >> 8 & 31; }
constexpr std::uint32_t value(std::uint32_t e) { return e >> 16; }

constexpr unsigned kMaxCodeBits = 15;

constexpr std::array<std::uint16_t, 29> kLengthBase{3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> kDistanceBase{1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                      33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> kDistanceExtra{0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

std::uint32_t literal_entry(unsigned symbol) {
  if (symbol < 256) return entry(kLiteral, symbol);
  if (symbol == 256) return entry(kEnd, 0);
  if (symbol < 286) return entry(kLength, kLengthBase[symbol - 257], kLengthExtra[symbol - 257]);
  return entry(kInvalid, 0);  // 286 and 287 exist only in the fixed code
}

std::uint32_t distance_entry(unsigned symbol) {
  if (symbol < 30) return entry(kDistance, kDistanceBase[symbol], kDistanceExtra[symbol]);
  return entry(kInvalid, 0);
}

std::uint32_t code_length_entry(unsigned symbol) { return entry(kLiteral, symbol); }

// The decoding table of a canonical code: 2^root entries indexed by the next root bits of the stream, then one
// subtable of 2^(15 - root) entries per root prefix of the longer codewords. False for an over-subscribed code
// and for an incomplete one, except where zlib takes it: a literal/length or distance code of a single one-bit
// codeword, and a distance code without any (its unused entries stay invalid).
template <class Entry>
bool build(std::vector<std::uint32_t>& table, unsigned root, const std::uint8_t* lengths, unsigned n, Entry to_entry,
           bool code_lengths) {
  std::array<unsigned, kMaxCodeBits + 1> count{};
  for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
  count[0] = 0;
  unsigned max = 0;
  for (unsigned l = 1; l <= kMaxCodeBits; ++l)
    if (count[l]) max = l;
  int left = 1;
  for (unsigned l = 1; l <= kMaxCodeBits; ++l) {
    left = left * 2 - static_cast<int>(count[l]);
    if (left < 0) return false;
  }
  if (code_lengths && max == 0) return false;
  if (left > 0 && max != 0 && (code_lengths || max != 1)) return false;

  const unsigned sub_bits = kMaxCodeBits - root;
  table.assign(std::size_t{1} << root, entry(kInvalid, 0));
  std::array<unsigned, kMaxCodeBits + 2> next{};
  for (unsigned l = 1; l <= kMaxCodeBits; ++l) next[l + 1] = (next[l] + count[l]) << 1;
  for (unsigned s = 0; s < n; ++s) {
    const unsigned l = lengths[s];
    if (l == 0) continue;
    unsigned code = next[l]++, reversed = 0;
    for (unsigned b = 0; b < l; ++b, code >>= 1) reversed = reversed << 1 | (code & 1);
    const std::uint32_t e = to_entry(s);
    if (l <= root) {
      for (unsigned i = reversed; i < (1u << root); i += 1u << l) table[i] = e | l;
      continue;
    }
    const unsigned prefix = reversed & ((1u << root) - 1);
    if (kind(table[prefix]) != kSub) {
      table[prefix] = entry(kSub, static_cast<std::uint32_t>(table.size())) | root;
      table.resize(table.size() + (std::size_t{1} << sub_bits), entry(kInvalid, 0));
    }
    std::uint32_t* sub = table.data() + value(table[prefix]);
    for (unsigned i = reversed >> root; i < (1u << sub_bits); i += 1u << (l - root)) sub[i] = e | (l - root);
  }
  return true;
}

}  // namespace

Inflater::Inflater(std::vector<unsigned char> stream) : in_(std::move(stream)) {
  const std::size_t size = in_.size();
  in_.resize(size + 8, 0);
  next_in_ = in_.data();
  end_in_ = in_.data() + size;
  out_.resize(kHistory + kPiece + kMaxMatch + kSlack);
}

// At least 56 bits in the buffer, eight bytes at a time while the input lasts, then zero bytes past its end
// (false once more of those have been read than the buffer can hold: the stream is truncated).
inline void Inflater::refill() {
  std::uint64_t word;
  std::memcpy(&word, next_in_, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  bits_ |= word << count_;
  next_in_ += (63 - count_) >> 3;
  count_ |= 56;
}

bool Inflater::need(unsigned n) {
  if (count_ >= n) return true;
  if (end_in_ - next_in_ >= 8) {
    refill();
    return true;
  }
  while (count_ <= 56) {
    if (next_in_ < end_in_) bits_ |= std::uint64_t{*next_in_++} << count_;
    else if (++virtual_ > 8) return false;
    count_ += 8;
  }
  return true;
}

inline std::uint32_t Inflater::take(unsigned n) {
  const auto v = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << n) - 1));
  bits_ >>= n;
  count_ -= n;
  return v;
}

// Whether bits past the end of the input have been used.
bool Inflater::overrun() const { return virtual_ * 8 > count_; }

bool Inflater::block_header() {
  if (!need(3)) return false;
  final_ = take(1) != 0;
  switch (take(2)) {
    case 0: {
      // Stored: from the next byte boundary, LEN and its complement, then LEN bytes as they are. The bytes
      // already in the bit buffer go back to the input.
      take(count_ % 8);
      if (!need(32)) return false;
      const std::uint32_t len = take(16), nlen = take(16);
      if (len != (~nlen & 0xFFFF)) return false;
      if (count_ / 8 < virtual_) return false;
      next_in_ -= count_ / 8 - virtual_;
      bits_ = 0;
      count_ = 0;
      virtual_ = 0;
      stored_left_ = len;
      state_ = State::Stored;
      return true;
    }
    case 1: {
      std::array<std::uint8_t, 288 + 32> lengths{};
      std::fill(lengths.begin(), lengths.begin() + 144, 8);
      std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
      std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
      std::fill(lengths.begin() + 280, lengths.begin() + 288, 8);
      std::fill(lengths.begin() + 288, lengths.end(), 5);
      if (!build(lit_, kLitBits, lengths.data(), 288, literal_entry, false) ||
          !build(dist_, kDistBits, lengths.data() + 288, 32, distance_entry, false))
        return false;
      state_ = State::Codes;
      return true;
    }
    case 2:
      if (!dynamic_tables()) return false;
      state_ = State::Codes;
      return true;
    default: return false;
  }
}

bool Inflater::dynamic_tables() {
  if (!need(14)) return false;
  const unsigned nlit = take(5) + 257, ndist = take(5) + 1, ncode = take(4) + 4;
  if (nlit > 286 || ndist > 30) return false;
  static constexpr std::array<std::uint8_t, 19> kOrder{16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::array<std::uint8_t, 19> code_lengths{};
  for (unsigned i = 0; i < ncode; ++i) {
    if (!need(3)) return false;
    code_lengths[kOrder[i]] = static_cast<std::uint8_t>(take(3));
  }
  std::vector<std::uint32_t> table;
  if (!build(table, 7, code_lengths.data(), 19, code_length_entry, true)) return false;

  std::array<std::uint8_t, 286 + 30> lengths{};
  for (unsigned have = 0; have < nlit + ndist;) {
    if (!need(7 + 7)) return false;
    const std::uint32_t e = table[bits_ & 127];
    take(used(e));
    const std::uint32_t symbol = value(e);
    if (symbol < 16) {
      lengths[have++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t repeated = 0;
    unsigned times;
    if (symbol == 16) {
      if (have == 0) return false;
      repeated = lengths[have - 1];
      times = 3 + take(2);
    } else if (symbol == 17) {
      times = 3 + take(3);
    } else {
      times = 11 + take(7);
    }
    if (have + times > nlit + ndist) return false;
    std::fill_n(lengths.begin() + have, times, repeated);
    have += times;
  }
  if (lengths[256] == 0) return false;  // no end of block
  return build(lit_, kLitBits, lengths.data(), nlit, literal_entry, false) &&
         build(dist_, kDistBits, lengths.data() + nlit, ndist, distance_entry, false);
}

bool Inflater::stored(unsigned char*& out, unsigned char* limit) {
  const std::size_t n = std::min<std::size_t>(stored_left_, static_cast<std::size_t>(limit - out));
  if (static_cast<std::size_t>(end_in_ - next_in_) < n) return false;
  std::memcpy(out, next_in_, n);
  out += n;
  next_in_ += n;
  stored_left_ -= static_cast<std::uint32_t>(n);
  if (stored_left_ == 0) state_ = final_ ? State::Done : State::Header;
  return true;
}

bool Inflater::codes(unsigned char*& out_ref, unsigned char* limit) {
  // The bit buffer and the output position live in locals here: stores through a char pointer could alias the
  // members and would make the compiler reload them after every byte.
  const std::uint32_t* const lit = lit_.data();
  const std::uint32_t* const dist = dist_.data();
  unsigned char* const begin = out_.data();
  unsigned char* out = out_ref;
  std::uint64_t bits = bits_;
  unsigned count = count_;
  const unsigned char* in = next_in_;
  const unsigned char* const fast_end = end_in_ - 8;  // eight bytes can be loaded before it
  auto take = [&](unsigned n) {
    const auto v = static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1));
    bits >>= n;
    count -= n;
    return v;
  };
  auto save = [&] {
    bits_ = bits;
    count_ = count;
    next_in_ = in;
    out_ref = out;
  };
  while (out < limit) {
    // Enough bits for a length and a distance with their extra bits (15 + 5 + 15 + 13).
    if (count < 48) {
      if (in <= fast_end) {
        std::uint64_t word;
        std::memcpy(&word, in, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap64(word);
#endif
        bits |= word << count;
        in += (63 - count) >> 3;
        count |= 56;
      } else {
        save();
        if (!need(48)) return false;
        bits = bits_;
        count = count_;
        in = next_in_;
      }
    }
    std::uint32_t e = lit[bits & ((1u << kLitBits) - 1)];
    if (kind(e) == kSub) {
      take(kLitBits);
      e = lit[value(e) + (bits & ((1u << (kMaxCodeBits - kLitBits)) - 1))];
    }
    take(used(e));
    if (kind(e) == kLiteral) {
      *out++ = static_cast<unsigned char>(value(e));
      // A second literal while the bits last (a length needs the next refill).
      if (count >= 15) {
        e = lit[bits & ((1u << kLitBits) - 1)];
        if (kind(e) == kLiteral) {
          take(used(e));
          *out++ = static_cast<unsigned char>(value(e));
        }
      }
      continue;
    }
    if (kind(e) != kLength) {
      save();
      if (kind(e) != kEnd || overrun()) return false;
      state_ = final_ ? State::Done : State::Header;
      return true;
    }
    const unsigned length = value(e) + take(extra(e));
    std::uint32_t d = dist[bits & ((1u << kDistBits) - 1)];
    if (kind(d) == kSub) {
      take(kDistBits);
      d = dist[value(d) + (bits & ((1u << (kMaxCodeBits - kDistBits)) - 1))];
    }
    take(used(d));
    if (kind(d) != kDistance) return false;
    const std::size_t distance = value(d) + take(extra(d));
    if (distance > static_cast<std::size_t>(out - begin)) return false;  // before the start of the output

    // Words where the source is at least a word behind (the copy may run past the match into the slack).
    const unsigned char* from = out - distance;
    unsigned char* const end = out + length;
    if (distance >= 16) {
      do {
        std::memcpy(out, from, 16);
        out += 16;
        from += 16;
      } while (out < end);
    } else if (distance >= 8) {
      do {
        std::memcpy(out, from, 8);
        out += 8;
        from += 8;
      } while (out < end);
    } else if (distance == 1) {
      std::memset(out, *from, length);
    } else {
      do *out++ = *from++;
      while (out < end);
    }
    out = end;
  }
  save();
  return true;
}

Inflater::Status Inflater::next(std::span<const char>& piece) {
  // The last 32 KiB of output stay in front as the history matches refer to.
  if (out_at_ > kHistory) {
    std::memmove(out_.data(), out_.data() + out_at_ - kHistory, kHistory);
    out_at_ = kHistory;
  }
  unsigned char* const start = out_.data() + out_at_;
  unsigned char* out = start;
  unsigned char* const limit = out_.data() + kHistory + kPiece;  // a whole match still fits after it
  while (out < limit && state_ != State::Done && state_ != State::Failed) {
    bool ok = false;
    switch (state_) {
      case State::Header: ok = block_header(); break;
      case State::Stored: ok = stored(out, limit); break;
      case State::Codes: ok = codes(out, limit); break;
      case State::Done:
      case State::Failed: break;
    }
    if (!ok) state_ = State::Failed;
  }
  if (state_ == State::Failed) return Status::Error;
  const auto produced = static_cast<std::size_t>(out - start);
  out_at_ += produced;
  total_out_ += produced;
  if (produced == 0) return Status::End;
  piece = std::span<const char>(reinterpret_cast<const char*>(start), produced);
  return Status::Output;
}

}  // namespace pelmor::gtfs
