#include "run/filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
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
#include "write/aspect_files.h"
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

}  // namespace
