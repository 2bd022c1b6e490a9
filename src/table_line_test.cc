/*
 * Tests the table-line functions against tables of cases. They cover reading a leading decimal
 * with clamping on overflow, taking the second and third blank-separated fields of a line,
 * reducing a width and height to a ratio whose terms both fit a limit, selecting a line by that
 * ratio, and splitting a file's bytes into lines. The reduction is checked in three ways: fixed
 * cases near the 64-bit limits, a gcd-dividing reference over every small pair of sides, and the
 * same reference over random sides. Each check prints its input when it fails, so the broken case
 * can be found.
 */
#include "table_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// These are the bounds a too-large field is clamped to, and the extremes that sides and limits are
// tested at.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Leading blanks, one sign and leading zeros are accepted, and digits stop at the first non-digit,
// so "12abc" gives 12 and "x130" gives 0. Past the int64 range the value sticks at kMax or kMin
// with overflowed set, even when text follows the digits.
TEST(ParseTableField, ReadsLeadingDecimalLikeTheClassicParser) {
  struct Case {
    std::string text;
    int64_t value;
    bool overflowed;
  };
  // The last case is built with an explicit length so that the string keeps its embedded NUL,
  // which ends the digits like any other non-digit.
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
    const TableNumber number = parse_table_field(c.text);
    // The text is printed in quotes so that empty or all-blank inputs stay visible in a failure
    // message.
    EXPECT_EQ(number.value, c.value) << '"' << c.text << '"';
    EXPECT_EQ(number.overflowed, c.overflowed) << '"' << c.text << '"';
  }
}

// Fields are runs of bytes other than space, tab, vertical tab, form feed and carriage return, so
// a NUL stays inside a field. The first field is skipped and the next two are parsed like any
// field, so a non-numeric field reads as 0 and does not fail the line.
TEST(ScanTableLine, TakesFieldsTwoAndThreeWhateverTheBlanks) {
  struct Case {
    std::string line;
    int64_t width;
    int64_t height;
  };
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
    const std::optional<RectangleSides> sides = scan_table_line(c.line);
    ASSERT_TRUE(sides.has_value()) << c.line;
    EXPECT_EQ(sides->width.value, c.width) << c.line;
    EXPECT_EQ(sides->height.value, c.height) << c.line;
  }
  // A line with fewer than three fields gives no sides at all, whatever blanks surround them.
  for (const std::string line : {"", "   ", "\r", "13", "13 98", " 13\t98\r "}) {
    EXPECT_FALSE(scan_table_line(line).has_value()) << '"' << line << '"';
  }
}

// Width stays first and height second. The ratio is refused when either reduced term exceeds the
// limit, when the limit is below 1, or when a side is zero or negative. For example 130:120 has
// gcd 10 and reduces to 13:12, which passes a limit of 13 but not 12.
TEST(ReduceAspectWithinLimit, ReducesWithoutReorderingAndTestsBothTerms) {
  // Consecutive Fibonacci numbers are coprime, so this pair cannot reduce and both terms are
  // tested at full size.
  constexpr int64_t kFib92 = 7540113804746346429;  // the largest Fibonacci number in 64 bits
  constexpr int64_t kFib91 = 4660046610375530309;
  struct Case {
    int64_t width, height, limit;
    std::optional<AspectRatio> ratio;
  };
  // The 330382099 cases scale a small ratio up to sides near 2^32. The pair 4294967295:4294967294
  // are consecutive and so coprime, which leaves both terms far above a limit of 16.
  const std::vector<Case> cases = {
      {33, 32, 13, std::nullopt},
      {33, 32, 33, AspectRatio{33, 32}},
      {130, 120, 13, AspectRatio{13, 12}},
      {120, 130, 13, AspectRatio{12, 13}},
      {130, 120, 12, std::nullopt},
      {112, 112, 1, AspectRatio{1, 1}},
      {112, 112, 0, std::nullopt},
      {6, 4, 13, AspectRatio{3, 2}},
      {1, 1, -3, std::nullopt},
      {0, 7, 13, std::nullopt},
      {7, 0, 13, std::nullopt},
      {-4, 6, 13, std::nullopt},
      {13 * 330382099LL, 12 * 330382099LL, 13, AspectRatio{13, 12}},
      {12 * 330382099LL, 13 * 330382099LL, 16, AspectRatio{12, 13}},
      {4294967295, 4294967294, 16, std::nullopt},
      {4294967295, 4294967295, 1, AspectRatio{1, 1}},
      {kMax, kMax, kMax, AspectRatio{1, 1}},
      {kMax, 1, kMax, AspectRatio{kMax, 1}},
      {kMax, 1, kMax - 1, std::nullopt},
      {kMax - 1, kMax, kMax, AspectRatio{kMax - 1, kMax}},
      {kFib92, kFib91, kMax, AspectRatio{kFib92, kFib91}},
      {kFib92, kFib91, kFib92 - 1, std::nullopt},
      {kFib91, kFib92, kFib92, AspectRatio{kFib91, kFib92}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reduce_aspect_within_limit(c.width, c.height, c.limit), c.ratio)
        << c.width << ":" << c.height << " x=" << c.limit;
  }
}

// The reference the quick reduction must agree with.
std::optional<AspectRatio> reduce_by_gcd(int64_t width, int64_t height, int64_t limit) {
  // Both sides are always positive where this is called, so g is at least 1 and both divisions are
  // exact.
  const int64_t g = std::gcd(width, height);
  const AspectRatio reduced{width / g, height / g};
  // Reduced terms are at least 1, so a limit below 1 gives nullopt here just as it must from the
  // function under test.
  return reduced.p <= limit && reduced.q <= limit ? std::optional(reduced) : std::nullopt;
}

// Every pair of sides from 1 to 150 is checked under every limit from 1 to 20, which makes 450,000
// checks. ASSERT ends the test at the first mismatch.
TEST(ReduceAspectWithinLimit, AgreesWithDivisionByTheGcdOnAllSmallSides) {
  for (int64_t limit = 1; limit <= 20; ++limit) {
    for (int64_t width = 1; width <= 150; ++width) {
      for (int64_t height = 1; height <= 150; ++height) {
        ASSERT_EQ(reduce_aspect_within_limit(width, height, limit),
                  reduce_by_gcd(width, height, limit))
            << width << ":" << height << " x=" << limit;
      }
    }
  }
}

TEST(ReduceAspectWithinLimit, AgreesWithDivisionByTheGcdOnRandomSides) {
  // A fixed seed makes every run draw the same sides, so a failure can be repeated.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    // Sides sharing a factor reduce to small ratios; some factors and limits are huge.
    const auto factor = static_cast<int64_t>(random() >> (1 + random() % 63));
    // Capping the multiplier at 40 and at kMax / factor keeps factor times any multiplier from 1
    // to most within int64. A zero factor uses 1 so that the modulo below never divides by zero.
    const auto most = static_cast<uint64_t>(factor == 0 ? 1 : std::min<int64_t>(40, kMax / factor));
    int64_t width = factor * (1 + static_cast<int64_t>(random() % most));
    int64_t height = factor * (1 + static_cast<int64_t>(random() % most));
    // Every fifth draw replaces the sides with two unrelated values of random size, which seldom
    // reduce to terms within the limit.
    if (i % 5 == 0) {
      width = static_cast<int64_t>(random() >> (1 + random() % 63));
      height = static_cast<int64_t>(random() >> (1 + random() % 63));
    }
    // A third of the limits go up to 2^63 - 1, and the rest are below 50, including 0.
    const auto limit = static_cast<int64_t>(i % 3 == 0 ? random() >> 1 : random() % 50);
    // A zero factor or a shifted draw of zero gives a zero side, and the reference is only meant
    // for positive sides, so such draws are skipped.
    if (width <= 0 || height <= 0) {
      continue;
    }
    ASSERT_EQ(reduce_aspect_within_limit(width, height, limit), reduce_by_gcd(width, height, limit))
        << width << ":" << height << " x=" << limit;
  }
}

// These cases run parsing and reduction together. The first field is ignored, text and
// non-positive sides give nothing, and a side that overflowed is refused, not clamped into a
// ratio.
TEST(SelectTableLine, SelectsOnlyRectanglesWithinTheLimit) {
  struct Case {
    std::string line;
    int64_t limit;
    std::optional<AspectRatio> ratio;
  };
  // 42949665408 and 39645844992 are 13 and 12 times 3303820416, so the reduction is also exercised
  // past 32 bits.
  const std::vector<Case> cases = {
      {"9 33 32", 13, std::nullopt},
      {"9 33 32", 33, AspectRatio{33, 32}},
      {"10 130 120", 13, AspectRatio{13, 12}},
      {"10 120 130", 13, AspectRatio{12, 13}},
      {"21 112 112", 13, AspectRatio{1, 1}},
      {"21 112 112", 1, AspectRatio{1, 1}},
      {"21 112 112", 0, std::nullopt},
      {"5 0 7", 13, std::nullopt},
      {"5 7 0", 13, std::nullopt},
      {"5 0 0", 13, std::nullopt},
      {"order width height", 13, std::nullopt},
      {"5 -4 6", 13, std::nullopt},
      {"5 4 -6", 13, std::nullopt},
      {"13 98", 13, std::nullopt},
      {"", 13, std::nullopt},
      // 2^64 + 13 and 2^64 + 12 would wrap to 13:12 in 64 bits: too large to be a rectangle here.
      {"3 18446744073709551629 18446744073709551628", kMax, std::nullopt},
      {"3 9223372036854775807 1", kMax, AspectRatio{kMax, 1}},
      {"3 9223372036854775807 1", kMax - 1, std::nullopt},
      // 2^32 + 13 by 2^32 + 12 are coprime: no longer the 13:12 a 32-bit wrap would give.
      {"3 4294967309 4294967308", 13, std::nullopt},
      {"3 42949665408 39645844992", 13, AspectRatio{13, 12}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_table_line(c.line, c.limit), c.ratio) << c.line << " x=" << c.limit;
  }
}

// Reads every line of the bytes through a reader with the given block size.
std::vector<std::string> read_all_lines(const std::string& bytes, size_t block_size) {
  // The bytes are written to a file in a temporary directory and read back through an ordinary
  // read-only descriptor.
  TempDir dir;
  write_file(dir.path("table"), bytes);
  const int fd = ::open(dir.path("table").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  TableReader reader(fd, block_size);
  std::vector<std::string> lines;
  std::string_view line;
  ReadResult result;
  // Reading stops at the first result other than kLine, and that result must be a clean end, not
  // an error.
  while ((result = read_table_line(reader, &line)) == ReadResult::kLine) {
    lines.emplace_back(line);
  }
  EXPECT_EQ(result, ReadResult::kEndOfTable);
  ::close(fd);
  return lines;
}

// Only a line feed ends a line. Carriage returns, other blanks and any byte including NUL stay in
// the line, and a last line without a feed still counts. The 5000-byte lines cross blocks of every
// size tried.
TEST(ReadTableLine, SplitsAtLineFeedsOnlyAcrossAnyBlockSize) {
  const std::string long_line(5000, 'x');
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\n b \t\n", {"a\r", " b \t"}},
      {std::string("1 2 3\0\x01\xff\n", 9), {std::string("1 2 3\0\x01\xff", 8)}},
      {"1\n" + long_line + "\n2\n" + long_line, {"1", long_line, "2", long_line}},
  };
  // A one-byte block makes every line span several reads, and 1 MiB holds each table in one block.
  for (const size_t block :
       {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
    for (const Case& c : cases) {
      EXPECT_EQ(read_all_lines(c.bytes, block), c.lines) << "block " << block;
    }
  }
}

TEST(ReadTableLine, ReportsAReadErrorWithItsReason) {
  // Reading the start of a process's own memory map fails with EIO.
  const int fd = ::open("/proc/self/mem", O_RDONLY);
  if (fd < 0) {
    GTEST_SKIP() << "no /proc/self/mem";
  }
  TableReader reader(fd);
  std::string_view line;
  // errno is cleared first, so the check below sees the value the failed read left and not one
  // from earlier.
  errno = 0;
  EXPECT_EQ(read_table_line(reader, &line), ReadResult::kError);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
}

}  // namespace
