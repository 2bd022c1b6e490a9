#include "write/aspect_files.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/work_pool.h"
#include "test_support.h"
#include "write/aspect_file.h"
#include "write/file_events.h"

using namespace std::string_literals;

namespace {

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

size_t open_descriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Holds the process's open-file limit at `room` descriptors more than are open now, and puts
// it back when it goes out of scope, even after a failed assertion.
struct TightOpenFileLimit {
  explicit TightOpenFileLimit(size_t room) {
    saved_ok = ::getrlimit(RLIMIT_NOFILE, &saved) == 0;
    const struct rlimit tight = {open_descriptors() + room, saved.rlim_max};
    set = saved_ok && ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~TightOpenFileLimit() {
    if (saved_ok) {
      ::setrlimit(RLIMIT_NOFILE, &saved);
    }
  }
  TightOpenFileLimit(const TightOpenFileLimit&) = delete;
  TightOpenFileLimit& operator=(const TightOpenFileLimit&) = delete;

  struct rlimit saved {};
  bool saved_ok = false;
  bool set = false;  ///< True when the tight limit is in force.
};

// An event as the tests compare them.
struct Told {
  FileEvent::Kind kind;
  std::string name;
  int error;
  uint64_t lines;
  friend bool operator==(const Told&, const Told&) = default;
};

std::ostream& operator<<(std::ostream& out, const Told& told) {
  return out << "{kind " << static_cast<int>(told.kind) << ", " << told.name << ", error "
             << told.error << ", " << told.lines << " lines}";
}

// AspectFiles writing into a fresh temporary directory, as the program drives them, with the
// events they report collected.
struct AspectFilesTest : ::testing::Test {
  AspectFilesTest() {
    // The pool's thread is running before a test tightens the descriptor limit: UBSan checks a
    // new thread's first call through a pipe of its own, which a tight limit would refuse.
    const WorkPool::Task nothing = [](size_t) {};
    pool.finish(pool.start(nothing));
    reopen(16);
  }
  ~AspectFilesTest() override {
    files.reset();
    ::close(directory_fd);
  }

  // Starts over with a cache of at most max_open_files descriptors, in `shards` shards; the lines
  // added are of verified text unless `verified` is false, when the test tells where it ends.
  void reopen(size_t max_open_files, size_t shards = 2, bool verified = true) {
    files.reset();
    AspectFilesOptions options;
    options.directory_fd = directory_fd;
    options.max_open_files = max_open_files;
    options.shards = shards;
    files = std::make_unique<AspectFiles>(options, pool, collector());
    if (verified) {
      begin_chunk(0, UINT64_MAX);
    }
  }

  // Lines added from now on lie in a chunk of the table's text beginning at `start`, laid out
  // one after another, which is verified up to `verified_end`.
  void begin_chunk(uint64_t start, uint64_t verified_end) {
    files->begin_chunk(ChunkPlace{start, verified_end});
    chunk_offset = 0;
    chunk_line = 0;
  }

  ReportSink collector() {
    return [this](std::span<const FileEvent> events) {
      for (const FileEvent& event : events) {
        told.push_back(Told{event.kind,
                            event.name.empty() ? aspect_file_name(event.ratio) : event.name,
                            event.error, event.lines});
      }
    };
  }

  // Adds a line, held until the next flush with a line feed after it, as the reader gives it,
  // next in the chunk.
  void add(AspectRatio ratio, const std::string& line) {
    const std::string& held = held_lines.emplace_back(line + "\n");
    files->add(ratio, std::string_view(held).substr(0, line.size()),
               LinePlace{chunk_offset, chunk_line}, 1);
    chunk_offset += static_cast<uint32_t>(held.size());
    ++chunk_line;
  }

  // Adds the lines for one ratio and writes them.
  void write_lines(AspectRatio ratio, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      add(ratio, line);
    }
    files->flush();
  }

  TempDir dir;
  int directory_fd = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY);
  WorkPool pool{1};  // as the program has it: one thread besides the caller's
  std::unique_ptr<AspectFiles> files;
  std::vector<Told> told;
  std::deque<std::string> held_lines;
  uint32_t chunk_offset = 0;  // where the next line added lies in its chunk
  uint32_t chunk_line = 0;
};

TEST_F(AspectFilesTest, AppendsExactBytesInTableOrderAndNeverTruncates) {
  write_file(dir.path("13_12-psr.txt"), "from an earlier run\n");
  // Lines added in place, as the reader hands them out.
  const std::string chunk = "10 130 120 (a)\n10 120 130\n11 260 240 \t(b)\r\n\xff\0x 1 1\n1 2 2\n"s;
  const std::vector<AspectRatio> ratios = {{13, 12}, {12, 13}, {13, 12}, {13, 12}, {13, 12}};
  size_t start = 0;
  uint32_t index = 0;
  for (const AspectRatio ratio : ratios) {
    const size_t end = chunk.find('\n', start);
    files->add(ratio, std::string_view(chunk).substr(start, end - start),
               LinePlace{static_cast<uint32_t>(start), index++}, 1);
    start = end + 1;
  }
  files->flush();
  EXPECT_EQ(read_file(dir.path("13_12-psr.txt")),
            "from an earlier run\n10 130 120 (a)\n11 260 240 \t(b)\r\n\xff\0x 1 1\n1 2 2\n"s);
  EXPECT_EQ(read_file(dir.path("12_13-psr.txt")), "10 120 130\n");
  EXPECT_TRUE(told.empty());
}

TEST_F(AspectFilesTest, QueuesLinesLaidEndToEndWhateverRoomTheBatchHas) {
  AspectFilesOptions options;
  options.directory_fd = directory_fd;
  options.batch_bytes = 24;  // the second lines do not fit after the first
  options.most_batch_bytes = 24;
  files = std::make_unique<AspectFiles>(options, pool, collector());
  files->begin_chunk(ChunkPlace{0, UINT64_MAX});
  const std::string first = "1 13 12\n2 2 3\n";
  files->add_lines(first, std::vector<RatioLine>{{{13, 12}, 8}, {{2, 3}, 6}},
                   std::vector<LinePlace>{{0, 0}, {8, 1}}, 1);
  // More than a whole batch: taken line by line.
  const std::string second = "3 26 24 (1,2)\n4 4 6 (3)\n5 39 36\n";
  files->add_lines(second, std::vector<RatioLine>{{{13, 12}, 14}, {{2, 3}, 10}, {{13, 12}, 8}},
                   std::vector<LinePlace>{{14, 2}, {28, 3}, {38, 4}}, 1);
  files->close();
  EXPECT_EQ(read_file(dir.path("13_12-psr.txt")), "1 13 12\n3 26 24 (1,2)\n5 39 36\n");
  EXPECT_EQ(read_file(dir.path("2_3-psr.txt")), "2 2 3\n4 4 6 (3)\n");
  EXPECT_TRUE(told.empty());
}

TEST_F(AspectFilesTest, CreatesFilesWithMode0666UnderTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    const mode_t previous = ::umask(mask);
    const AspectRatio ratio{static_cast<int64_t>(mask) + 2, 1};
    write_lines(ratio, {"line"});
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(dir.path(aspect_file_name(ratio)).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "umask " << mask;
  }
}

TEST_F(AspectFilesTest, ReportsTheLinesThatCannotBeOpenedAndTakesLaterOnes) {
  ASSERT_EQ(::mkdir(dir.path("1_1-psr.txt").c_str(), 0755), 0);
  write_lines({1, 1}, {"1 5 5", "1 6 6"});
  EXPECT_EQ(told, (std::vector<Told>{{FileEvent::Kind::kCannotOpen, "1_1-psr.txt", EISDIR, 2}}));
  ASSERT_EQ(::rmdir(dir.path("1_1-psr.txt").c_str()), 0);
  write_lines({1, 1}, {"1 7 7"});
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 7 7\n");
}

TEST_F(AspectFilesTest, DoesNotWaitForAReaderOfAFifo) {
  ASSERT_EQ(::mkfifo(dir.path("2_1-psr.txt").c_str(), 0644), 0);
  write_lines({2, 1}, {"1 10 5"});
  EXPECT_EQ(told, (std::vector<Told>{{FileEvent::Kind::kCannotOpen, "2_1-psr.txt", ENXIO, 1}}));
}

TEST_F(AspectFilesTest, ReportsTheLinesLostToAFailedWrite) {
  ASSERT_EQ(::symlink("/dev/full", dir.path("3_2-psr.txt").c_str()), 0);
  write_lines({3, 2}, {"3 6 4", "3 9 6"});
  write_lines({1, 1}, {"1 1 1"});
  EXPECT_EQ(told, (std::vector<Told>{{FileEvent::Kind::kCannotWrite, "3_2-psr.txt", ENOSPC, 2}}));
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 1 1\n");
}

TEST_F(AspectFilesTest, NeverWritesToTheTable) {
  const std::string table = dir.path("table.bkp");
  write_file(table, "1 5 5\n");
  ASSERT_EQ(::link(table.c_str(), dir.path("1_1-psr.txt").c_str()), 0);
  struct stat table_status {};
  ASSERT_EQ(::stat(table.c_str(), &table_status), 0);
  files->protect_table(table_status);
  write_lines({1, 1}, {"1 5 5", "1 6 6"});
  write_lines({1, 1}, {"1 7 7"});
  EXPECT_EQ(told, (std::vector<Told>{{FileEvent::Kind::kTableFile, "1_1-psr.txt", 0, 2},
                                     {FileEvent::Kind::kTableFile, "1_1-psr.txt", 0, 1}}));
  EXPECT_EQ(read_file(table), "1 5 5\n");
}

TEST_F(AspectFilesTest, KeepsFewFilesOpenAndEveryFileExact) {
  reopen(3, 8);  // more shards than descriptors
  const size_t before = open_descriptors();
  std::vector<std::string> expected(40);
  for (int round = 0; round < 5; ++round) {
    for (int p = 1; p <= 40; ++p) {
      const std::string line = std::to_string(round) + " " + std::to_string(p) + " 1";
      add({p, 1}, line);
      expected[static_cast<size_t>(p) - 1] += line + "\n";
      EXPECT_LE(open_descriptors(), before + 3);
    }
    files->flush();
    EXPECT_LE(open_descriptors(), before + 3);
  }
  files->close();
  EXPECT_EQ(open_descriptors(), before);
  for (int p = 1; p <= 40; ++p) {
    EXPECT_EQ(read_file(dir.path(aspect_file_name({p, 1}))), expected[static_cast<size_t>(p) - 1]);
  }
  EXPECT_TRUE(told.empty());
}

TEST_F(AspectFilesTest, ClosesCachedFilesWhenTheProcessRunsOutOfDescriptors) {
  reopen(1000);
  {
    const TightOpenFileLimit limit(4);
    ASSERT_TRUE(limit.set);
    for (int p = 1; p <= 30; ++p) {
      add({p, 1}, "x " + std::to_string(p) + " 1");
    }
    files->close();
  }
  EXPECT_TRUE(told.empty());
  for (int p = 1; p <= 30; ++p) {
    EXPECT_EQ(read_file(dir.path(aspect_file_name({p, 1}))), "x " + std::to_string(p) + " 1\n");
  }
}

// Adds rounds of one line for each of the ratios p:1, writing each round as one batch, and
// checks every file.
void write_rounds_over_many_files(AspectFilesTest& test, int ratios, int rounds) {
  std::vector<std::string> expected(static_cast<size_t>(ratios));
  for (int round = 0; round < rounds; ++round) {
    for (int p = 1; p <= ratios; ++p) {
      std::string line = std::to_string(round);
      line.append(" ").append(std::to_string(p)).append(" 1");
      test.add({p, 1}, line);
      expected[static_cast<size_t>(p) - 1] += line + "\n";
    }
    test.files->flush();
  }
  test.files->close();
  for (int p = 1; p <= ratios; ++p) {
    ASSERT_EQ(read_file(test.dir.path(aspect_file_name({p, 1}))),
              expected[static_cast<size_t>(p) - 1])
        << p << ":1";
  }
}

TEST_F(AspectFilesTest, WritesManyFilesExactlyInOneToThreeShards) {
  for (const size_t shards : {size_t{1}, size_t{2}, size_t{3}}) {
    TempDir fresh;
    ::close(directory_fd);
    directory_fd = ::open(fresh.root.c_str(), O_RDONLY | O_DIRECTORY);
    dir.root.swap(fresh.root);
    reopen(16, shards);
    write_rounds_over_many_files(*this, 1500, 3);
    dir.root.swap(fresh.root);
    EXPECT_TRUE(told.empty()) << shards << " shards";
  }
}

TEST_F(AspectFilesTest, ShardsShareFewDescriptorsWithoutLosingALine) {
  // A shard may find every descriptor held by the others: it writes once they are done.
  reopen(1000);
  {
    const TightOpenFileLimit limit(3);
    ASSERT_TRUE(limit.set);
    write_rounds_over_many_files(*this, 600, 4);
  }
  EXPECT_TRUE(told.empty());
}

}  // namespace

namespace {

TEST_F(AspectFilesTest, CutsBackEveryLineWrittenFromTextNotVerified) {
  reopen(16, 2, false);
  write_file(dir.path("1_1-psr.txt"), "1 1 1 from an earlier run\n");
  begin_chunk(0, 0);
  write_lines({1, 1}, {"1 2 2 unverified"});
  write_lines({2, 1}, {"2 2 1 unverified"});
  begin_chunk(100, 0);
  write_lines({1, 1}, {"1 3 3 unverified"});
  add({3, 1}, "3 3 1 never written");
  files->drop_unverified_lines();
  files->cut_back_unverified(ResumePlace{TablePlace{kNoPlace, 0}, std::nullopt});
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 1 1 from an earlier run\n");
  EXPECT_EQ(read_file(dir.path("2_1-psr.txt")), "");
  EXPECT_FALSE(file_exists(dir.path("3_1-psr.txt")));
  EXPECT_EQ(told, (std::vector<Told>{{FileEvent::Kind::kCutBack, "1_1-psr.txt", 0, 2},
                                     {FileEvent::Kind::kCutBack, "2_1-psr.txt", 0, 1}}));
}

TEST_F(AspectFilesTest, KeepsLinesOnceTheirTextIsVerified) {
  reopen(16, 2, false);
  begin_chunk(0, 0);
  write_lines({1, 1}, {"1 2 2 verified later"});
  begin_chunk(100, 120);  // the first chunk is verified by now, and this one up to 120
  write_lines({1, 1}, {"1 3 3 verified", "1 4 4 not verified"});
  files->cut_back_unverified(ResumePlace{TablePlace{kNoPlace, 0}, std::nullopt});
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 2 2 verified later\n1 3 3 verified\n");
  EXPECT_EQ(told, (std::vector<Told>{{FileEvent::Kind::kCutBack, "1_1-psr.txt", 0, 1}}));
}

TEST_F(AspectFilesTest, CutsBackExactlyWhereTheVerifiedTextEndsWhateverTheBatches) {
  // Two chunks of 20 lines of 17 bytes each, the second beginning at 340: the verified text ends
  // where the second is told to begin, nowhere yet, or inside the second. Whether the batches
  // are written before, at or after the line where it ends, every line before it stays and none
  // after it does.
  constexpr uint64_t kSecondChunk = uint64_t{20} * 17;
  for (const size_t batch_bytes : {size_t{20}, size_t{40}, size_t{64}, size_t{100}, size_t{1000}}) {
    for (const uint64_t verified_end :
         {uint64_t{0}, kSecondChunk, kSecondChunk + 10, kSecondChunk + 17, kSecondChunk + 18,
          uint64_t{500}, 2 * kSecondChunk, uint64_t{1000}}) {
      TempDir fresh;
      ::close(directory_fd);
      directory_fd = ::open(fresh.root.c_str(), O_RDONLY | O_DIRECTORY);
      AspectFilesOptions options;
      options.directory_fd = directory_fd;
      options.batch_bytes = options.most_batch_bytes = batch_bytes;
      files = std::make_unique<AspectFiles>(options, pool, collector());
      told.clear();
      std::string kept_1;
      std::string kept_2;
      uint64_t lines_kept = 0;
      uint64_t chunk_start = 0;
      begin_chunk(chunk_start, 0);
      for (int line = 0; line < 40; ++line) {
        if (line == 20) {
          chunk_start = kSecondChunk;
          begin_chunk(chunk_start, verified_end);
        }
        const std::string text = "10 " + std::to_string(1000 + line) + " 1000 (x)";
        const bool first_ratio = line % 3 != 0;
        const uint64_t end = chunk_start + chunk_offset + text.size() + 1;
        add(first_ratio ? AspectRatio{1, 1} : AspectRatio{2, 1}, text);
        if (end <= verified_end) {
          (first_ratio ? kept_1 : kept_2) += text + "\n";
          ++lines_kept;
        }
      }
      files->drop_unverified_lines();
      files->cut_back_unverified(ResumePlace{TablePlace{kNoPlace, 0}, std::nullopt});
      const std::string context =
          "batch " + std::to_string(batch_bytes) + ", verified to " + std::to_string(verified_end);
      for (const auto& [name, kept] : {std::pair{"1_1-psr.txt", kept_1}, {"2_1-psr.txt", kept_2}}) {
        EXPECT_EQ(file_exists(fresh.path(name)) ? read_file(fresh.path(name)) : "", kept)
            << context << ", " << name;
      }
      // Dropped before they were written, or cut back after: the summary counts neither.
      EXPECT_EQ(files->lines_kept(40), lines_kept) << context;
      for (const Told& event : told) {
        EXPECT_EQ(event.kind, FileEvent::Kind::kCutBack) << context << ": " << event;
      }
      files.reset();
    }
  }
}

TEST_F(AspectFilesTest, CutsBackALastLineWhoseChunkTheVerifiedEndDidNotEnter) {
  // Text verified as it comes, each chunk to its last line, then a chunk of one line that is
  // not verified (a table's last line without its line feed): a run that ends early cuts it
  // back, whether its chunk came in the batch of the lines before or in one of its own.
  for (const bool batch_between : {false, true}) {
    reopen(64, 2, false);
    told.clear();
    const std::string first = "10 10 10 (a)";  // 13 bytes with its line feed
    begin_chunk(0, 13);
    add(AspectRatio{1, 1}, first);
    if (batch_between) {
      files->flush();
    }
    begin_chunk(13, 13);
    add(AspectRatio{1, 1}, "10 20 20 (b");
    files->flush();
    files->cut_back_unverified(ResumePlace{TablePlace{13, 2}, std::nullopt});
    EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), first + "\n") << batch_between;
    EXPECT_EQ(files->resume_place()->place, (TablePlace{13, 2})) << batch_between;
    files.reset();
    ::unlink(dir.path("1_1-psr.txt").c_str());
  }
}

TEST_F(AspectFilesTest, LeavesUnverifiedLinesThatAnotherRunWroteAfter) {
  reopen(16, 2, false);
  begin_chunk(0, 0);
  write_lines({1, 1}, {"1 2 2 unverified"});
  {
    std::ofstream other(dir.path("1_1-psr.txt"), std::ios::app);
    other << "1 9 9 another run's line\n";
  }
  write_lines({2, 1}, {"2 2 1 unverified"});
  files->cut_back_unverified(ResumePlace{TablePlace{kNoPlace, 0}, std::nullopt});
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 2 2 unverified\n1 9 9 another run's line\n");
  EXPECT_EQ(read_file(dir.path("2_1-psr.txt")), "");
  EXPECT_EQ(told, (std::vector<Told>{{FileEvent::Kind::kCutBackBlocked, "1_1-psr.txt", 0, 1},
                                     {FileEvent::Kind::kCutBack, "2_1-psr.txt", 0, 1}}));
}

TEST_F(AspectFilesTest, CutsBackFromTheFileWrittenEvenWhenItWasMovedOrReplaced) {
  reopen(16, 2, false);
  begin_chunk(0, 0);
  write_lines({1, 1}, {"1 2 2 unverified"});
  write_lines({2, 1}, {"2 2 1 unverified"});
  ASSERT_EQ(::rename(dir.path("1_1-psr.txt").c_str(), dir.path("moved.txt").c_str()), 0);
  ASSERT_EQ(::unlink(dir.path("2_1-psr.txt").c_str()), 0);
  write_lines({1, 1}, {"1 3 3 unverified, into a file made anew"});
  write_lines({2, 1}, {"2 3 1 unverified, into a file made anew"});
  {
    std::ofstream other(dir.path("moved.txt"), std::ios::app);
    other << "1 9 9 another line\n";
  }
  files->cut_back_unverified(ResumePlace{TablePlace{kNoPlace, 0}, std::nullopt});
  EXPECT_EQ(read_file(dir.path("moved.txt")), "1 2 2 unverified\n1 9 9 another line\n");
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "");
  EXPECT_EQ(read_file(dir.path("2_1-psr.txt")), "");
  // The file removed took its lines with it; the one moved is named by the name it has.
  const std::vector<Told> expected = {{FileEvent::Kind::kCutBack, "1_1-psr.txt", 0, 1},
                                      {FileEvent::Kind::kCutBack, "2_1-psr.txt", 0, 1},
                                      {FileEvent::Kind::kCutBackBlocked, "moved.txt", 0, 1}};
  std::sort(told.begin(), told.end(), [](const Told& a, const Told& b) { return a.name < b.name; });
  EXPECT_EQ(told, expected);
}

TEST_F(AspectFilesTest, WritesVerifiedLinesAfterAReadError) {
  reopen(16, 2, false);
  begin_chunk(0, 100);
  add({1, 1}, "1 2 2 verified");
  begin_chunk(100, 100);
  add({1, 1}, "1 3 3 not verified");
  files->drop_unverified_lines();
  files->cut_back_unverified(ResumePlace{TablePlace{kNoPlace, 0}, std::nullopt});
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 2 2 verified\n");
  EXPECT_TRUE(told.empty()) << "the lines not verified were never written";
}

}  // namespace

namespace {

TEST_F(AspectFilesTest, WritesALongLineInPiecesAfterTheLinesBeforeIt) {
  write_file(dir.path("1_1-psr.txt"), "from an earlier run\n");
  add({1, 1}, "1 2 2 before");
  files->begin_long_line({1, 1}, 7, 0);
  files->continue_long_line("1 3 3 ");
  files->continue_long_line(std::string(100000, 'x'));
  files->continue_long_line("\n");
  files->end_long_line(true, 10);
  add({1, 1}, "1 4 4 after");
  files->close();
  EXPECT_TRUE(read_file(dir.path("1_1-psr.txt")) == "from an earlier run\n1 2 2 before\n1 3 3 " +
                                                        std::string(100000, 'x') +
                                                        "\n1 4 4 after\n");
  EXPECT_TRUE(told.empty());
}

TEST_F(AspectFilesTest, CutsBackALongLineThatCannotBeFinished) {
  write_file(dir.path("1_1-psr.txt"), "from an earlier run\n");
  files->begin_long_line({1, 1}, 7, 0);
  files->continue_long_line("1 3 3 the start of a line whose table stopped");
  files->end_long_line(false);
  files->close();
  EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "from an earlier run\n");
  EXPECT_TRUE(told.empty());
}

TEST_F(AspectFilesTest, ReportsALongLineThatCannotBeWritten) {
  ASSERT_EQ(::symlink("/dev/full", dir.path("2_1-psr.txt").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.path("3_1-psr.txt").c_str(), 0755), 0);
  for (const int p : {2, 3}) {
    files->begin_long_line({p, 1}, 7, 0);
    files->continue_long_line("2 2 1 a long line\n");
    files->end_long_line(true, 10);
  }
  EXPECT_EQ(told, (std::vector<Told>{{FileEvent::Kind::kCannotWrite, "2_1-psr.txt", ENOSPC, 1},
                                     {FileEvent::Kind::kCannotOpen, "3_1-psr.txt", EISDIR, 1}}));
}

}  // namespace
