// The table source on its own: what it hands out and verifies member by member, a file cut
// while it is read, and a pipe that pauses.

#include "read/table_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "read/table_reader.h"
#include "table/aspect_ratio.h"
#include "test_support.h"

namespace {

// Some lines of text, different for each seed.
std::string lines(int count, int seed) {
  std::string text;
  for (int n = 0; n < count; ++n) {
    text += std::to_string(seed) + " " + std::to_string(n * 7 + 1) + " " +
            std::to_string(n % 13 + 1) + " (" + std::to_string(n * seed) + ")\n";
  }
  return text;
}

// The bytes compressed by a command-line tool; empty when the tool is missing.
std::string compress_with(const std::vector<std::string>& command, const std::string& bytes) {
  RunOptions options;
  options.input = bytes;
  const RunResult result = run_process(command, options);
  return result.exit_status == 0 ? result.out : std::string();
}

// Bytes decoded and verified after each read.
struct Count {
  uint64_t decoded;
  uint64_t verified;
};

TEST(TableSource, VerifiesEachMemberOrFrameAtItsEnd) {
  const std::string first = lines(3000, 1);
  const std::string second = lines(2000, 2);
  struct Tool {
    std::vector<std::string> command;
    size_t checksum_from_end;  // a byte of the last unit's check, counted from the end
  };
  const std::vector<Tool> tools = {
      {{"gzip", "-c"}, 8}, {{"bzip2", "-c"}, 2}, {{"xz", "-c"}, 12},
      {{"zstd", "-c"}, 1}, {{"lz4", "-c"}, 1},   {{"lzma", "-c"}, 0},
  };
  for (const Tool& tool : tools) {
    const std::string head = compress_with(tool.command, first);
    const std::string tail = compress_with(tool.command, second);
    if (head.empty() || tail.empty()) {
      ADD_FAILURE() << tool.command[0] << " is missing";
      continue;
    }
    std::string damaged = tail;
    if (tool.checksum_from_end > 0) {
      damaged[damaged.size() - tool.checksum_from_end] ^= 0x01;
    }
    // .lzma has a single unit and no check: it counts at its clean end.
    const bool one_unit = tool.command[0] == "lzma";
    for (const bool damage : {false, true}) {
      if (damage && one_unit) {
        continue;
      }
      const std::string what = tool.command[0] + (damage ? ", damaged second unit" : "");
      OpenTable table(one_unit ? head : head + (damage ? damaged : tail));
      TableSource source(table.fd, table.info);
      std::vector<char> buffer(1000);
      std::string text;
      std::vector<Count> counts;
      size_t got = 0;
      ReadStatus status = ReadStatus::kMore;
      while ((status = source.read(buffer.data(), buffer.size(), &got)) == ReadStatus::kMore) {
        text.append(buffer.data(), got);
        counts.push_back({source.bytes_decoded(), source.bytes_verified()});
      }
      EXPECT_EQ(source.bytes_decoded(), text.size()) << what;
      const uint64_t first_end = first.size();
      const uint64_t whole = one_unit ? first_end : first_end + second.size();
      bool first_verified = false;
      for (const Count& count : counts) {
        EXPECT_LE(count.verified, count.decoded) << what;
        EXPECT_TRUE(count.verified == 0 || count.verified == first_end || count.verified == whole)
            << what << ": " << count.verified;
        EXPECT_TRUE(count.decoded >= first_end || count.verified == 0) << what;
        first_verified = first_verified || count.verified == first_end;
      }
      if (damage) {
        EXPECT_EQ(status, ReadStatus::kError) << what;
        EXPECT_TRUE(first_verified) << what;
        EXPECT_EQ(source.bytes_verified(), first_end) << what;
      } else {
        EXPECT_EQ(status, ReadStatus::kEnd) << what;
        EXPECT_TRUE(text == (one_unit ? first : first + second)) << what;
        EXPECT_TRUE(first_verified || one_unit) << what;
        EXPECT_EQ(source.bytes_verified(), whole) << what;
      }
    }
  }
}

TEST(TableSource, PlainTextIsVerifiedAsItIsRead) {
  OpenTable table(lines(500, 3));
  TableSource source(table.fd, table.info);
  char buffer[777];
  size_t got = 0;
  ReadStatus status = ReadStatus::kMore;
  // A regular file is never idle, however short the wait bound.
  while ((status = source.read(buffer, sizeof buffer, &got, 0)) == ReadStatus::kMore) {
    EXPECT_EQ(source.bytes_verified(), source.bytes_decoded());
  }
  EXPECT_EQ(status, ReadStatus::kEnd);
  EXPECT_EQ(source.bytes_decoded(), table.info.st_size);
  EXPECT_EQ(source.bytes_verified(), table.info.st_size);
}

TEST(TableSource, AFileCutWhileItIsReadIsAReadError) {
  const std::string plain = lines(150000, 4);  // over 256 KiB compressed
  const std::string compressed = compress_with({"gzip", "-c"}, plain);
  ASSERT_FALSE(compressed.empty());
  for (const std::string& bytes : {plain, compressed}) {
    OpenTable table(bytes);
    TableSource source(table.fd, table.info);
    const AspectTest test = make_aspect_test(13);
    TableReader reader(source, test, 4096);
    TableChunk chunk;
    ASSERT_EQ(reader.fill(chunk), ReadStatus::kMore);
    const uint64_t cut_at = source.bytes_read() + 1001;  // somewhere inside a line
    ASSERT_EQ(::truncate(table.dir.path("t").c_str(), static_cast<off_t>(cut_at)), 0);
    ReadStatus status = ReadStatus::kMore;
    while (status == ReadStatus::kMore) {
      status = reader.fill(chunk);
      EXPECT_TRUE(chunk.size == 0 || chunk.data[chunk.size - 1] == '\n');
    }
    EXPECT_EQ(status, ReadStatus::kError);
    EXPECT_EQ(reader.error().kind, ReadError::Kind::kShrank) << reader.error().detail;
    EXPECT_EQ(reader.error().bytes, cut_at);
    EXPECT_EQ(reader.error().expected_bytes, bytes.size());
  }
}

TEST(TableSource, AFileOfTheKernelIsReadToItsEndWhateverItsSizeSays) {
  // sysfs gives its files a size of a page whatever they hold.
  const char* const name = "/sys/kernel/uevent_seqnum";
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    GTEST_SKIP() << "no " << name;
  }
  char buffer[8192];
  size_t got = 0;
  std::string text;
  TableSource source(fd, info);
  ReadStatus status = ReadStatus::kMore;
  while ((status = source.read(buffer, sizeof buffer, &got)) == ReadStatus::kMore) {
    text.append(buffer, got);
  }
  ::close(fd);
  EXPECT_EQ(status, ReadStatus::kEnd) << source.error().bytes << " of " << info.st_size;
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
}

// A pipe the test writes into, read by a source.
struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fstat(ends[0], &info);
  }
  ~Pipe() {
    ::close(ends[0]);
    close_writer();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  void write(const std::string& bytes) const {
    ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_writer() {
    if (ends[1] >= 0) {
      ::close(ends[1]);
      ends[1] = -1;
    }
  }

  int ends[2] = {-1, -1};
  struct stat info {};
};

// A read of the source with a wait bound, and how long it took.
struct TimedRead {
  ReadStatus status;
  std::string bytes;
  std::chrono::milliseconds took;
};

TimedRead timed_read(TableSource& source, int wait_ms) {
  const auto start = std::chrono::steady_clock::now();
  char buffer[4096];
  size_t got = 0;
  const ReadStatus status = source.read(buffer, sizeof buffer, &got, wait_ms);
  return {status, std::string(buffer, got),
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start)};
}

TEST(TableSource, APipeThatPausesIsIdleAfterTheWaitBound) {
  Pipe pipe;
  TableSource source(pipe.ends[0], pipe.info);
  // A first line is known to be text at once: it is not held back for more bytes.
  pipe.write("1 5 5 a\n");
  TimedRead read = timed_read(source, 5000);
  EXPECT_EQ(read.status, ReadStatus::kMore);
  EXPECT_EQ(read.bytes, "1 5 5 a\n");
  EXPECT_LT(read.took.count(), 2500);
  read = timed_read(source, 50);
  EXPECT_EQ(read.status, ReadStatus::kIdle);
  EXPECT_EQ(read.bytes, "");
  EXPECT_GE(read.took.count(), 40);
  pipe.write("2 10 5 b\n");
  EXPECT_EQ(timed_read(source, 5000).bytes, "2 10 5 b\n");
  pipe.close_writer();
  EXPECT_EQ(timed_read(source, 5000).status, ReadStatus::kEnd);
}

// Waits until the source tells that a read waits on its table; its answer then, -1 if it never
// did within two seconds.
int64_t told_waiting_since(const TableSource& source) {
  for (int tries = 0; tries < 200 && source.waiting_since_ms() < 0; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return source.waiting_since_ms();
}

TEST(TableSource, TellsItWaitsOnlyWhileAReadWaitsOnASilentPipeFromWhenItFellSilent) {
  Pipe pipe;
  TableSource source(pipe.ends[0], pipe.info);
  EXPECT_EQ(source.waiting_since_ms(), -1);
  pipe.write("1 5 5 a\n");
  EXPECT_EQ(timed_read(source, 5000).bytes, "1 5 5 a\n");
  EXPECT_EQ(source.waiting_since_ms(), -1) << "no read waits between reads";
  // A bounded wait gives up; the next, for as long as it takes, goes on with the same silence.
  const int64_t fell_silent = monotonic_ms();
  EXPECT_EQ(timed_read(source, 100).status, ReadStatus::kIdle);
  EXPECT_EQ(source.waiting_since_ms(), -1);
  TimedRead read{ReadStatus::kMore, {}, {}};
  std::thread reading([&] { read = timed_read(source, 5000); });
  const int64_t since = told_waiting_since(source);
  EXPECT_GE(since, fell_silent);
  EXPECT_LT(since, fell_silent + 90) << "counted from the wait that gave up, not the one now";
  pipe.write("2 10 5 b\n");
  reading.join();
  EXPECT_EQ(read.bytes, "2 10 5 b\n");
  EXPECT_EQ(source.waiting_since_ms(), -1);
  pipe.close_writer();
  EXPECT_EQ(timed_read(source, 5000).status, ReadStatus::kEnd);
  EXPECT_EQ(source.waiting_since_ms(), -1);
}

TEST(TableSource, IdleKeepsTheDecoderAndTheUndecidedFormat) {
  const std::string line = "3 9 3 (compressed)\n";
  const std::string compressed = compress_with({"gzip", "-c"}, line);
  ASSERT_FALSE(compressed.empty());
  {
    Pipe pipe;
    TableSource source(pipe.ends[0], pipe.info);
    pipe.write(compressed.substr(0, 6));  // inside the header
    EXPECT_EQ(timed_read(source, 50).status, ReadStatus::kIdle);
    pipe.write(compressed.substr(6));
    EXPECT_EQ(timed_read(source, 5000).bytes, line);
    pipe.close_writer();
    EXPECT_EQ(timed_read(source, 5000).status, ReadStatus::kEnd);
    EXPECT_EQ(source.bytes_verified(), line.size());
  }
  {
    // "BZh" may start a bzip2 stream: more bytes are waited for, within the bound.
    Pipe pipe;
    TableSource source(pipe.ends[0], pipe.info);
    pipe.write("BZh");
    EXPECT_EQ(timed_read(source, 50).status, ReadStatus::kIdle);
    pipe.close_writer();
    EXPECT_EQ(timed_read(source, 5000).bytes, "BZh");
  }
}

}  // namespace
