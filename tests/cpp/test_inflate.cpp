// The DEFLATE decoder against zlib: the same output for every stream zlib writes, and never a stream accepted
// that zlib refuses (archive entries it refuses go to the archive library, which decides).
#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gtfs/inflate.h"

using pelmor::gtfs::Inflater;

namespace {

std::string deflate_raw(const std::string& data, int level, int strategy, int mem_level = 8) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, mem_level, strategy), Z_OK);
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// zlib's reading of a raw stream: the output, or nothing when it refuses the stream.
std::optional<std::string> zlib_inflate(const std::string& raw) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  z.avail_in = static_cast<uInt>(raw.size());
  std::string out;
  char buffer[65536];
  int r;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (r == Z_OK);
  inflateEnd(&z);
  if (r != Z_STREAM_END) return std::nullopt;
  return out;
}

struct Decoded {
  Inflater::Status status;
  std::string out;
};

Decoded decode(const std::string& raw) {
  Inflater inflater(std::vector<unsigned char>(raw.begin(), raw.end()));
  Decoded d{Inflater::Status::Output, {}};
  std::span<const char> piece;
  while ((d.status = inflater.next(piece)) == Inflater::Status::Output) {
    EXPECT_FALSE(piece.empty());
    d.out.append(piece.data(), piece.size());
  }
  return d;
}

// Texts with the matches feed files have (rows repeating at short and long distances), runs, short periods, and
// bytes without any pattern.
std::vector<std::string> samples() {
  std::mt19937 rng(11);
  std::vector<std::string> out;
  out.emplace_back();
  out.emplace_back("a");
  std::string rows;
  for (int i = 0; rows.size() < 400'000; ++i)
    rows += "trip_" + std::to_string(i / 17) + "," + std::to_string(8 + i % 13) + ":0" + std::to_string(i % 10) +
            ":00,stop_" + std::to_string(rng() % 4000) + "," + std::to_string(i % 17 + 1) + "\n";
  out.push_back(rows);
  std::string noise(200'000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  out.push_back(noise);
  out.push_back(std::string(100'000, 'x') + "y" + std::string(70'000, 'x'));
  std::string periods;
  for (int p = 2; p < 20; ++p)
    for (int i = 0; i < 3000; ++i) periods += static_cast<char>('a' + i % p);
  out.push_back(periods);
  std::string mixed;
  for (int i = 0; i < 50'000; ++i) mixed += rng() % 3 ? std::string(1, static_cast<char>(rng() % 4 + 'a')) : noise.substr(rng() % 1000, rng() % 40);
  out.push_back(mixed);
  return out;
}

}  // namespace

TEST(Inflate, ReadsWhatZlibWrites) {
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (const std::string& data : samples())
    for (int level : {0, 1, 6})
      for (int strategy : strategies)
        for (int mem_level : {1, 8}) {
          const std::string raw = deflate_raw(data, level, strategy, mem_level);
          Decoded d = decode(raw);
          ASSERT_EQ(d.status, Inflater::Status::End) << data.size() << " bytes, level " << level << ", strategy " << strategy;
          ASSERT_TRUE(d.out == data) << data.size() << " bytes, level " << level << ", strategy " << strategy;
        }
}

TEST(Inflate, RefusesWhatZlibRefuses) {
  // Damaged streams: what is accepted must be what zlib reads; what zlib refuses must be refused. zlib's own
  // streams are the base, plus a few written by hand (an empty stored block, a fixed block with a match).
  std::mt19937 rng(5);
  std::vector<std::string> bases;
  const auto data = samples();
  for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY})
    bases.push_back(deflate_raw(data[2].substr(0, 20000), 6, strategy));
  bases.push_back(deflate_raw(data[6].substr(0, 5000), 9, Z_DEFAULT_STRATEGY));
  bases.push_back(deflate_raw("abc", 0, Z_DEFAULT_STRATEGY));
  bases.push_back(std::string("\x01\x00\x00\xff\xff", 5));
  int accepted = 0, refused = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string raw = bases[rng() % bases.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !raw.empty(); ++k) {
      const std::size_t at = rng() % std::min<std::size_t>(raw.size(), rng() % 2 ? 64 : raw.size());
      switch (rng() % 4) {
        case 0: raw[at] = static_cast<char>(raw[at] ^ (1 << (rng() % 8))); break;
        case 1: raw[at] = static_cast<char>(rng()); break;
        case 2: raw.resize(at); break;
        case 3: raw.insert(at, 1, static_cast<char>(rng())); break;
      }
    }
    const std::optional<std::string> reference = zlib_inflate(raw);
    const Decoded d = decode(raw);
    if (d.status == Inflater::Status::End) {
      ++accepted;
      ASSERT_TRUE(reference.has_value()) << "accepted a stream zlib refuses (round " << round << ")";
      ASSERT_TRUE(*reference == d.out) << "round " << round;
    } else {
      ++refused;
      ASSERT_EQ(d.status, Inflater::Status::Error);
    }
  }
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 1000);
}

TEST(Inflate, RefusesMalformedBlocks) {
  const std::string cases[] = {
      std::string("\x07", 1),                                  // block type 3
      std::string("\x01\x03\x00\xff\xff", 5),                  // stored length and complement disagree
      std::string("\x01\x05\x00\xfa\xff" "abc", 8),            // stored block cut short
      std::string("\x03", 1),                                  // fixed block without its end
      std::string(),                                           // nothing at all
  };
  for (const std::string& raw : cases) {
    EXPECT_FALSE(zlib_inflate(raw).has_value());
    EXPECT_EQ(decode(raw).status, Inflater::Status::Error) << testing::PrintToString(raw);
  }
  Decoded empty = decode(std::string("\x01\x00\x00\xff\xff" "trailing", 13));
  EXPECT_EQ(empty.status, Inflater::Status::End);
  EXPECT_EQ(empty.out, "");
}
