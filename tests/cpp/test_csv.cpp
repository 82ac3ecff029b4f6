/*
 * Tests the CSV reader, its UTF-8 check, the record writer and the route colour repair through
 * tables of input text and expected output. parse turns a reader run into plain rows, with the
 * header as the first row, or into the error message and line where it stopped, so each case
 * compares as values. Reading cases cover line ends, blank lines, quoting, trimming and the
 * byte-order mark. Refusal cases cover ragged records, bad quoting and malformed UTF-8.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gtfs/csv.h"
#include "gtfs/repair.h"

namespace csv_tests {

using namespace pelmor::gtfs;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Every record, the header first; or the error's message and line.
struct Parsed {
  Rows rows;
  std::string error;
  std::uint64_t line = 0;
};

Parsed parse(std::string text, bool trim) {
  Parsed out;
  // The reader gets a mutable span over text, which is a by-value copy, so the caller's string is
  // never touched.
  auto opened = CsvReader::open(std::span<char>(text.data(), text.size()), trim);
  if (!opened) {
    out.error = opened.error().message;
    out.line = opened.error().line;
    return out;
  }
  CsvReader csv = std::move(opened).value();
  // An empty header, as from empty input, adds no row, so such input parses to no rows at all.
  if (!csv.header().empty()) out.rows.emplace_back(csv.header().begin(), csv.header().end());
  std::vector<std::string_view> fields;
  for (;;) {
    auto n = csv.next(fields);
    if (n == CsvReader::Next::End) return out;
    // On an error, the rows read so far stay in out, but the refusal tests compare only the
    // message and line.
    if (n == CsvReader::Next::Error) {
      out.error = csv.error().message;
      out.line = csv.error().line;
      return out;
    }
    out.rows.emplace_back(fields.begin(), fields.end());
  }
}

}  // namespace

// Each case gives the text, the trim flag and every expected record. Lines holding only blanks and
// tabs vanish under trim but stay as a field when untrimmed, and a quote inside an unquoted field
// is kept as text.
TEST(Csv, ReadsQuotingLineEndsAndBlankLines) {
  struct Case {
    const char* name;
    std::string text;
    bool trim;
    Rows rows;
  } cases[] = {
      {"plain", "a,b\n1,2\n", true, {{"a", "b"}, {"1", "2"}}},
      {"no final line end", "a,b\n1,2", true, {{"a", "b"}, {"1", "2"}}},
      {"crlf and cr", "a,b\r\n1,2\r3,4\r\n", true, {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
      {"blank lines", "\n\na,b\n\n\r\n1,2\n\n", true, {{"a", "b"}, {"1", "2"}}},
      {"blank-only lines under trim", "a,b\n  \t \n1,2\n", true, {{"a", "b"}, {"1", "2"}}},
      {"empty fields", "a,b,c\n,,\n", true, {{"a", "b", "c"}, {"", "", ""}}},
      {"quoted", "a,b\n\"x,y\",\"say \"\"hi\"\"\"\n", true, {{"a", "b"}, {"x,y", "say \"hi\""}}},
      {"quoted empty", "a,b\n\"\",\"\"\n", true, {{"a", "b"}, {"", ""}}},
      {"quoted line breaks", "a,b\n\"1\n2\",\"3\r\n4\"\n5,6\n", true, {{"a", "b"}, {"1\n2", "3\r\n4"}, {"5", "6"}}},
      {"trimmed", " a , b\t\n 1 ,\t2 \n", true, {{"a", "b"}, {"1", "2"}}},
      {"trimmed inside quotes", "a,b\n \" 1 \" , \"2\"\n", true, {{"a", "b"}, {"1", "2"}}},
      {"untrimmed", " a , b\n 1 ,2 \n", false, {{" a ", " b"}, {" 1 ", "2 "}}},
      {"blank-only line untrimmed", "a\n  \n1\n", false, {{"a"}, {"  "}, {"1"}}},
      {"byte-order mark", "\xEF\xBB\xBF" "a,b\n1,2\n", true, {{"a", "b"}, {"1", "2"}}},
      {"quote inside an unquoted field", "a\nx\"y\n", true, {{"a"}, {"x\"y"}}},
      {"utf-8 text", "name\nS\xC3\xA3o Jo\xC3\xA3o\n", true, {{"name"}, {"S\xC3\xA3o Jo\xC3\xA3o"}}},
      {"empty input", "", true, {}},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.text, c.trim);
    EXPECT_EQ(p.error, "") << c.name;
    EXPECT_EQ(p.rows, c.rows) << c.name;
  }
}

TEST(Csv, RefusesMalformedInput) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
    std::uint64_t line;
  } cases[] = {
      {"short record", "a,b\n1,2\n\n3\n", "found record with 1 fields, but the header has 2 fields", 4},
      {"long record", "a,b\n1,2,3\n", "found record with 3 fields, but the header has 2 fields", 2},
      {"record after a quoted line break", "a,b\n\"1\n2\",3\n4\n", "found record with 1 fields, but the header has 2 fields", 4},
      {"record after a quoted lone CR", "a,b\n\"1\r2\",3\n4\n", "found record with 1 fields, but the header has 2 fields", 4},
      {"record after CRLF records", "a,b\r\n1,2\r\n3\r\n", "found record with 1 fields, but the header has 2 fields", 3},
      {"record after a blank CRLF line", "a,b\n\r\n3\n", "found record with 1 fields, but the header has 2 fields", 3},
      {"unterminated quote", "a,b\n1,\"2\n", "unterminated quoted field", 2},
      {"text after a closing quote", "a,b\n\"1\"x,2\n", "unexpected character after a closing quote", 2},
      {"invalid byte", "a\n\xFF\n", "invalid UTF-8", 0},
      {"overlong encoding", "a\n\xC0\x80\n", "invalid UTF-8", 0},
      {"overlong three-byte encoding", "a\n\xE0\x80\xAF\n", "invalid UTF-8", 0},
      {"overlong four-byte encoding", "a\n\xF0\x8F\xBF\xBF\n", "invalid UTF-8", 0},
      {"surrogate", "a\n\xED\xA0\x80\n", "invalid UTF-8", 0},
      {"truncated sequence", "a\n\xE2\x82", "invalid UTF-8", 0},
      {"above U+10FFFF", "a\n\xF4\x90\x80\x80\n", "invalid UTF-8", 0},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.text, true);
    EXPECT_EQ(p.error, c.error) << c.name;
    EXPECT_EQ(p.line, c.line) << c.name;
  }
}

TEST(Csv, ValidatesUtf8AcrossWordBoundaries) {
  std::string ascii(37, 'x');
  EXPECT_TRUE(valid_utf8(ascii));
  // The four-byte sequence moves through 20 starting positions in the ASCII run. Overwriting its
  // last continuation byte with x must then fail.
  for (std::size_t at = 0; at < 20; ++at) {
    std::string s = ascii;
    s.insert(at, "\xF0\x9F\x9A\x8C");  // U+1F68C
    EXPECT_TRUE(valid_utf8(s)) << at;
    s[at + 3] = 'x';
    EXPECT_FALSE(valid_utf8(s)) << at;
  }
}

TEST(Csv, WriterQuotesOnlyWhereNeeded) {
  std::string out;
  std::vector<std::string_view> a{"plain", "with,comma", "say \"hi\"", "line\nbreak", "cr\r", "", " spaced "};
  write_csv_record(out, a);
  std::vector<std::string_view> lone_empty{""};
  write_csv_record(out, lone_empty);
  // Quotes go only around fields holding a comma, quote, LF or CR, so empty and space-padded
  // fields stay bare. A record of one empty field is written as "", since a bare empty line would
  // read back as a blank line and be skipped.
  EXPECT_EQ(out, "plain,\"with,comma\",\"say \"\"hi\"\"\",\"line\nbreak\",\"cr\r\",, spaced \n\"\"\n");
}

// Columns whose trimmed name is exactly route_color or route_text_color are dropped, so
// Route_Color survives. The output loses the byte-order mark and blank lines, uses LF endings and
// always ends with one.
TEST(RouteColorRepair, DropsTheColourColumnsOnly) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"both colour columns", "route_id,route_color,route_type,route_text_color\nR1,#FF0000,3,000000\n",
       "route_id,route_type\nR1,3\n"},
      {"names trimmed for the comparison, kept untrimmed", " route_id , route_color ,Route_Color\r\nR1,#F00,x\r\n",
       " route_id ,Route_Color\nR1,x\n"},
      {"byte-order mark removed", "\xEF\xBB\xBFroute_id,route_color\nR1,#FF0000\n", "route_id\nR1\n"},
      {"quoting on output", "route_id,route_long_name,route_color\n\"R,1\",\"Say \"\"hi\"\"\",\"#FF0000\"\n\nR2,\"a\nb\",\n",
       "route_id,route_long_name\n\"R,1\",\"Say \"\"hi\"\"\"\nR2,\"a\nb\"\n"},
      {"no colour columns", "route_id,route_type\nR1,3", "route_id,route_type\nR1,3\n"},
      {"empty input", "", ""},
  };
  for (const Case& c : cases) {
    auto r = strip_route_colors(c.in);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    EXPECT_EQ(r.value(), c.out) << c.name;
  }
}

TEST(RouteColorRepair, RefusesARaggedTable) {
  auto r = strip_route_colors("route_id,route_color,route_type\nR1,#FF0000,3\nR2,#00FF00\n");
  ASSERT_FALSE(r.ok());
  // The ragged record's line is reported, and invalid UTF-8 is refused as well.
  EXPECT_EQ(r.error().line, 3u);
  EXPECT_FALSE(strip_route_colors("route_id\n\xFF\n").ok());
}

}  // namespace csv_tests
