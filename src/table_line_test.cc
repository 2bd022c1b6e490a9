#include "table_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseTableField, ReadsLeadingDecimalLikeTheClassicParser) {
  struct Case {
    std::string text;
    int64_t value;
    bool overflowed;
  };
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
  for (const std::string line : {"", "   ", "\r", "13", "13 98", " 13\t98\r "}) {
    EXPECT_FALSE(scan_table_line(line).has_value()) << '"' << line << '"';
  }
}

TEST(ReduceAspect, DividesByTheGreatestCommonDivisorWithoutReordering) {
  struct Case {
    int64_t width, height;
    AspectRatio ratio;
  };
  const std::vector<Case> cases = {
      {33, 32, {33, 32}},   {130, 120, {13, 12}}, {120, 130, {12, 13}},
      {112, 112, {1, 1}},   {1, 1, {1, 1}},       {6, 4, {3, 2}},
      {kMax, kMax, {1, 1}}, {kMax, 1, {kMax, 1}}, {kMax - 1, 2, {(kMax - 1) / 2, 1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reduce_aspect(c.width, c.height), c.ratio) << c.width << ":" << c.height;
  }
  EXPECT_EQ(greatest_common_divisor(0, 7), 7u);
  EXPECT_EQ(greatest_common_divisor(7, 0), 7u);
  EXPECT_EQ(greatest_common_divisor(1071, 462), 21u);
}

TEST(AspectWithinLimit, ComparesBothTermsInclusively) {
  EXPECT_TRUE(aspect_within_limit({13, 12}, 13));
  EXPECT_TRUE(aspect_within_limit({12, 13}, 13));
  EXPECT_FALSE(aspect_within_limit({14, 1}, 13));
  EXPECT_FALSE(aspect_within_limit({1, 14}, 13));
  EXPECT_FALSE(aspect_within_limit({1, 1}, 0));
  EXPECT_FALSE(aspect_within_limit({1, 1}, -3));
  EXPECT_TRUE(aspect_within_limit({kMax, kMax}, kMax));
}

TEST(SelectTableLine, SelectsOnlyRectanglesWithinTheLimit) {
  struct Case {
    std::string line;
    int64_t limit;
    std::optional<AspectRatio> ratio;
  };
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
  TempDir dir;
  write_file(dir.path("table"), bytes);
  const int fd = ::open(dir.path("table").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  TableReader reader(fd, block_size);
  std::vector<std::string> lines;
  std::string_view line;
  ReadResult result;
  while ((result = read_table_line(reader, &line)) == ReadResult::kLine) {
    lines.emplace_back(line);
  }
  EXPECT_EQ(result, ReadResult::kEndOfTable);
  ::close(fd);
  return lines;
}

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
  errno = 0;
  EXPECT_EQ(read_table_line(reader, &line), ReadResult::kError);
  EXPECT_EQ(errno, EIO);
  ::close(fd);
}

}  // namespace
