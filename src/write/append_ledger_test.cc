#include "write/append_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "write/aspect_file.h"

namespace {

// Appends to aspect files of a temporary directory, recorded as a shard's writer records them:
// through a descriptor of the writer's own, which it may close at once.
struct AppendLedgerTest : ::testing::Test {
  ~AppendLedgerTest() override { ::close(directory_fd); }

  // Appends the lines, `unverified` of them from text not verified, the last ending at
  // table_end; the writer's descriptor is closed right after, as a cache closes one, unless
  // `keep_open`. `bin`: an append of the batch in hand.
  void append(AspectRatio ratio, const std::string& lines, uint64_t unverified, uint64_t table_end,
              uint32_t bin = LineBatch::kNoBin, uint64_t table_begin = 0) {
    const std::string name = dir.path(aspect_file_name(ratio));
    const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    const auto start = static_cast<uint64_t>(::lseek(fd, 0, SEEK_END));
    ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    AppendRecord record;
    record.id = file_id_of(status);
    record.ratio = ratio;
    record.begin = start;
    record.end = start + lines.size();
    // The unverified lines are the last ones.
    size_t at = lines.size();
    for (uint64_t n = 0; n < unverified; ++n) {
      at = lines.rfind('\n', at - 2) == std::string::npos ? 0 : lines.rfind('\n', at - 2) + 1;
    }
    record.unverified_begin = start + at;
    record.unverified_lines = unverified;
    record.table_begin = table_begin;
    record.table_end = table_end;
    record.bin = bin;
    ledger->journal(0).record(record, fd);
    ::close(fd);
    // The number just closed goes to another file: the ledger must not be misled by it.
    reused.push_back(::open(dir.path("other.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  }

  std::vector<FileEvent> cut_back_from(uint64_t position, const BatchInHand* batch = nullptr) {
    std::vector<FileEvent> events =
        ledger->cut_back_from(TablePlace{position, 1}, batch, directory_fd, nullptr);
    for (const int fd : reused) {
      ::close(fd);
    }
    reused.clear();
    return events;
  }

  TempDir dir;
  int directory_fd = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::unique_ptr<AppendLedger> ledger = std::make_unique<AppendLedger>(8);
  std::vector<int> reused;
};

TEST_F(AppendLedgerTest, CutsBackWhatEndsAfterThePlaceWhereverTheTextIsVerifiedTo) {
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
    ledger = std::make_unique<AppendLedger>(8);
    append({1, 1}, "1 a\n", 1, 100);
    ledger->end_batch();
    ledger->verified_to(c.verified_to);
    append({1, 1}, "1 b\n", c.verified_to >= 200 ? 0 : 1, 200);
    append({2, 1}, "2 a\n", c.verified_to >= 200 ? 0 : 1, 200);
    ledger->end_batch();
    const std::vector<FileEvent> events = cut_back_from(c.verified_to);
    EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), c.left_1) << "verified to " << c.verified_to;
    EXPECT_EQ(read_file(dir.path("2_1-psr.txt")), c.left_2) << "verified to " << c.verified_to;
    for (const FileEvent& event : events) {
      EXPECT_EQ(event.kind, FileEvent::Kind::kCutBack) << "verified to " << c.verified_to;
    }
    EXPECT_TRUE(ledger->empty());
    EXPECT_EQ(read_file(dir.path("other.txt")), "") << "another file was touched";
  }
}

TEST_F(AppendLedgerTest, CutsInsideAnAppendWhereItsUnverifiedLinesBegin) {
  append({1, 1}, "1 a\n1 b\n1 c\n", 2, 300);  // "1 a" verified, the others not
  ledger->end_batch();
  const std::vector<FileEvent> events = cut_back_from(100);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FileEvent::Kind::kCutBack);
  EXPECT_EQ(events[0].lines, 2u);
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 a\n");
}

// The batch in hand: the file whose first bin is 0 keeps 4 bytes before the cut, and has 2
// lines after it; every other file keeps all.
struct TwoLinesAfter : BatchInHand {
  std::pair<uint64_t, uint64_t> split(uint32_t bin) const override {
    return bin == 0 ? std::pair<uint64_t, uint64_t>{4, 2} : std::pair<uint64_t, uint64_t>{99, 0};
  }
};

TEST_F(AppendLedgerTest, CutsTheBatchInHandInsideAnAppendOfVerifiedText) {
  write_file(dir.path("1_1-psr.txt"), "before\n");
  append({1, 1}, "1 a\n1 b\n1 c\n", 0, 300, 0);
  append({2, 1}, "2 a\n", 0, 300, 1);
  const TwoLinesAfter batch;
  const std::vector<FileEvent> events = cut_back_from(150, &batch);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FileEvent::Kind::kCutBack);
  EXPECT_EQ(events[0].lines, 2u);
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "before\n1 a\n");
  EXPECT_EQ(read_file(dir.path("2_1-psr.txt")), "2 a\n");
}

TEST_F(AppendLedgerTest, CutsTheBatchInHandAndTheUnverifiedLinesBeforeItTogether) {
  append({1, 1}, "1 a\n", 1, 100);
  ledger->end_batch();
  append({1, 1}, "1 b\n1 c\n1 d\n", 3, 300, 0);
  const TwoLinesAfter batch;
  cut_back_from(50, &batch);
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "");
}

TEST_F(AppendLedgerTest, CutsALongLineThatEndsAfterThePlace) {
  // A place inside a long line (the verified end may fall there) cuts it: it is not whole
  // before the place. One that ends at the place stays.
  for (const uint64_t place : {400u, 450u}) {
    append({1, 1}, "1 long\n", 1, 500, LineBatch::kNoBin, 400);
    cut_back_from(place);
    EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "") << place;
  }
  append({1, 1}, "1 long\n", 1, 500, LineBatch::kNoBin, 400);
  cut_back_from(500);
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 long\n");
}

TEST_F(AppendLedgerTest, LeavesLinesThatAnotherWriterAppendedAmong) {
  append({1, 1}, "1 a\n", 1, 100);
  ledger->end_batch();
  write_file(dir.path("1_1-psr.txt"), read_file(dir.path("1_1-psr.txt")) + "another's\n");
  append({1, 1}, "1 b\n", 1, 200);  // after another writer's line: not together
  ledger->end_batch();
  const std::vector<FileEvent> events = cut_back_from(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FileEvent::Kind::kCutBackBlocked);
  EXPECT_EQ(events[0].lines, 2u);
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 a\nanother's\n1 b\n");
}

TEST_F(AppendLedgerTest, CutsTheFileWrittenWhenItIsMovedOrReplacedAndOnlyIt) {
  // A budget of one descriptor: 1_1 gets it, 2_1 and 3_1 are found by name.
  ledger = std::make_unique<AppendLedger>(1);
  append({1, 1}, "1 a\n", 1, 100);
  append({2, 1}, "2 a\n", 1, 100);
  append({3, 1}, "3 a\n", 1, 100);
  ledger->end_batch();
  // 1_1 moved, a file of the same size put under its name; 2_1 the same; 3_1 removed.
  ASSERT_EQ(::rename(dir.path("1_1-psr.txt").c_str(), dir.path("moved-1.txt").c_str()), 0);
  write_file(dir.path("1_1-psr.txt"), "mine\n");
  ASSERT_EQ(::rename(dir.path("2_1-psr.txt").c_str(), dir.path("moved-2.txt").c_str()), 0);
  write_file(dir.path("2_1-psr.txt"), "mine\n");
  ASSERT_EQ(::unlink(dir.path("3_1-psr.txt").c_str()), 0);
  const std::vector<FileEvent> events = cut_back_from(0);
  EXPECT_EQ(read_file(dir.path("moved-1.txt")), "") << "cut through the ledger's descriptor";
  EXPECT_EQ(read_file(dir.path("moved-2.txt")), "2 a\n")
      << "without a descriptor, a moved file is not found";
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "mine\n") << "a user's file was cut";
  EXPECT_EQ(read_file(dir.path("2_1-psr.txt")), "mine\n") << "a user's file was cut";
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, FileEvent::Kind::kCutBack);
  EXPECT_EQ(events[0].name, "moved-1.txt") << "named by its name now";
  // Without a descriptor, a file moved and one removed look alike: both are told not found.
  for (size_t n : {1u, 2u}) {
    EXPECT_EQ(events[n].kind, FileEvent::Kind::kCutBackBlocked) << n;
    EXPECT_EQ(events[n].error, ENOENT) << n;
  }
}

TEST_F(AppendLedgerTest, ForgetsAppendsOfVerifiedTextAtTheBatchsEnd) {
  append({1, 1}, "1 a\n", 0, 100, 0);
  ledger->end_batch();
  EXPECT_TRUE(ledger->empty());
  const TwoLinesAfter batch;
  cut_back_from(0, &batch);
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 a\n") << "its batch is no longer in hand";
}

}  // namespace
