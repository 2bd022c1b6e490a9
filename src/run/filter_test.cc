#include "run/filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/work_pool.h"
#include "random_table.h"
#include "read/table_reader.h"
#include "read/table_source.h"
#include "reference_reading.h"
#include "test_support.h"
#include "unit_tables.h"
#include "write/aspect_files.h"
#include "write/census.h"
#include "write/file_events.h"

namespace {

// The aspect files in the directory, by name, with their contents.
std::map<std::string, std::string> aspect_files_in(const TempDir& dir) {
  std::map<std::string, std::string> written;
  for (const std::string& name : list_directory(dir.root)) {
    if (name != "t.bkp") {
      written[name] = read_file(dir.path(name));
    }
  }
  return written;
}

// Runs the filter over the table in a fresh directory, with batches of batch_bytes, and returns
// the files it wrote as they stand when it returns; closing the files must add nothing.
std::map<std::string, std::string> filter_into_files(const std::string& table, int64_t limit,
                                                     size_t chunk_size, size_t chunks_in_flight,
                                                     size_t batch_bytes, ReadStatus* status) {
  TempDir dir;
  write_file(dir.path("t.bkp"), table);
  const int fd = ::open(dir.path("t.bkp").c_str(), O_RDONLY);
  const int directory_fd = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY);
  struct stat info {};
  ::fstat(fd, &info);
  std::map<std::string, std::string> written;
  {
    AspectFilesOptions options;
    options.directory_fd = directory_fd;
    options.batch_bytes = batch_bytes;
    WorkPool pool(1);
    AspectFiles files(options, pool, [](std::span<const FileEvent> events) {
      ADD_FAILURE() << events.size() << " lines could not be written";
    });
    TableSource source(fd, info);
    const AspectTest test = make_aspect_test(limit);
    TableReader reader(source, test, chunk_size);
    *status = filter_table(reader, test, files, pool, nullptr, chunks_in_flight);
    written = aspect_files_in(dir);
  }
  EXPECT_TRUE(aspect_files_in(dir) == written) << "closing the files wrote more";
  ::close(fd);
  ::close(directory_fd);
  return written;
}

TEST(FilterTable, MatchesTheReferenceReadingWhateverTheBlocksHandedOver) {
  std::mt19937 random(99);
  const std::string table = random_table(5000, random);
  for (const int64_t limit : {int64_t{13}, int64_t{1000}}) {
    const std::map<std::string, std::string> expected = reference_aspect_files(table, limit);
    ASSERT_GE(expected.size(), 10u);
    for (const size_t chunk_size :
         {size_t{1}, size_t{7}, size_t{100}, size_t{4096}, size_t{1} << 20}) {
      for (const size_t in_flight : {size_t{0}, size_t{1}, size_t{3}}) {
        ReadStatus status = ReadStatus::kMore;
        const std::map<std::string, std::string> written =
            filter_into_files(table, limit, chunk_size, in_flight, 4096, &status);
        EXPECT_EQ(status, ReadStatus::kEnd);
        EXPECT_TRUE(written == expected)
            << "x = " << limit << ", chunks of " << chunk_size << ", " << in_flight << " in flight";
      }
    }
  }
}

TEST(FilterTable, HasWrittenEverySelectedLineWhenItReturns) {
  std::mt19937 random(3);
  const std::string table = random_table(2000, random);
  ReadStatus status = ReadStatus::kMore;
  // One batch, far larger than the table's selected lines: only the end of the run writes it.
  const std::map<std::string, std::string> written =
      filter_into_files(table, 13, size_t{256} << 10, kChunksInFlight, size_t{2} << 20, &status);
  EXPECT_EQ(status, ReadStatus::kEnd);
  EXPECT_TRUE(written == reference_aspect_files(table, 13));
}

TEST(FilterTable, KeepsALastLineWithoutItsLineFeedOnlyIfTheRunGoesOnPastTheTable) {
  // Such a line may be torn by the interrupt that killed the pipe's writer: written at the
  // table's end, it is cut back by a run that then ends early, which goes on from its start.
  for (const size_t chunk_size : {size_t{7}, size_t{1} << 20}) {
    TempDir dir;
    write_file(dir.path("t.bkp"), "1 5 5\n2 10 10 (torn");
    const int fd = ::open(dir.path("t.bkp").c_str(), O_RDONLY);
    const int directory_fd = ::open(dir.root.c_str(), O_RDONLY | O_DIRECTORY);
    struct stat info {};
    ::fstat(fd, &info);
    AspectFilesOptions options;
    options.directory_fd = directory_fd;
    WorkPool pool(1);
    AspectFiles files(options, pool, nullptr);
    TableSource source(fd, info);
    const AspectTest test = make_aspect_test(13);
    TableReader reader(source, test, chunk_size);
    FilterCounts counts;
    EXPECT_EQ(filter_table(reader, test, files, pool,
                           [&](const FilterCounts& so_far) { counts = so_far; }),
              ReadStatus::kEnd);
    EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 5 5\n2 10 10 (torn\n");
    ASSERT_EQ(counts.unended_line_start, 6u) << chunk_size;
    EXPECT_EQ(counts.lines_read, 2u);
    files.cut_back_unverified(ResumePlace{TablePlace{6, 2}, std::nullopt});
    EXPECT_EQ(read_file(dir.path("1_1-psr.txt")), "1 5 5\n") << chunk_size;
    EXPECT_EQ(files.resume_place()->place, (TablePlace{6, 2})) << chunk_size;
    ::close(fd);
    ::close(directory_fd);
  }
}

TEST(FilterTable, KeepsTableOrderWhenLongLinesAreQueuedWhereTheyLie) {
  // Lines too long to be copied as they are selected go their own way to the batch; the lines
  // around them must still reach each file in table order.
  std::mt19937 random(5);
  std::string table;
  for (int i = 0; i < 40; ++i) {
    table += random_table(50, random);
    if (i % 3 == 0) {
      table +=
          "9 26 24 (" + std::string(70000 + static_cast<size_t>(i), '7') + ")\n";  // 13:12, long
    }
  }
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  ASSERT_TRUE(expected.count("13_12-psr.txt"));
  for (const size_t chunk_size : {size_t{4096}, size_t{1} << 18}) {
    ReadStatus status = ReadStatus::kMore;
    const std::map<std::string, std::string> written =
        filter_into_files(table, 13, chunk_size, 3, 4096, &status);
    EXPECT_EQ(status, ReadStatus::kEnd);
    EXPECT_TRUE(written == expected) << "chunks of " << chunk_size;
  }
}

// A table compressed in pieces, one after another, as `cat` joins them: where each piece's text
// and bytes end, and each line's text.
struct PiecedTable {
  std::string bytes;
  std::vector<uint64_t> text_ends;
  std::vector<uint64_t> input_ends;
  std::vector<uint64_t> line_ends;
};

// Lines of different lengths and ratios, in `pieces` pieces each compressed by `command` (or
// left as they are, when it is empty); nothing when the tool is missing.
std::optional<PiecedTable> pieced_table(const std::vector<std::string>& command, size_t pieces) {
  PiecedTable table;
  uint64_t text_size = 0;
  for (size_t piece = 0; piece < pieces; ++piece) {
    std::string text;
    for (size_t n = 0; n < 6000; ++n) {
      text += std::to_string(n % 30 + 1) + " " + std::to_string(n % 17 + 3) + " " +
              std::to_string(n % 11 + 2) + " (" + std::string(n % 40, 'x') +
              std::to_string(n * piece) + ")\n";
      table.line_ends.push_back(text_size + text.size());
    }
    text_size += text.size();
    std::optional<std::string> bytes = command.empty() ? text : run_tool(command, text);
    if (!bytes) {
      return std::nullopt;
    }
    table.bytes += *bytes;
    table.text_ends.push_back(text_size);
    table.input_ends.push_back(table.bytes.size());
  }
  return table;
}

// The table's units made its xz blocks, as `xz --list` tells them: each ends where the next
// begins, the last at the table's end; false when xz cannot tell.
bool take_xz_blocks(PiecedTable& table) {
  const std::optional<std::vector<XzBlock>> blocks = xz_blocks(table.bytes);
  if (!blocks) {
    return false;
  }
  table.text_ends.clear();
  table.input_ends.clear();
  for (const XzBlock& block : *blocks) {
    if (!table.input_ends.empty()) {
      table.input_ends.back() = block.start;
    }
    table.text_ends.push_back(block.text_end);
    table.input_ends.push_back(table.bytes.size());
  }
  return table.text_ends.size() > 10;
}

TEST(FilterTable, TellsTheBytesWhoseTextItWasHandedNeverMore) {
  struct Format {
    std::string name;
    std::vector<std::string> command;
    // How many units the count may lag behind the one its text is in: xz's blocks are not units
    // of its decoder, which tells how far it came only after a read.
    size_t leeway = 0;
  };
  const std::vector<Format> formats = {
      {"plain", {}},
      {"zstd frames", {"zstd", "-q", "-c"}},
      {"bzip2 streams", {"bzip2", "-1", "-c"}},
      {"lz4 frames", {"lz4", "-q", "-c"}},
      {"gzip members", {"gzip", "-c"}},
      {"xz streams", {"xz", "-c"}},
      {"xz blocks", {"xz", "-T2", "--block-size=65536", "-c"}, 1},
      {"xz blocks without their sizes", {"xz", "-T1", "--block-size=65536", "-c"}, 1},
  };
  for (const Format& format : formats) {
    std::optional<PiecedTable> table = pieced_table(format.command, 7);
    if (table && format.leeway > 0 && !take_xz_blocks(*table)) {
      table.reset();
    }
    if (!table) {
      ADD_FAILURE() << format.command[0] << " is missing";
      continue;
    }
    // On one core the decoder decodes as it goes; on two, a decoder that cuts units reads the
    // whole of this table long before its text is handed on.
    for (const size_t cores : {size_t{1}, size_t{2}}) {
      const std::string what = format.name + " on " + std::to_string(cores) + " cores";
      OpenTable file(table->bytes);
      WorkPool pool(2);
      Census census;
      TableSource source(file.fd, file.info, &pool, cores);
      const AspectTest test = make_aspect_test(13);
      TableReader reader(source, test, 4096);
      std::vector<FilterCounts> told;
      const ReadStatus status = filter_table(
          reader, test, census, pool, [&](const FilterCounts& counts) { told.push_back(counts); });
      ASSERT_EQ(status, ReadStatus::kEnd) << what;
      ASSERT_GT(told.size(), 20u) << what;
      uint64_t last = 0;
      for (const FilterCounts& counts : told) {
        // The text handed on, and the piece its last byte is in.
        const uint64_t text = counts.lines_read == 0 ? 0 : table->line_ends[counts.lines_read - 1];
        const size_t piece = static_cast<size_t>(
            std::lower_bound(table->text_ends.begin(), table->text_ends.end(), text) -
            table->text_ends.begin());
        const size_t before = piece - std::min(piece, format.leeway);
        const uint64_t piece_start = before == 0 ? 0 : table->input_ends[before - 1];
        EXPECT_LE(counts.bytes_handed_on, table->input_ends[piece]) << what << " at " << text;
        // It keeps up: the pieces before are counted (but for the few bytes that end a stream).
        EXPECT_GE(counts.bytes_handed_on + 64, piece_start) << what << " at " << text;
        if (format.command.empty()) {
          EXPECT_EQ(counts.bytes_handed_on, text) << what;
        }
        EXPECT_GE(counts.bytes_handed_on, last) << what;
        last = counts.bytes_handed_on;
        EXPECT_EQ(counts.waiting_since_ms, -1) << what << ": a regular file never keeps it waiting";
      }
      EXPECT_EQ(told.back().bytes_handed_on, table->bytes.size()) << what;
      EXPECT_EQ(told.back().bytes_read, table->bytes.size()) << what;
    }
  }
}

}  // namespace
