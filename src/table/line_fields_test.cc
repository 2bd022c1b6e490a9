/*
 * Checks the line parsers against fixed and random lines. parse_table_field reads an optional run
 * of blanks, an optional sign and a run of digits from the start of a field. It gives 0 when no
 * digit follows, and it pins a value that leaves int64_t at kMax or kMin with overflowed set.
 * scan_line takes the second and third blank-separated fields of a line. A FieldScan fed the same
 * line in pieces must reach the same sides as scan_line does.
 */
#include "table/line_fields.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "padded_line.h"

namespace {

// Out-of-range fields saturate to these bounds rather than wrapping.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseTableField, ReadsLeadingDecimalLikeTheClassicParser) {
  struct Case {
    std::string text;
    int64_t value;
    bool overflowed;
  };
  // Only digits right after the blanks and one sign count: "- 5", "--5" and "x130" read 0, and
  // reading stops at the first non-digit, so "12abc" and "130," read 12 and 130. A NUL byte also
  // ends the digits, as in "12\0 3". "-9223372036854775808" is exactly kMin and does not overflow,
  // while one past either bound saturates with overflowed set.
  const std::vector<Case> cases = {
      {"112", 112, false},
      {"+7", 7, false},
      {"-3", -3, false},
      {"12abc", 12, false},
      {"130,", 130, false},
      {"abc", 0, false},
      {"x130", 0, false},
      {"", 0, false},
      {"- 5", 0, false},
      {"+", 0, false},
      {" 7", 7, false},
      {"\t\v\f\r\n 9", 9, false},
      {"007", 7, false},
      {"(56,42)", 0, false},
      {"--5", 0, false},
      {"9223372036854775807", kMax, false},
      {"-9223372036854775808", kMin, false},
      {"9223372036854775808", kMax, true},
      {"-9223372036854775809", kMin, true},
      {"99999999999999999999999999", kMax, true},
      {"-99999999999999999999999999x", kMin, true},
      {"4294967296", 4294967296, false},
      {std::string("12\0 3", 5), 12, false},
  };
  for (const Case& c : cases) {
    // Both the value and the overflow flag are checked, since a saturated value alone cannot tell
    // "9223372036854775807" from "9223372036854775808".
    const TableNumber number = parse_table_field(c.text);
    EXPECT_EQ(number.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(number.overflowed, c.overflowed) << '"' << c.text << '"';
  }
}

TEST(ScanTableLine, TakesFieldsTwoAndThreeWhateverTheBlanks) {
  struct Case {
    std::string line;
    int64_t width;
    int64_t height;
  };
  // Tabs, vertical tabs, form feeds and carriage returns all separate fields, and whatever follows
  // the third field is ignored. A NUL is not a blank: in "1 2\0x 3" the second field "2\0x" reads
  // 2 and the third reads 3.
  const std::vector<Case> cases = {
      {"10 130 120 (56,42)(16,26)", 130, 120},
      {"10 130 120", 130, 120},
      {"  10\t\t130 \t 120   ", 130, 120},
      {"10 130 120\r", 130, 120},
      {"10\v130\f120\r(1,2)", 130, 120},
      {"3 6 4 anything at all 99 99", 6, 4},
      {"x abc 12abc", 0, 12},
      {"1 -4 +6", -4, 6},
      {std::string("1 2\0x 3", 7), 2, 3},
  };
  for (const Case& c : cases) {
    const std::optional<RectangleSides> sides = scan_line(c.line);
    ASSERT_TRUE(sides.has_value()) << c.line;
    EXPECT_EQ(sides->width.value, c.width) << c.line;
    EXPECT_EQ(sides->height.value, c.height) << c.line;
  }
  // Lines with fewer than three fields give no sides, whatever blanks surround them.
  for (const std::string line : {"", "   ", "\r", "13", "13 98", " 13\t98\r "}) {
    EXPECT_FALSE(scan_line(line).has_value()) << '"' << line << '"';
  }
}

}  // namespace

namespace {

// Fields 2 and 3 of the line read by a FieldScan in pieces of the given size.
std::optional<RectangleSides> scan_in_pieces(std::string_view line, size_t piece) {
  FieldScan scan;
  // Feeding stops once the scan knows the sides, as a reader would stop handing it bytes.
  for (size_t at = 0; at < line.size() && !scan.known(); at += piece) {
    scan.take(line.substr(at, piece));
  }
  // end_line settles a third field that runs to the end of the line, and it settles lines with too
  // few fields too. After it, known() holds even when sides() is empty.
  scan.end_line();
  EXPECT_TRUE(scan.known());
  return scan.sides();
}

TEST(FieldScan, ReadsInPiecesAsTheWholeLineScanDoes) {
  // A fixed seed makes the random lines the same on every run.
  std::mt19937 random(17);
  // Blanks, signs, digits and one other byte, so the random lines mix field breaks, stray signs
  // and stopped digits.
  const std::string bytes = " \t\r\v\f+-0123456789x";
  std::vector<std::string> lines = {"",
                                    "1",
                                    "1 2",
                                    "1 2 3",
                                    "  1  -5 +7 ",
                                    "x 12abc 7y",
                                    "1 + -",
                                    "1 +-5 --7",
                                    "1 99999999999999999999 3",
                                    "1 -9223372036854775808 2"};
  for (int i = 0; i < 2000; ++i) {
    std::string line;
    // Random lines are 0 to 39 bytes long.
    const size_t length = random() % 40;
    for (size_t j = 0; j < length; ++j) {
      line += bytes[random() % bytes.size()];
    }
    lines.push_back(line);
  }
  for (const std::string& line : lines) {
    const std::optional<RectangleSides> whole = scan_line(line);
    // Piece sizes of 1, 2 and 5 split fields and sign-digit pairs across pieces. A piece of 64 is
    // longer than every line here, so the whole line goes in one call.
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{64}}) {
      const std::optional<RectangleSides> pieces = scan_in_pieces(line, piece);
      ASSERT_EQ(pieces.has_value(), whole.has_value()) << "[" << line << "] in " << piece;
      if (whole) {
        EXPECT_EQ(pieces->width.value, whole->width.value) << "[" << line << "]";
        EXPECT_EQ(pieces->width.overflowed, whole->width.overflowed) << "[" << line << "]";
        EXPECT_EQ(pieces->height.value, whole->height.value) << "[" << line << "]";
        EXPECT_EQ(pieces->height.overflowed, whole->height.overflowed) << "[" << line << "]";
      }
    }
  }
}

TEST(FieldScan, KnowsTheSidesOnceTheThirdFieldEnds) {
  FieldScan scan;
  // take returns the bytes it used: all 9, because "12" may still be the start of a longer third
  // field.
  EXPECT_EQ(scan.take("13 130 12"), 9u);
  EXPECT_FALSE(scan.known()) << "the third field may go on";
  // Of "0 (56,42)" only 2 bytes are used: the "0" that makes the height 120, and the blank that
  // ends it.
  EXPECT_EQ(scan.take("0 (56,42)"), 2u) << "it stops after the blank that ends the third field";
  ASSERT_TRUE(scan.known());
  EXPECT_EQ(scan.sides()->width.value, 130);
  EXPECT_EQ(scan.sides()->height.value, 120);
}

}  // namespace
