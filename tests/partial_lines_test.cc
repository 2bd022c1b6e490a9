// Runs the built tavrin on aspect files that end in a partial line: text of the user's own, a
// line of a run killed in the middle of a write, or a file that may only be appended to. No
// byte of it may be lost, and no new line may be glued onto it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_run.h"
#include "test_support.h"

namespace {

using PartialLine = TavrinTest;

// The text told when a partial line of `bytes` bytes was moved out of 1_1-psr.txt.
std::string moved_text(size_t bytes) {
  return "tavrin: 1_1-psr.txt: a partial line at its end (" + std::to_string(bytes) +
         " bytes) was moved to 1_1-psr.txt.partial\n";
}

// Lines of ratio 1:1 for a table, each telling its kind and number.
std::string one_one_lines(const std::string& kind, int count) {
  std::string lines;
  for (int n = 0; n < count; ++n) {
    lines += "9 6 6 " + kind + "-" + std::to_string(100000 + n) + "\n";
  }
  return lines;
}

TEST_F(PartialLine, AUsersOwnTextIsMovedBesideTheFileNeverDeleted) {
  const std::string notes = "my own notes, no line feed";
  const std::string table = one_one_lines("new", 3) + "2 10 5 other ratio\n";
  write_file(dir.path("t.bkp"), table);
  write_file(dir.path("1_1-psr.txt"), "9 6 6 kept\n" + notes);
  const RunResult first = run({"t.bkp", "13"});
  EXPECT_EQ(first.err, moved_text(notes.size()));
  EXPECT_EQ(first.exit_status, 0);
  EXPECT_EQ(file("1_1-psr.txt"), "9 6 6 kept\n" + one_one_lines("new", 3))
      << "the user's text was deleted, or a line glued onto it";
  ASSERT_TRUE(file_exists(dir.path("1_1-psr.txt.partial"))) << "the partial line is gone";
  EXPECT_EQ(file("1_1-psr.txt.partial"), notes);

  // Again, with the partial file there: appended to, byte for byte.
  const std::string more = "\tmore notes \r";
  write_file(dir.path("1_1-psr.txt"), "9 6 6 kept\n" + more);
  const RunResult second = run({"t.bkp", "13"});
  EXPECT_EQ(second.err, moved_text(more.size()));
  EXPECT_EQ(second.exit_status, 0);
  EXPECT_EQ(file("1_1-psr.txt"), "9 6 6 kept\n" + one_one_lines("new", 3));
  EXPECT_EQ(file("1_1-psr.txt.partial"), notes + more);
}

TEST_F(PartialLine, AFileWithoutALineFeedIsMovedWhole) {
  // Lines ended by carriage returns only, as an old Mac editor writes them: 4 MB, one partial
  // line to tavrin.
  std::string old_mac;
  for (int n = 0; old_mac.size() < (size_t{4} << 20); ++n) {
    old_mac += "9 6 6 written on a Mac " + std::to_string(n) + "\r";
  }
  write_file(dir.path("1_1-psr.txt"), old_mac);
  write_file(dir.path("t.bkp"), one_one_lines("new", 2));
  const RunResult result = run({"t.bkp", "13"});
  EXPECT_EQ(result.err, moved_text(old_mac.size()));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(file("1_1-psr.txt"), one_one_lines("new", 2));
  ASSERT_TRUE(file_exists(dir.path("1_1-psr.txt.partial"))) << "the file's text is gone";
  const std::string moved = file("1_1-psr.txt.partial");
  EXPECT_TRUE(moved == old_mac) << "1_1-psr.txt.partial holds " << moved.size() << " bytes of "
                                << old_mac.size();
}

// A .partial that is not a regular file is not written to: the partial line is ended where it
// is, and the run goes on at once, whether a FIFO there has a reader or none.
TEST_F(PartialLine, APartialFileThatIsNotARegularFileIsLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); },
       "1_1-psr.txt.partial is not a regular file"},
      {"a directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0777), 0); },
       "Is a directory"},
      {"a symlink to /dev/null",
       [](const std::string& path) { ASSERT_EQ(::symlink("/dev/null", path.c_str()), 0); },
       "Too many levels of symbolic links"},
  };
  write_file(dir.path("t.bkp"), one_one_lines("new", 2));
  for (const Case& c : cases) {
    for (const bool read : {false, true}) {
      const std::string partial = dir.path("1_1-psr.txt.partial");
      write_file(dir.path("1_1-psr.txt"), "9 6 6 old\nMY PARTIAL");
      c.make(partial);
      // A reader of the FIFO, as a user's `cat` would be.
      const int reader = read ? ::open(partial.c_str(), O_RDONLY | O_NONBLOCK) : -1;
      StartedProcess process = start_process(tavrin_command({"t.bkp", "13"}), options());
      EXPECT_TRUE(wait_for_end(process)) << c.what << ": the run hangs";
      kill_if_running(process);
      const RunResult result = wait_for(process);
      if (reader >= 0) {
        ::close(reader);
      }
      EXPECT_EQ(result.exit_status, 0) << c.what;
      EXPECT_EQ(result.err, std::string("tavrin: 1_1-psr.txt: a partial line at its end (10 "
                                        "bytes) was ended with a line feed; it cannot be "
                                        "moved: ") +
                                c.reason + "\n")
          << c.what;
      EXPECT_EQ(file("1_1-psr.txt"), "9 6 6 old\nMY PARTIAL\n" + one_one_lines("new", 2)) << c.what;
      ::rmdir(partial.c_str());
      ::unlink(partial.c_str());
    }
  }
}

TEST_F(PartialLine, APartialLineThatAppearsWhileTheRunGoesOnIsNotGluedOnto) {
  TablePipe table;
  RunOptions options = this->options();
  table.attach(options);
  StartedProcess process = start_process(tavrin_command({"-", "13"}), options);
  table.started();
  const std::string aspect_file = dir.path("1_1-psr.txt");
  EXPECT_EQ(table.feed(one_one_lines("first", 3)), TablePipe::Fed::kAll);
  EXPECT_TRUE(wait_for_lines(aspect_file, 3)) << "the first lines were not written";
  // As a run killed in the middle of its write would leave it, under the lock runs take.
  const std::string partial = "4 6 6 (par";
  const int other = ::open(aspect_file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  ASSERT_EQ(::write(other, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
  ::close(other);
  EXPECT_EQ(table.feed(one_one_lines("later", 3)), TablePipe::Fed::kAll);
  table.close();
  EXPECT_TRUE(wait_for_end(process)) << "the run did not end";
  kill_if_running(process);
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.exit_status, 0);
  const std::string left = file("1_1-psr.txt");
  EXPECT_EQ(left.find(partial + "9 6 6"), std::string::npos) << "a line was glued:\n" << left;
  EXPECT_EQ(left, one_one_lines("first", 3) + one_one_lines("later", 3));
  EXPECT_TRUE(file_exists(dir.path("1_1-psr.txt.partial")) &&
              file("1_1-psr.txt.partial") == partial)
      << "the partial line is not kept beside the file";
  EXPECT_NE(result.err.find(moved_text(partial.size())), std::string::npos) << result.err;
}

// A directory whose 1_1-psr.txt may only be appended to (chattr +a), made so again whatever the
// test did, until the test ends.
class AppendOnlyFile : public TavrinTest {
 protected:
  void TearDown() override {
    if (made_append_only_) {
      run_process({"chattr", "-a", dir.path("1_1-psr.txt")}, RunOptions{});
    }
  }

  // Makes the file append-only; false when the system cannot (not root, or a file system
  // without the attribute).
  bool make_append_only(const std::string& path) {
    const RunResult result = run_process({"chattr", "+a", path}, RunOptions{});
    made_append_only_ = result.exit_status == 0;
    return made_append_only_;
  }

 private:
  bool made_append_only_ = false;
};

TEST_F(AppendOnlyFile, EndingInAPartialLineGetsALineFeedBeforeTheNewLines) {
  const std::string before = "9 6 6 kept\n9 6";
  write_file(dir.path("1_1-psr.txt"), before);
  if (!make_append_only(dir.path("1_1-psr.txt"))) {
    GTEST_SKIP() << "chattr +a is not possible here";
  }
  write_file(dir.path("t.bkp"), "4 6 6 new-a\n4 6 6 new-b\n");
  const RunResult result = run({"t.bkp", "13"});
  EXPECT_EQ(file("1_1-psr.txt"), before + "\n4 6 6 new-a\n4 6 6 new-b\n")
      << "a line was glued onto the partial one";
  EXPECT_FALSE(file_exists(dir.path("1_1-psr.txt.partial")));
  EXPECT_EQ(result.err,
            "tavrin: 1_1-psr.txt: a partial line at its end (3 bytes) was ended with a line feed; "
            "it cannot be moved: Operation not permitted\n");
}

}  // namespace
