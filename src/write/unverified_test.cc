/*
 * Checks UnverifiedLines against real files in a temporary directory. Each test appends lines to
 * aspect files through the fixture, which notes every append as a shard writer would. It then cuts
 * back whatever is still unverified and reads what the files hold. The cases are lines verified
 * before the cut, lines another writer appended among, and files found only by their names.
 */
#include "write/unverified.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "write/aspect_file.h"

namespace {

// Lines appended to aspect files of a temporary directory, as a shard writer notes them.
struct UnverifiedTest : ::testing::Test {
  ~UnverifiedTest() override {
    for (const int fd : open_files) {
      ::close(fd);
    }
    ::close(directory_fd);
  }

  // Appends the lines to the ratio's file, from text verified or not, the last ending at
  // table_end, and notes it.
  void append(AspectRatio ratio, const std::string& lines, uint64_t line_count, bool verified,
              uint64_t table_end) {
    const std::string name = dir.path(aspect_file_name(ratio));
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    open_files.push_back(fd);
    // The file's end before the write is where the append starts: with O_APPEND the write lands
    // there, as nothing else writes between the seek and the write.
    const uint64_t start = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    AppendNote note;
    note.id = file_id_of(status);
    note.ratio = ratio;
    note.fd = fd;
    note.start = start;
    // Verified text leaves nothing to cut: unverified_start goes to the end and lines to 0. For
    // example, a start of 4 and 4 bytes give 8 for both unverified_start and end.
    note.unverified_start = verified ? start + lines.size() : start;
    note.end = start + lines.size();
    note.lines = verified ? 0 : line_count;
    note.table_end = table_end;
    unverified->note(note);
  }

  TempDir dir;
  int directory_fd = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<UnverifiedLines> unverified = std::make_unique<UnverifiedLines>(8);
  std::vector<int> open_files;
};

TEST_F(UnverifiedTest, ForgetsLinesOnceTheTextTheyEndInIsVerified) {
  struct Case {
    uint64_t verified_to;
    std::string left_1;  // 1_1-psr.txt after the cut-back
    std::string left_2;
  };
  const Case cases[] = {
      {0, "", ""},        {99, "", ""},
      {100, "1 a\n", ""},  // the first append's lines end at 100: kept for good
      {199, "1 a\n", ""}, {200, "1 a\n1 b\n", "2 a\n"},
  };
  for (const Case& c : cases) {
    for (const char* name : {"1_1-psr.txt", "2_1-psr.txt"}) {
      ::unlink(dir.path(name).c_str());
    }
    // A fresh tracker each case, since the verified end only moves forward and the case before may
    // have taken it to 200.
    unverified = std::make_unique<UnverifiedLines>(8);
    append({1, 1}, "1 a\n", 1, false, 100);
    // Verifying to 100 or more covers the first append's lines, which end at 100 in the table's
    // text; less leaves them to be cut back.
    unverified->verified_to(c.verified_to);
    // The later appends, whose text ends at 200, count as verified only when that is verified
    // already, as a writer would see it.
    append({1, 1}, "1 b\n", 1, c.verified_to >= 200, 200);
    append({2, 1}, "2 a\n", 1, c.verified_to >= 200, 200);
    const std::vector<FileEvent> events = unverified->cut_back_all(directory_fd, nullptr);
    EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), c.left_1) << "verified to " << c.verified_to;
    EXPECT_EQ(read_file(dir.path("2_1-psr.txt")), c.left_2) << "verified to " << c.verified_to;
    for (const FileEvent& event : events) {
      EXPECT_EQ(event.kind, FileEvent::Kind::kCutBack) << "verified to " << c.verified_to;
    }
    EXPECT_TRUE(unverified->empty());
  }
}

TEST_F(UnverifiedTest, LeavesLinesThatAnotherWriterAppendedAmong) {
  append({1, 1}, "1 a\n", 1, false, 100);
  write_file(dir.path("1_1-psr.txt"), read_file(dir.path("1_1-psr.txt")) + "another's\n");
  // This append starts at 14, not at 4 where the first one ended, so the run's two lines are not
  // together.
  append({1, 1}, "1 b\n", 1, false, 200);  // after another writer's line: not together
  const std::vector<FileEvent> events = unverified->cut_back_all(directory_fd, nullptr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FileEvent::Kind::kCutBackBlocked);
  EXPECT_EQ(events[0].lines, 2u);
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 a\nanother's\n1 b\n");
}

TEST_F(UnverifiedTest, FindsAFileByNameWhenNoDescriptorIsHeldAndOnlyIfItIsStillThere) {
  unverified = std::make_unique<UnverifiedLines>(0);  // no descriptor of its own
  append({1, 1}, "1 a\n", 1, false, 100);
  append({2, 1}, "2 a\n", 1, false, 100);
  // The noted file leaves the name and another file takes it, so the name no longer leads to the
  // file the lines went to.
  ASSERT_EQ(::rename(dir.path("2_1-psr.txt").c_str(), dir.path("moved.txt").c_str()), 0);
  write_file(dir.path("2_1-psr.txt"), "another file under the name\n");
  const std::vector<FileEvent> events = unverified->cut_back_all(directory_fd, nullptr);
  // Events come in the order of the files' names: 1_1-psr.txt before 2_1-psr.txt.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, FileEvent::Kind::kCutBack);
  EXPECT_EQ(events[1].kind, FileEvent::Kind::kCutBackBlocked);
  EXPECT_EQ(events[1].error, ENOENT) << "the file that bore the name is not to be found";
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "");
  EXPECT_EQ(read_file(dir.path("2_1-psr.txt")), "another file under the name\n");
  EXPECT_EQ(read_file(dir.path("moved.txt")), "2 a\n");
}

}  // namespace
