/*
 * Tests ShardWriter in a temporary directory: each case fills a LineBatch, makes a write plan with
 * one shard, has a writer write it, and then compares the files' contents, the events taken, the
 * stop and the written flags. The fixture holds the directory's descriptor, a one-thread pool for
 * planning, a ledger whose journals the writers record into, and the stop offset that every
 * context it makes points at. The cases of a test run in a loop, and each first removes what the
 * last one left.
 */
#include "write/shard_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/work_pool.h"
#include "batch_lines.h"
#include "test_support.h"
#include "write/append_ledger.h"
#include "write/aspect_file.h"
#include "write/file_events.h"
#include "write/line_batch.h"
#include "write/write_plan.h"

namespace {

// The three ratios differ in p, so an event's p alone tells which file it is about.
constexpr AspectRatio kA{1, 1};
constexpr AspectRatio kB{2, 1};
constexpr AspectRatio kC{3, 1};

// An event as the tests compare them.
struct Told {
  // Only these four fields of a FileEvent are compared, with the ratio cut down to its p.
  FileEvent::Kind kind;
  int64_t p;
  int error;
  uint64_t lines;
  friend bool operator==(const Told&, const Told&) = default;
};

std::ostream& operator<<(std::ostream& out, const Told& told) {
  return out << "{kind " << static_cast<int>(told.kind) << ", p " << told.p << ", error "
             << told.error << ", lines " << told.lines << "}";
}

// Events keep their order, so the order in which they were told is part of the comparison.
std::vector<Told> told(const std::vector<FileEvent>& events) {
  std::vector<Told> result;
  result.reserve(events.size());
  for (const FileEvent& event : events) {
    result.push_back({event.kind, event.ratio.p, event.error, event.lines});
  }
  return result;
}

struct ShardWriterTest : ::testing::Test {
  // Closes the descriptor opened at construction; the third test closes its own descriptors.
  ~ShardWriterTest() override { ::close(directory_fd); }

  // What the shards of a run share, writing in `directory`.
  ShardContext context_in(int directory) {
    // The device comes from fstat and stays 0 if fstat fails; stop_offset points at the fixture's
    // atomic so that a test can read what a writer set.
    ShardContext context;
    context.directory_fd = directory;
    struct stat status {};
    if (::fstat(directory, &status) == 0) {
      context.directory_device = status.st_dev;
    }
    context.stop_offset = &stop_offset;
    return context;
  }

  std::string path(AspectRatio ratio) const { return dir.path(aspect_file_name(ratio)); }

  TempDir dir;
  // Opened during construction; dir is declared before this member, so its root already exists.
  int directory_fd = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  WorkPool pool{1};
  AppendLedger ledger{4};
  // SIZE_MAX means no stop is noted; the third test resets it in each round.
  std::atomic<size_t> stop_offset{SIZE_MAX};
};

TEST_F(ShardWriterTest, WritesEachFilesLinesInTableOrder) {
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string a;  // what A's file holds after, and B's, and C's
    std::string b;
    std::string c;
  };
  // In the case with two names, both names show every line of A and B, in table order: 1, 2, 3, 5,
  // 6.
  const std::string a_lines = "1 1 1\n3 1 1\n6 1 1\n";
  const std::string b_lines = "2 2 1\n5 2 1\n";
  const std::string all_lines = "1 1 1\n2 2 1\n3 1 1\n5 2 1\n6 1 1\n";
  const std::vector<Case> cases = {
      {"a file a name", [] {}, a_lines, b_lines, "4 3 1\n"},
      {"after the lines a file holds", [this] { write_file(path(kA), "0 kept\n"); },
       "0 kept\n" + a_lines, b_lines, "4 3 1\n"},
      {"two names of one file",
       [this] {
         write_file(path(kA), "");
         EXPECT_EQ(::link(path(kA).c_str(), path(kB).c_str()), 0);
       },
       all_lines, all_lines, "4 3 1\n"},
  };
  for (const Case& c : cases) {
    for (const AspectRatio ratio : {kA, kB, kC}) {
      ::unlink(path(ratio).c_str());
    }
    // The hard-link case makes B a second name of A's empty file before the batch is planned.
    c.before();
    LineBatch batch(1024, 1024, 100);
    add_lines(
        batch,
        {{kA, "1 1 1"}, {kB, "2 2 1"}, {kA, "3 1 1"}, {kC, "4 3 1"}, {kB, "5 2 1"}, {kA, "6 1 1"}});
    WritePlan plan;
    // One shard, so files_by_shard[0] holds every file of the batch.
    make_write_plan(batch, directory_fd, 1, pool, batch.extents().size(), &plan);
    ShardWriter shard(context_in(directory_fd), 4, ledger.journal(0));
    // Indexed by bin; with three ratios there are three bins, and each must be set to 1 for its
    // lines.
    std::vector<char> written(batch.bins().size(), 0);
    shard.write(batch, plan, plan.files_by_shard[0], written.data());

    EXPECT_EQ(told(shard.take_events()), std::vector<Told>{}) << c.what;
    EXPECT_FALSE(shard.stop()) << c.what;
    EXPECT_EQ(read_file(path(kA)), c.a) << c.what;
    EXPECT_EQ(read_file(path(kB)), c.b) << c.what;
    EXPECT_EQ(read_file(path(kC)), c.c) << c.what;
    EXPECT_EQ(written, std::vector<char>(3, 1)) << c.what;
  }
}

TEST_F(ShardWriterTest, AFileThatCannotBeOpenedLosesItsLinesAndTheOthersAreWritten) {
  // The table holds one line and must be unchanged after the write; its FileId goes into
  // context.tables at 291.
  const OpenTable table("1 1 1\n");
  const std::string name = path(kB);
  struct Case {
    const char* what;
    std::function<void()> make;   // B's name, before it is looked up
    std::function<void()> after;  // and between the lookup and the open
    FileEvent::Kind kind;
    int error;
  };
  const std::vector<Case> cases = {
      {"a directory", [&] { ::mkdir(name.c_str(), 0755); }, [] {}, FileEvent::Kind::kCannotOpen,
       EISDIR},
      {"a FIFO no one reads", [&] { ::mkfifo(name.c_str(), 0666); }, [] {},
       FileEvent::Kind::kCannotOpen, ENXIO},
      // The directory is there: the file's own failure, which stops nothing.
      {"a link into a missing directory", [&] { EXPECT_EQ(::symlink("none/b", name.c_str()), 0); },
       [] {}, FileEvent::Kind::kCannotOpen, ENOENT},
      {"the table", [&] { EXPECT_EQ(::link(table.dir.path("t").c_str(), name.c_str()), 0); }, [] {},
       FileEvent::Kind::kTableFile, 0},
      {"a link to the table made after the lookup", [] {},
       [&] { EXPECT_EQ(::symlink(table.dir.path("t").c_str(), name.c_str()), 0); },
       FileEvent::Kind::kTableFile, 0},
  };
  for (const Case& c : cases) {
    for (const AspectRatio ratio : {kA, kB, kC}) {
      // remove_all rather than unlink, since a case leaves B as a directory.
      std::filesystem::remove_all(path(ratio));
    }
    c.make();
    LineBatch batch(1024, 1024, 100);
    add_lines(batch, {{kA, "1 1 1"}, {kB, "2 2 1"}, {kC, "3 3 1"}, {kB, "4 2 1"}});
    WritePlan plan;
    make_write_plan(batch, directory_fd, 1, pool, batch.extents().size(), &plan);
    // Runs after the lookup, so a symlink made here is found only when the writer opens the name.
    c.after();
    ShardContext context = context_in(directory_fd);
    context.tables.push_back(file_id_of(table.info));
    ShardWriter shard(context, 4, ledger.journal(0));
    std::vector<char> written(batch.bins().size(), 0);
    shard.write(batch, plan, plan.files_by_shard[0], written.data());

    // A single event, about B, counting both of its lines; a table file is told with error 0.
    EXPECT_EQ(told(shard.take_events()), (std::vector<Told>{{c.kind, kB.p, c.error, 2}})) << c.what;
    EXPECT_FALSE(shard.stop()) << c.what;
    EXPECT_EQ(read_file(path(kA)), "1 1 1\n") << c.what;
    EXPECT_EQ(read_file(path(kC)), "3 3 1\n") << c.what;
    EXPECT_EQ(read_file(table.dir.path("t")), "1 1 1\n") << c.what;
    EXPECT_EQ(written[bin_of(batch, kB)], 0) << c.what;
    // A is still written and marked, even though B failed in the same shard.
    EXPECT_EQ(written[bin_of(batch, kA)], 1) << c.what;
  }
}

TEST_F(ShardWriterTest, AStopOnADirectoryFailureStopsTheFilesWhoseFirstLineComesAfter) {
  // Two shards of one batch: the first meets the directory removed while it makes B, after the
  // names were looked up; the second holds A and C open from the batch before, and writes those
  // whose first line comes before B's. Those after would be cut back anyway.
  struct Case {
    // Expected: A or C is written only when its first line comes before B's. For example, in C, B,
    // A, C comes first and is written, while A comes after B and is not.
    std::vector<AspectRatio> order;  // of the batch's first lines
    bool a_written;
    bool c_written;
  };
  const std::vector<Case> cases = {
      {{kA, kB, kC}, true, false},
      {{kB, kA, kC}, false, false},
      {{kA, kC, kB}, true, true},
      {{kC, kB, kA}, false, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Named in steps: g++ 12 warns wrongly of "d" + std::to_string(round).
    std::string number = std::to_string(++round);
    const std::string removed = dir.path(std::string("d").append(number));
    ASSERT_EQ(::mkdir(removed.c_str(), 0755), 0);
    // Kept open after the rmdir, so that making B through it fails with ENOENT.
    const int removed_fd = ::open(removed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    stop_offset = SIZE_MAX;
    const ShardContext context = context_in(removed_fd);
    ShardWriter first(context, 4, ledger.journal(0));
    ShardWriter second(context, 4, ledger.journal(1));

    LineBatch before(1024, 1024, 100);
    add_lines(before, {{kA, "0 1 1"}, {kC, "0 3 1"}});
    WritePlan plan;
    make_write_plan(before, removed_fd, 1, pool, before.extents().size(), &plan);
    std::vector<char> written(2, 0);
    // The second writer makes A and C here and keeps their descriptors open for the batch that
    // follows.
    second.write(before, plan, plan.files_by_shard[0], written.data());
    NameLookup a_lookup;
    NameLookup c_lookup;
    // Looked up while the directory exists; these results replace the plan's at 362.
    look_up_name(removed_fd, kA, &a_lookup);
    look_up_name(removed_fd, kC, &c_lookup);
    const std::string kept_a = dir.path(std::string("a").append(number));
    const std::string kept_c = dir.path(std::string("c").append(number));
    // Hard links outside keep each file readable after its own name is unlinked; the unlink
    // empties the directory so that rmdir can succeed.
    for (const auto& [ratio, kept] : {std::pair{kA, kept_a}, std::pair{kC, kept_c}}) {
      const std::string name = removed + "/" + aspect_file_name(ratio);
      ASSERT_EQ(::link(name.c_str(), kept.c_str()), 0);
      ::unlink(name.c_str());
    }
    ASSERT_EQ(::rmdir(removed.c_str()), 0);

    std::vector<BatchLine> lines;
    for (const AspectRatio ratio : c.order) {
      // Each line is "p q", so A's line is "1 1" and C's is "3 1".
      lines.push_back({ratio, std::to_string(ratio.p) + " " + std::to_string(ratio.q)});
    }
    LineBatch batch(1024, 1024, 100);
    add_lines(batch, lines);
    // The plan is made again after the removal, so the lookups of A and C are restored by hand.
    make_write_plan(batch, removed_fd, 1, pool, batch.extents().size(), &plan);
    const uint32_t a = bin_of(batch, kA);
    const uint32_t b = bin_of(batch, kB);
    const uint32_t c_bin = bin_of(batch, kC);
    plan.lookups[a] = a_lookup;  // looked up before the directory was removed
    plan.lookups[c_bin] = c_lookup;
    written.assign(3, 0);
    const std::vector<uint32_t> of_first = {b};
    std::vector<uint32_t> of_second = {a, c_bin};
    std::sort(of_second.begin(), of_second.end());
    // The first writer runs to the end before the second starts, so stop_offset is already set
    // when the second decides on A and C.
    first.write(batch, plan, of_first, written.data());
    second.write(batch, plan, of_second, written.data());

    const std::string order =
        std::to_string(c.order[0].p) + std::to_string(c.order[1].p) + std::to_string(c.order[2].p);
    ASSERT_TRUE(first.stop()) << order;
    EXPECT_EQ(first.stop()->ratio, kB) << order;
    EXPECT_EQ(first.stop()->error, ENOENT) << order;
    EXPECT_TRUE(first.stop()->opening) << order;
    // The stop's offset is that of B's first line in the batch's buffer: the data of B's first
    // extent.
    EXPECT_EQ(first.stop()->offset, batch.offset_of(batch.extents()[batch.extents_of(b)[0]].data))
        << order;
    // The writer that met the stop also lowered the shared offset to that value.
    EXPECT_EQ(stop_offset.load(), first.stop()->offset) << order;
    // Told once, by the stop: no file's own event.
    EXPECT_EQ(told(first.take_events()), std::vector<Told>{}) << order;
    EXPECT_EQ(told(second.take_events()), std::vector<Told>{}) << order;
    // The second writer has no stop of its own: it passed over the files that came after B without
    // failing.
    EXPECT_FALSE(second.stop()) << order;
    // When written, the file holds the line from the batch before and then this batch's "1 1".
    EXPECT_EQ(read_file(kept_a), c.a_written ? "0 1 1\n1 1\n" : "0 1 1\n") << order;
    EXPECT_EQ(read_file(kept_c), c.c_written ? "0 3 1\n3 1\n" : "0 3 1\n") << order;
    EXPECT_EQ(written[a], c.a_written ? 1 : 0) << order;
    EXPECT_EQ(written[c_bin], c.c_written ? 1 : 0) << order;
    ::close(removed_fd);
  }
}

}  // namespace
