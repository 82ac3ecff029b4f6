// Reading CSV in windows must give what reading the whole text gives, wherever the windows and reads end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gtfs/csv.h"

namespace csv_stream_tests {

using namespace pelmor::gtfs;

namespace {

using Rows = std::vector<std::vector<std::string>>;

struct Outcome {
  Rows rows;  // the header first
  std::string error;
  std::uint64_t line = 0;
  bool stopped = false;   // reading stopped (failure or bad UTF-8)
  bool finished = false;  // finish() found the whole input readable and UTF-8
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.rows.size() << " rows, error '" << o.error << "' line " << o.line << (o.stopped ? " stopped" : "")
     << (o.finished ? " finished" : "");
  for (const auto& r : o.rows) {
    os << "\n ";
    for (const auto& f : r) os << " [" << f << "]";
  }
  return os;
}

// A text that is not readable whole is refused whatever its records said.
Outcome verdict(Outcome o) {
  if (!o.finished) o = Outcome{};
  return o;
}

Outcome collect(CsvStream& s) {
  Outcome out;
  std::vector<std::string_view> fields;
  auto note = [&](CsvStream::Next n) {
    if (n == CsvStream::Next::Error) {
      out.error = s.reader().error().message;
      out.line = s.reader().error().line;
    }
    out.stopped = n == CsvStream::Next::Stopped;
  };
  CsvStream::Next n = s.read_header();
  if (n == CsvStream::Next::Record) {
    out.rows.emplace_back(s.reader().header().begin(), s.reader().header().end());
    while ((n = s.next(fields)) == CsvStream::Next::Record) out.rows.emplace_back(fields.begin(), fields.end());
  }
  note(n);
  out.finished = s.finish() == CsvStream::Next::End;
  return out;
}

// The whole text through the whole-buffer reader: the reference.
Outcome whole(const std::string& text) {
  Outcome out;
  std::string buffer = text;
  out.finished = valid_utf8(text);
  auto opened = CsvReader::open(std::span<char>(buffer.data(), buffer.size()), true);
  if (!opened) {
    out.stopped = !out.finished;
    if (out.finished) {
      out.error = opened.error().message;
      out.line = opened.error().line;
    }
    return out;
  }
  CsvReader csv = std::move(opened).value();
  if (!csv.header().empty()) out.rows.emplace_back(csv.header().begin(), csv.header().end());
  std::vector<std::string_view> fields;
  CsvReader::Next n;
  while ((n = csv.next(fields)) == CsvReader::Next::Record) out.rows.emplace_back(fields.begin(), fields.end());
  if (n == CsvReader::Next::Error) {
    out.error = csv.error().message;
    out.line = csv.error().line;
  }
  return out;
}

// `text` read `piece` bytes at a time through windows of `window` bytes; reading fails after `fail_at` bytes.
Outcome streamed(const std::string& text, std::size_t window, std::size_t piece, std::size_t fail_at = SIZE_MAX) {
  std::size_t at = 0;
  CsvStream s(
      [&](char* out, std::size_t n) -> std::optional<std::size_t> {
        if (at >= fail_at) return std::nullopt;
        n = std::min({n, piece, text.size() - at});
        std::memcpy(out, text.data() + at, n);
        at += n;
        return n;
      },
      true, window);
  return collect(s);
}

}  // namespace

TEST(CsvStream, ReadsAsTheWholeTextWhereverWindowsEnd) {
  const std::string texts[] = {
      "a,b\n1,2\n3,4\n",
      "a,b\n1,2",
      "a,b\r\n1,2\r3,4\r\n\r\n5,6\r",
      "\r\r\na,b\r\r1,2\r\r",
      "\xEF\xBB\xBF" "a,b\n1,2\n",
      "a,b\n\"x\ny\",\"say \"\"hi\"\"\"\n\"\"\"\",\"\r\n\"\n",
      "a,b\n \" q \" , \"\"\"a\"\"\" \n",
      "a,b\n\n  \t \n1,2\n\n",
      "name,n\nS\xC3\xA3o Jo\xC3\xA3o,\xE2\x82\xAC\n\xF0\x9F\x9A\x8C,x\n",
      "a,b\nx\"y,2\n",
      "",
      "\n\n",
      "a,b\n1,2\n3\n4,5\n",                  // a short record
      "a,b\n1,\"2\n",                         // an unterminated quote
      "a,b\n\"1\"x,2\n",                      // text after a closing quote
      "a,b\n\"1\n2\",3\n4\n",                 // a short record after a quoted line break
      "a,b\n1,2\n\xFF\n",                    // not UTF-8
      "a,b\n1,\"2\n3,4\n\xC3",               // an error, then a character cut off by the end
      "a,b\n1,2\n3,\xE2\x82",                // a character cut off by the end
      "a,b\n\xC3\xA3,2\n\xED\xA0\x80,3\n",  // a surrogate
      "a,b\r\n1,2\r\n3,4\r\n5\r\n",           // an error's line after CRLF line ends
      "a,b\n1\n2,3\n4,5\n6,7\n8,9\n\xFF\n",   // an early error, then a bad byte much later
      "a,b\n1\n2,3\n4,5\n6,7\n8,9\n\xE2\x82", // an early error, then a character cut off by the end
  };
  for (const std::string& text : texts) {
    const Outcome expected = verdict(whole(text));
    for (std::size_t window : {1, 2, 3, 5, 8, 64})
      for (std::size_t piece : {1, 2, 7, 1000}) {
        Outcome got = verdict(streamed(text, window, piece));
        ASSERT_EQ(got, expected) << "window " << window << ", reads of " << piece << ": " << testing::PrintToString(text);
      }
    CsvStream held{std::string(text), true};
    EXPECT_EQ(verdict(collect(held)), expected) << testing::PrintToString(text);
  }
}

TEST(CsvStream, AFailedReadOutranksEverythingElse) {
  // Stopped by the failure itself, or parsed up to an error and then failing in the rest.
  for (std::size_t fail_at : {0, 5, 12, 30}) {
    Outcome got = streamed("a,b\n1\n2,3\n4,5\n6,7\n\xFF\n8,9\n", 4, 3, fail_at);
    EXPECT_FALSE(got.finished) << fail_at;
  }
  std::size_t at = 0;
  const std::string text = "a,b\n1\n2,3\n\xFF\n";
  CsvStream s(
      [&](char* out, std::size_t n) -> std::optional<std::size_t> {
        if (at >= 11) return std::nullopt;
        n = std::min(n, text.size() - at);
        std::memcpy(out, text.data() + at, n);
        at += n;
        return n;
      },
      true, 4);
  EXPECT_EQ(s.read_header(), CsvStream::Next::Record);
  std::vector<std::string_view> fields;
  EXPECT_EQ(s.next(fields), CsvStream::Next::Error);
  EXPECT_EQ(s.finish(), CsvStream::Next::Stopped);
  EXPECT_TRUE(s.read_failed());

  // Without the failure, the bad byte after the error decides.
  Outcome bad = streamed(text, 4, 3);
  EXPECT_EQ(bad.error, "found record with 1 fields, but the header has 2 fields");
  EXPECT_FALSE(bad.finished);
}

TEST(CsvStream, GrowsForRecordsLongerThanTheWindow) {
  std::string text = "id,text\n";
  std::vector<std::string> values;
  for (int i = 0; i < 50; ++i) {
    values.push_back(std::string(static_cast<std::size_t>(i * 37 % 300), static_cast<char>('a' + i % 26)) + "\n\"");
    std::string quoted;
    for (char c : values.back()) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    text += std::to_string(i) + ",\"" + quoted + "\"\n";
  }
  Outcome got = streamed(text, 16, 5);
  ASSERT_EQ(got.rows.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got.rows[static_cast<std::size_t>(i) + 1][1], values[static_cast<std::size_t>(i)]);
  EXPECT_TRUE(got.finished);
}

TEST(CsvStream, RandomTextsReadAlikeInAnyWindows) {
  // Short windows read every record the careful way, whole texts mostly the quick way for plain lines.
  const char* alphabet[] = {"a", "bc", "1234567", ",", ",", "\"", "\n", "\n", "\r", " ", "\t", "\xC3\xA9", "x,y,z", "\r\n"};
  std::mt19937 rng(9);
  for (int round = 0; round < 1500; ++round) {
    std::string text = rng() % 2 ? "trip_id,arrival_time,stop_id\n" : "";
    const std::size_t parts = rng() % 120;
    for (std::size_t i = 0; i < parts; ++i) text += alphabet[rng() % std::size(alphabet)];
    const Outcome expected = verdict(whole(text));
    for (std::size_t window : {1, 8, 40})
      ASSERT_EQ(verdict(streamed(text, window, 1 + rng() % 9)), expected)
          << "window " << window << ": " << testing::PrintToString(text);
  }
}

// A record longer than the limit is refused once the limit is passed, not held whole: the inputs here are made up as
// they are read, and end only well past the limit.
TEST(CsvStream, ARecordLongerThanTheLimitIsRefusedWithoutReadingOn) {
  struct Case {
    const char* name;
    std::string head;  // then `fill` repeated without end
    std::string fill;
    std::uint64_t line;
  } cases[] = {
      {"an unterminated quoted field", "id,name\n1,a\n2,\"", "xxxxxxxxxxxxxxx", 3},
      {"a quoted field with line breaks", "id,name\n\n1,\"", "a quoted line\n", 3},
      {"an unquoted field", "id\n", "xxxxxxxxxxxxxxxx", 2},
      {"a header", "", "xxxxxxxxxxxxxxxx", 1},
  };
  for (const Case& c : cases) {
    std::string block;  // the fill repeated, to copy from at any phase
    while (block.size() < (1u << 20) + c.fill.size()) block += c.fill;
    std::size_t served = 0;
    CsvStream s(
        [&](char* out, std::size_t n) -> std::optional<std::size_t> {
          if (served >= 3 * CsvReader::kMaxRecord) return 0;
          std::size_t i = 0;
          for (; i < n && served < c.head.size(); ++i, ++served) out[i] = c.head[served];
          while (i < n) {
            const std::size_t phase = (served - c.head.size()) % c.fill.size();
            const std::size_t k = std::min(n - i, std::size_t{1} << 20);
            std::memcpy(out + i, block.data() + phase, k);
            i += k;
            served += k;
          }
          return n;
        },
        false);
    std::vector<std::string_view> fields;
    CsvStream::Next n = s.read_header();
    while (n == CsvStream::Next::Record) n = s.next(fields);
    ASSERT_EQ(n, CsvStream::Next::Error) << c.name;
    EXPECT_TRUE(s.reader().error().too_long) << c.name;
    EXPECT_EQ(s.reader().error().message, "record longer than 64 MiB") << c.name;
    EXPECT_EQ(s.reader().error().line, c.line) << c.name;
    EXPECT_LE(served, 2 * CsvReader::kMaxRecord + CsvStream::kWindow) << c.name;
    const std::size_t before = served;
    EXPECT_EQ(s.finish(), CsvStream::Next::End) << c.name;  // the rest is not read
    EXPECT_EQ(served, before) << c.name;
  }
}

TEST(CsvStream, ARecordLongerThanTheLimitIsRefusedWhenHeldWhole) {
  std::string text = "id,name\n1,\"";
  text.append(CsvReader::kMaxRecord, 'x');
  text += "\"\n";
  CsvStream s(std::move(text), true);
  std::vector<std::string_view> fields;
  ASSERT_EQ(s.read_header(), CsvStream::Next::Record);
  ASSERT_EQ(s.next(fields), CsvStream::Next::Error);
  EXPECT_TRUE(s.reader().error().too_long);
  EXPECT_EQ(s.reader().error().line, 2u);
}

}  // namespace csv_stream_tests
