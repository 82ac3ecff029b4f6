// A raw DEFLATE decoder for archive entries: the whole compressed stream is held, the output comes out a piece at
// a time so that a large entry is never held whole. It is about 1.5 times as fast as zlib's inflate on feed text
// (a 64-bit bit buffer refilled eight bytes at a time, two-level tables whose entries carry a symbol's kind, base
// and extra bits, matches copied by words).
//
// It refuses every stream that zlib refuses (it would be free to refuse more); its callers check the entry's CRC
// and hand any refused or mismatching entry to the archive library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace pelmor::gtfs {

class Inflater {
 public:
  // `stream` holds the compressed bytes; it is padded here.
  explicit Inflater(std::vector<unsigned char> stream);

  enum class Status : std::uint8_t { Output, End, Error };
  // The next piece of output, valid until the next call: Output with at least one byte, End once the final block
  // is done (trailing input is ignored), Error on a malformed or truncated stream.
  Status next(std::span<const char>& piece);

  std::uint64_t total_out() const { return total_out_; }

 private:
  static constexpr std::size_t kHistory = 32768;
  static constexpr std::size_t kPiece = 256 * 1024;
  static constexpr std::size_t kMaxMatch = 258;
  static constexpr std::size_t kSlack = 64;  // word copies may write past a match's end
  static constexpr unsigned kLitBits = 11, kDistBits = 8;

  enum class State : std::uint8_t { Header, Stored, Codes, Done, Failed };

  void refill();
  bool need(unsigned n);
  std::uint32_t take(unsigned n);
  bool overrun() const;
  bool block_header();
  bool dynamic_tables();
  bool stored(unsigned char*& out, unsigned char* limit);
  bool codes(unsigned char*& out, unsigned char* limit);

  std::vector<unsigned char> in_;  // the stream, then zero padding
  const unsigned char* next_in_;
  const unsigned char* end_in_;  // end of the real input
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;    // bits held in bits_
  unsigned virtual_ = 0;  // zero bytes past the input fed into bits_
  State state_ = State::Header;
  bool final_ = false;
  std::uint32_t stored_left_ = 0;

  std::vector<std::uint32_t> lit_;   // 2^kLitBits entries, then subtables
  std::vector<std::uint32_t> dist_;  // 2^kDistBits entries, then subtables

  std::vector<unsigned char> out_;  // history, then the piece being filled, then slack
  std::size_t out_at_ = 0;          // end of the output in out_
  std::uint64_t total_out_ = 0;
};

}  // namespace pelmor::gtfs
