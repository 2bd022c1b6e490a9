/*
 * Checks how aspect files are named and how lines are appended to them in a fresh temporary
 * directory. The naming test compares aspect_file_name with fixed strings. Each fixture test
 * appends through append_line_to_aspect_file, then reads the files back or checks the outcome's
 * written flag and error text. Together they cover existing content kept, exact bytes, creation
 * modes, names that cannot be opened or written, and a name that leads to the table.
 */
#include "aspect_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// A negative p keeps its minus sign, and INT64_MAX is printed in full.
TEST(AspectFileName, IsPUnderscoreQInPlainDecimal) {
  struct Case {
    AspectRatio ratio;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{13, 12}, "13_12-psr.txt"},
      {{12, 13}, "12_13-psr.txt"},
      {{1, 1}, "1_1-psr.txt"},
      {{-2, 3}, "-2_3-psr.txt"},
      {{9223372036854775807, 1}, "9223372036854775807_1-psr.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aspect_file_name(c.ratio), c.name);
  }
}

// An AspectFiles writing into a fresh temporary directory.
struct AspectFilesTest : ::testing::Test {
  // Names are resolved against this descriptor; the destructor closes it.
  AspectFilesTest() { files.directory_fd = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY); }
  ~AspectFilesTest() override { ::close(files.directory_fd); }

  TempDir dir;
  AspectFiles files;
};

TEST_F(AspectFilesTest, AppendsExactBytesInOrderAndNeverTruncates) {
  // Content from before must stay ahead of the new lines: appending never truncates.
  write_file(dir.path("13_12-psr.txt"), "from an earlier run\n");
  // The explicit length keeps the embedded NUL and the bytes after it, so the file must hold the
  // line byte for byte.
  const std::string odd_line = std::string("10 130 120 \t(1)\r\0\xff  ", 21);
  for (const std::string& line : {std::string("10 130 120 (a)"), odd_line}) {
    const AppendOutcome outcome = append_line_to_aspect_file(files, {13, 12}, line);
    EXPECT_TRUE(outcome.written);
    EXPECT_EQ(outcome.error, "");
  }
  EXPECT_TRUE(append_line_to_aspect_file(files, {12, 13}, "10 120 130").written);
  EXPECT_EQ(read_file(dir.path("13_12-psr.txt")),
            "from an earlier run\n10 130 120 (a)\n" + odd_line + "\n");
  EXPECT_EQ(read_file(dir.path("12_13-psr.txt")), "10 120 130\n");
}

TEST_F(AspectFilesTest, CreatesFilesWithMode0666UnderTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    const mode_t previous = ::umask(mask);
    // Each umask gets its own file: 022 gives 20_1, 077 gives 65_1, 0 gives 2_1.
    const AspectRatio ratio{static_cast<int64_t>(mask) + 2, 1};
    EXPECT_TRUE(append_line_to_aspect_file(files, ratio, "line").written);
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(dir.path(aspect_file_name(ratio)).c_str(), &info), 0);
    // For example, 0666 & ~022 is 0644.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "umask " << mask;
  }
}

TEST_F(AspectFilesTest, ReportsAFileThatCannotBeOpenedEveryTime) {
  ASSERT_EQ(::mkdir(dir.path("1_1-psr.txt").c_str(), 0755), 0);
  // Two tries show that the open failure is reported every time, not just once.
  for (int i = 0; i < 2; ++i) {
    const AppendOutcome outcome = append_line_to_aspect_file(files, {1, 1}, "1 5 5");
    EXPECT_FALSE(outcome.written);
    EXPECT_EQ(outcome.error, "Cannot open file 1_1-psr.txt for output.");
  }
}

TEST_F(AspectFilesTest, DoesNotWaitForAReaderOfAFifo) {
  // A FIFO with no reader must not block the append; it is reported as a failed open.
  ASSERT_EQ(::mkfifo(dir.path("2_1-psr.txt").c_str(), 0644), 0);
  const AppendOutcome outcome = append_line_to_aspect_file(files, {2, 1}, "1 10 5");
  EXPECT_FALSE(outcome.written);
  EXPECT_EQ(outcome.error, "Cannot open file 2_1-psr.txt for output.");
}

TEST_F(AspectFilesTest, ReportsAFailedWriteWithTheSystemsReason) {
  // Writes to /dev/full fail with ENOSPC, whose system text ends the message.
  ASSERT_EQ(::symlink("/dev/full", dir.path("3_2-psr.txt").c_str()), 0);
  const AppendOutcome outcome = append_line_to_aspect_file(files, {3, 2}, "3 6 4");
  EXPECT_FALSE(outcome.written);
  EXPECT_EQ(outcome.error, "Cannot write to file 3_2-psr.txt: No space left on device");
}

TEST_F(AspectFilesTest, NeverWritesToTheTableAndSaysSoOnce) {
  const std::string table = dir.path("table.bkp");
  write_file(table, "1 5 5\n");
  // The hard link makes the aspect file's name lead to the table file itself.
  ASSERT_EQ(::link(table.c_str(), dir.path("1_1-psr.txt").c_str()), 0);
  const int table_fd = ::open(table.c_str(), O_RDONLY);
  protect_table_file(files, table_fd);
  const AppendOutcome first = append_line_to_aspect_file(files, {1, 1}, "1 5 5");
  const AppendOutcome second = append_line_to_aspect_file(files, {1, 1}, "1 5 5");
  ::close(table_fd);
  EXPECT_FALSE(first.written);
  EXPECT_EQ(first.error, "Cannot write to file 1_1-psr.txt: it is the table file");
  EXPECT_FALSE(second.written);
  // The refusal is told only once; the second append fails silently.
  EXPECT_EQ(second.error, "");
  EXPECT_EQ(read_file(table), "1 5 5\n");
}

}  // namespace
