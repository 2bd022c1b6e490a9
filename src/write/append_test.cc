/*
 * Tests of the append code: each case writes a file into a temporary directory, opens it as the
 * shard writer opens an aspect file, calls cut_back, append_whole_lines or an Append, and checks
 * both the file's bytes and the AppendResult. options_for gives every call the fixture's directory
 * and ratio {1, 1}, so the files are 1_1-psr.txt and its 1_1-psr.txt.partial. One AppendTest
 * instance serves all cases of a test, so cases rewrite the file before each call and clear the
 * .partial where a case needs it absent.
 */
#include "write/append.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/interrupts.h"
#include "test_support.h"
#include "write/aspect_file.h"

using namespace std::string_literals;

namespace {

// A file of the test's directory opened as the shard writer opens an aspect file.
struct OpenFile {
  // Opened with O_APPEND, so every write through fd lands at the file's current end.
  OpenFile(const TempDir& dir, const std::string& name)
      : fd(::open(dir.path(name).c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) {}
  ~OpenFile() { ::close(fd); }
  // Copies are deleted so that each descriptor is closed once, by the destructor.
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

// Each iovec points into its string without copying, so `lines` must outlive the pieces and the
// call that reads them; const_cast is needed because iovec's base is a non-const pointer.
std::vector<struct iovec> pieces_of(const std::vector<std::string>& lines) {
  std::vector<struct iovec> pieces;
  pieces.reserve(lines.size());
  for (const std::string& line : lines) {
    pieces.push_back({const_cast<char*>(line.data()), line.size()});
  }
  return pieces;
}

struct AppendTest : ::testing::Test {
  // The options point at the fixture's `place`, so they stay valid only while the fixture lives;
  // `file` is not used.
  AppendOptions options_for(const OpenFile& file) {
    place.directory_fd = directory_fd;
    place.ratio = {1, 1};
    AppendOptions options;
    options.regular = true;
    options.readable = true;
    options.place = &place;
    (void)file;
    return options;
  }

  TempDir dir;
  int directory_fd = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  FilePlace place;
  std::vector<struct iovec> scratch;
  ~AppendTest() override { ::close(directory_fd); }
};

TEST_F(AppendTest, CutsBackOnlyAFileStillEndingWhereItsWriterLeftIt) {
  struct Case {
    std::string before;  // what the file holds
    uint64_t end;        // where the caller's bytes end, it believes
    uint64_t to;         // where it asks the file to be cut back to
    bool cut;            // whether it is
    std::string after;
  };
  // "kept\nmine\n" is 10 bytes, so cutting to 5 leaves "kept\n"; a file longer or shorter than
  // `end` is left alone, as is a target past `end`, while a target equal to `end` succeeds and
  // changes nothing.
  const Case cases[] = {
      {"kept\nmine\n", 10, 5, true, "kept\n"},
      {"kept\nmine\nanother writer's\n", 10, 5, false, "kept\nmine\nanother writer's\n"},
      {"kept\n", 10, 5, false, "kept\n"},  // cut by someone else already
      {"kept\nmine\n", 10, 11, false, "kept\nmine\n"},
      {"kept\nmine\n", 10, 10, true, "kept\nmine\n"},
  };
  for (const Case& c : cases) {
    write_file(dir.path("1_1-psr.txt"), c.before);
    const OpenFile file(dir, "1_1-psr.txt");
    EXPECT_EQ(cut_back(file.fd, c.end, c.to), c.cut) << c.before;
    EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), c.after) << c.before;
  }
}

TEST_F(AppendTest, MovesAPartialLastLineAsideBeforeWritingAndNeverGluesOrDeletesIt) {
  // 200 << 10 is 204800 carriage returns with no line feed, so the partial last line is found only
  // by reading past that window.
  const std::string cr_only(200 << 10, '\r');  // no line feed at all, beyond the reading window
  struct Case {
    std::string before;
    std::string partial_before;  // what NAME.partial held, "-" when it did not exist
    std::string after;
    std::string partial_after;
    uint64_t moved;
  };
  // In the third case "cut sh" (6 bytes) goes aside and the file ends "whole\n" before "new\n"; in
  // the fourth the moved bytes follow the .partial's "kept\n" instead of replacing it.
  const Case cases[] = {
      {"", "-", "new\n", "-", 0},
      {"whole\n", "-", "whole\nnew\n", "-", 0},
      {"whole\ncut sh", "-", "whole\nnew\n", "cut sh", 6},
      {"my own notes, no line feed", "kept\n", "new\n", "kept\nmy own notes, no line feed", 26},
      {"a\n" + cr_only, "-", "a\nnew\n", cr_only, cr_only.size()},
  };
  for (const Case& c : cases) {
    write_file(dir.path("1_1-psr.txt"), c.before);
    ::unlink(dir.path("1_1-psr.txt.partial").c_str());
    if (c.partial_before != "-") {
      write_file(dir.path("1_1-psr.txt.partial"), c.partial_before);
    }
    const OpenFile file(dir, "1_1-psr.txt");
    const std::vector<std::string> lines = {"new\n"};
    const AppendResult result =
        append_whole_lines(file.fd, options_for(file), pieces_of(lines), scratch);
    const std::string context = c.before.substr(0, 30);
    EXPECT_EQ(result.error, 0) << context;
    EXPECT_EQ(result.found.bytes, c.moved) << context;
    EXPECT_EQ(result.found.moved, c.moved > 0) << context;
    EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), c.after) << context;
    EXPECT_EQ(file_exists(dir.path("1_1-psr.txt.partial"))
                  ? read_file(dir.path("1_1-psr.txt.partial"))
                  : "-",
              c.partial_after)
        << context;
    // "new\n" is 4 bytes, so the append starts 4 bytes before the file's end, e.g. 6 in
    // "whole\nnew\n".
    EXPECT_EQ(result.start, c.after.size() - 4) << context;
    EXPECT_EQ(result.end, c.after.size()) << context;
  }
}

TEST_F(AppendTest, APartialLineThatCannotBeMovedIsEndedWithALineFeed) {
  write_file(dir.path("1_1-psr.txt"), "whole\ncut sh");
  const OpenFile file(dir, "1_1-psr.txt");
  // The directory cannot take the .partial: the bytes stay, and the new line starts a line.
  ASSERT_EQ(::mkdir(dir.path("1_1-psr.txt.partial").c_str(), 0755), 0);
  const std::vector<std::string> lines = {"new\n"};
  const AppendResult result =
      append_whole_lines(file.fd, options_for(file), pieces_of(lines), scratch);
  EXPECT_EQ(result.found.bytes, 6u);
  EXPECT_FALSE(result.found.moved);
  EXPECT_EQ(result.found.error, EISDIR);
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "whole\ncut sh\nnew\n");
}

TEST_F(AppendTest, AFailedWriteLeavesWholeLinesOnly) {
  write_file(dir.path("1_1-psr.txt"), "kept\n");
  const OpenFile file(dir, "1_1-psr.txt");
  const std::vector<std::string> lines = {"first line\n", "second line, cut by the limit\n"};
  // The file-size limit stops the write in the middle of the second line.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // 30 bytes let "kept\n" (5) and "first line\n" (11) through but stop the 30-byte second line,
  // and only the whole first line is counted as written; SIGXFSZ is ignored so that the write
  // fails with EFBIG instead of ending the process.
  const struct rlimit tight = {30, saved.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &tight);
  const AppendResult result =
      append_whole_lines(file.fd, options_for(file), pieces_of(lines), scratch);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(result.error, EFBIG);
  EXPECT_FALSE(result.partial_left);
  EXPECT_EQ(result.written, 11u);
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "kept\nfirst line\n");
}

TEST_F(AppendTest, ALineNotFinishedIsCutBackUnlessAnotherWriterWroteAfterIt) {
  // Alone, the unfinished line is cut back to "kept\n"; after another writer's "x\n" it stays,
  // with partial_left set.
  for (const bool another_writer : {false, true}) {
    write_file(dir.path("1_1-psr.txt"), "kept\n");
    const OpenFile file(dir, "1_1-psr.txt");
    AppendResult result;
    {
      Append append(file.fd, options_for(file));
      append.write("a long line, in ");
      append.write("pieces, whose table stopped");
      if (another_writer) {
        // A writer that takes no lock, as no run of tavrin would.
        const OpenFile other(dir, "1_1-psr.txt");
        ASSERT_EQ(::write(other.fd, "x\n", 2), 2);
      }
      result = append.finish(false);
    }
    EXPECT_EQ(result.partial_left, another_writer);
    EXPECT_EQ(read_file(dir.path("1_1-psr.txt")),
              another_writer ? "kept\na long line, in pieces, whose table stoppedx\n" : "kept\n");
  }
}

// The lock taken through another open file of the same path blocks this one's lock as another
// process's would; alarm raises SIGALRM at 3 s, after the notice, and std::_Exit ends the child at
// once with the result as its code.
TEST_F(AppendTest, AnInterruptEndsTheWaitForAnotherProcesssLock) {
  write_file(dir.path("1_1-psr.txt"), "kept\n");
  // Interrupts are noted for the whole process: the run is a child of its own.
  EXPECT_EXIT(
      {
        const OpenFile holder(dir, "1_1-psr.txt");
        ::flock(holder.fd, LOCK_EX);  // another open file: another holder, as another process
        const OpenFile file(dir, "1_1-psr.txt");
        catch_interrupts();
        bool told = false;
        const LockWaitNotice notice = [&told] { told = true; };
        AppendOptions options = options_for(file);
        options.on_long_lock_wait = &notice;
        ::alarm(3);  // after the notice, due at 2 s
        const std::vector<std::string> lines = {"never written\n"};
        const AppendResult result = append_whole_lines(file.fd, options, pieces_of(lines), scratch);
        const bool ok = result.interrupted && result.error == EINTR && result.written == 0 &&
                        told && read_file(dir.path("1_1-psr.txt")) == "kept\n";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
