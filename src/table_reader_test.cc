/*
 * Tests the block reader end to end through real files. Every block must end at a line feed and be
 * followed by kScanPadding zero bytes, and the same lines must come out for every block size. A
 * read error must report its system reason, and the byte count must match the file's size whether
 * it is plain or gzip-compressed. Each test opens a file, wraps the descriptor in a TableSource
 * typed by fstat, and fills blocks until the status is no longer kMore.
 */
#include "table_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line_fields.h"
#include "test_support.h"

namespace {

// Reads every line of the bytes through a reader with the given block size.
std::vector<std::string> read_all_lines(const std::string& bytes, size_t block_size) {
  TempDir dir;
  write_file(dir.path("table"), bytes);
  const int fd = ::open(dir.path("table").c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  // fstat tells the source the descriptor is a regular file, so it reads without first waiting for
  // it to become readable.
  struct stat info {};
  ::fstat(fd, &info);
  TableSource source(fd, info);
  TableReader reader(source, block_size);
  TableBlock block;
  std::vector<std::string> lines;
  ReadStatus status = ReadStatus::kMore;
  while (status == ReadStatus::kMore) {
    status = reader.fill(block);
    // The lines of every block are taken before the loop tests the status, because the last fill
    // can hold lines whatever status it returns.
    EXPECT_TRUE(block.size == 0 || block.data[block.size - 1] == '\n');
    EXPECT_EQ(std::string(block.data + block.size, kScanPadding), std::string(kScanPadding, '\0'));
    for_each_block_line(block, [&](std::string_view line) { lines.emplace_back(line); });
  }
  EXPECT_EQ(status, ReadStatus::kEnd);
  ::close(fd);
  return lines;
}

TEST(TableReader, SplitsAtLineFeedsOnlyAcrossAnyBlockSize) {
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

TEST(TableReader, ReportsAReadErrorWithItsReason) {
  // Reading the start of a process's own memory map fails with EIO.
  const int fd = ::open("/proc/self/mem", O_RDONLY);
  if (fd < 0) {
    GTEST_SKIP() << "no /proc/self/mem";
  }
  struct stat info {};
  ::fstat(fd, &info);
  TableSource source(fd, info);
  TableReader reader(source);
  TableBlock block;
  EXPECT_EQ(reader.fill(block), ReadStatus::kError);
  EXPECT_EQ(reader.error().kind, ReadError::Kind::kSystem);
  EXPECT_EQ(reader.error().system_error, EIO);
  // A failure on the very first read leaves the block empty, with no partial line handed out.
  EXPECT_EQ(block.size, 0u);
  ::close(fd);
}

TEST(TableReader, CountsTheBytesOfTheTableFileCompressedOrNot) {
  // The progress line sets the bytes read against the size of the table's file.
  std::string table;
  for (int n = 0; n < 20000; ++n) {
    table += std::to_string(n) + " 130 120 (1)\n";
  }
  RunOptions gzip;
  gzip.input = table;
  // Checking for more than two bytes of output guards against gzip having failed to run.
  const std::string compressed = run_process({"gzip", "-c"}, gzip).out;
  ASSERT_GT(compressed.size(), 2u);
  for (const std::string& bytes : {table, compressed}) {
    TempDir dir;
    write_file(dir.path("t"), bytes);
    const int fd = ::open(dir.path("t").c_str(), O_RDONLY);
    struct stat info {};
    ::fstat(fd, &info);
    TableSource source(fd, info);
    TableReader reader(source, 4096);
    TableBlock block;
    size_t lines = 0;
    while (reader.fill(block) == ReadStatus::kMore) {
      for_each_block_line(block, [&](std::string_view) { ++lines; });
    }
    // The final fill's block still holds lines, which the loop above leaves unread once the status
    // is no longer kMore.
    for_each_block_line(block, [&](std::string_view) { ++lines; });
    ::close(fd);
    EXPECT_EQ(lines, 20000u);
    // For the compressed file this counts compressed bytes, so it matches the gzip file's size and
    // not the table's.
    EXPECT_EQ(reader.bytes_read(), bytes.size());
  }
}

}  // namespace
