#include "read/table_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/work_pool.h"
#include "reference_reading.h"
#include "table/aspect_ratio.h"
#include "table/line_fields.h"
#include "table/text_check.h"
#include "test_support.h"
#include "unit_tables.h"

namespace {

// What a reader hands out, line by line: whole lines as they are, long selected lines put
// together from their pieces.
struct ReadLines {
  std::vector<std::string> lines;
  std::vector<AspectRatio> long_line_ratios;  // of the lines that came in pieces
  uint64_t passed_over = 0;
  ReadStatus status = ReadStatus::kMore;
  size_t largest_capacity = 0;
};

ReadLines read_all(TableReader& reader) {
  ReadLines read;
  TableChunk chunk;
  std::string long_line;
  while (read.status == ReadStatus::kMore) {
    read.status = reader.fill(chunk);
    read.largest_capacity = std::max(read.largest_capacity, chunk.capacity);
    EXPECT_EQ(std::string(chunk.data + chunk.size, kScanPadding), std::string(kScanPadding, '\0'));
    if (chunk.kind == ChunkKind::kLines) {
      EXPECT_TRUE(long_line.empty()) << "lines in the middle of a long line";
      EXPECT_TRUE(chunk.size == 0 || chunk.data[chunk.size - 1] == '\n');
      for_each_chunk_line(chunk, [&](std::string_view line) { read.lines.emplace_back(line); });
      continue;
    }
    if (chunk.kind == ChunkKind::kLongLineStart) {
      EXPECT_TRUE(long_line.empty());
      read.long_line_ratios.push_back(chunk.long_line_ratio);
    }
    long_line.append(chunk.data, chunk.size);
    if (chunk.kind == ChunkKind::kLongLineEnd) {
      EXPECT_EQ(long_line.back(), '\n');
      long_line.pop_back();
      read.lines.push_back(long_line);
      long_line.clear();
    }
  }
  read.passed_over = reader.lines_passed_over();
  return read;
}

// Reads the bytes through a reader with the given chunk size, selecting whatever has a positive
// width and height.
ReadLines read_table(const std::string& bytes, size_t chunk_size,
                     size_t most_line_head = kMostLineHead) {
  OpenTable table(bytes);
  TableSource source(table.fd, table.info);
  const AspectTest test = make_aspect_test(INT64_MAX);
  TableReader reader(source, test, chunk_size, most_line_head);
  return read_all(reader);
}

TEST(TableReader, SplitsAtLineFeedsOnlyAcrossAnyBlockSize) {
  const std::string long_line(5000, 'x');
  const std::string selected = "1 2 3 " + long_line;
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\r\n b \t\n", {"a\r", " b \t"}},
      {std::string("1 2 3\0\x01\xff\n", 9), {std::string("1 2 3\0\x01\xff", 8)}},
      {"1\n" + long_line + "\n2\n" + long_line, {"1", long_line, "2", long_line}},
      {selected + "\n1 2 3\n" + selected, {selected, "1 2 3", selected}},
  };
  for (const size_t chunk :
       {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1} << 20}) {
    for (const Case& c : cases) {
      // A line that fills a chunk without ending is handed on in pieces when it is selected,
      // and skipped when it is not, once its third field has ended; until then it is held.
      std::vector<std::string> expected;
      for (const std::string& line : c.lines) {
        FieldScan fields;
        fields.take(line);
        if (line.size() < chunk || !fields.known() || reference_select_line(line, INT64_MAX)) {
          expected.push_back(line);
        }
      }
      const ReadLines read = read_table(c.bytes, chunk);
      EXPECT_EQ(read.status, ReadStatus::kEnd);
      EXPECT_TRUE(read.lines == expected)
          << "chunk " << chunk << ": " << read.lines.size() << " lines, not " << expected.size();
      EXPECT_EQ(read.passed_over, 0u);
    }
  }
}

TEST(TableReader, ALastLineWithoutItsLineFeedIsNotVerifiedBeforeTheTableEnds) {
  // It may be a line torn by the interrupt that killed the pipe's writer: the chunks tell where
  // it begins and the check before it, and no verified end passes its start.
  for (const size_t chunk_size : {size_t{3}, size_t{7}, size_t{1} << 20}) {
    for (const bool ended : {false, true}) {
      const std::string bytes = ended ? "1 2 3\n4 5 6\n" : "1 2 3\n4 5 6";
      OpenTable table(bytes);
      TableSource source(table.fd, table.info);
      const AspectTest test = make_aspect_test(INT64_MAX);
      TableReader reader(source, test, chunk_size);
      reader.keep_text_sum();
      TableChunk chunk;
      uint64_t unended_line_start = UINT64_MAX;
      uint64_t unended_line_check = 0;
      for (ReadStatus status = ReadStatus::kMore; status == ReadStatus::kMore;) {
        status = reader.fill(chunk);
        EXPECT_LE(chunk.verified_end, ended ? bytes.size() : 6) << chunk_size;
        if (chunk.unended_line_start != UINT64_MAX) {
          unended_line_start = chunk.unended_line_start;
          unended_line_check = chunk.unended_line_check;
          EXPECT_EQ(std::string(chunk.data, chunk.size).substr(chunk.size - 6), "4 5 6\n");
        }
      }
      EXPECT_EQ(unended_line_start, ended ? UINT64_MAX : 6) << chunk_size;
      if (!ended) {
        TextSum before;
        before.add("1 2 3\n");
        EXPECT_EQ(unended_line_check, before.check().sum) << chunk_size;
      }
    }
  }
}

TEST(TableReader, HoldsNoMoreThanABlockOfALongLine) {
  // Lines of 3 MiB, selected or not, through chunks of 4 KiB: the chunks never grow past what a
  // line's first three fields need.
  const std::string tail(size_t{3} << 20, '7');
  const std::string selected = "1 5 5 " + tail;
  const std::string unselected = "1 5 0 " + tail;
  const ReadLines read = read_table(unselected + "\n" + selected + "\n1 3 4\n" + selected, 4096);
  EXPECT_EQ(read.status, ReadStatus::kEnd);
  ASSERT_EQ(read.lines.size(), 3u);
  EXPECT_TRUE(read.lines[0] == selected);
  EXPECT_EQ(read.lines[1], "1 3 4");
  EXPECT_TRUE(read.lines[2] == selected) << "a last line without a line feed";
  EXPECT_EQ(read.long_line_ratios, (std::vector<AspectRatio>{{1, 1}, {1, 1}}));
  EXPECT_LE(read.largest_capacity, 4096u);
}

TEST(TableReader, PassesOverALineWhoseFieldsTakeMoreThanItMayHold) {
  // The first three fields of these lines take more than the 64 KiB a line may hold before its
  // width and height are known: they are skipped, and counted when they would be selected.
  const std::string wide(100000, '9');
  const std::string wide_blanks(100000, ' ');
  const std::string table = "1" + wide + " 5 5 selected, field 1 too long\n" +  //
                            "1" + wide_blanks + "5 5 selected, blanks too long\n" + "1 5 " + wide +
                            " not selected, too large\n" +  //
                            wide + "\n" +                   // one field
                            "2 6 6 short\n";
  const ReadLines read = read_table(table, 4096, 64 << 10);
  EXPECT_EQ(read.status, ReadStatus::kEnd);
  EXPECT_EQ(read.lines, std::vector<std::string>{"2 6 6 short"});
  EXPECT_EQ(read.passed_over, 2u);
  EXPECT_LE(read.largest_capacity, size_t{64} << 10);
}

TEST(TableReader, HandsOnWhatItHasWhenALivePipePauses) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  struct stat info {};
  ::fstat(ends[0], &info);
  TableSource source(ends[0], info);
  const AspectTest test = make_aspect_test(13);
  TableReader reader(source, test, 1 << 20);
  const std::string first = "1 5 5 first\n2 10 5 half a l";
  ASSERT_EQ(::write(ends[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  TableChunk chunk;
  // Far less than a chunk came, and the pipe is silent: the whole lines go on, marked.
  ASSERT_EQ(reader.fill(chunk), ReadStatus::kMore);
  EXPECT_EQ(std::string(chunk.data, chunk.size), "1 5 5 first\n");
  EXPECT_TRUE(chunk.table_paused);
  EXPECT_EQ(chunk.lines_end, 12u);
  const std::string rest = "ine\n";
  ASSERT_EQ(::write(ends[1], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(ends[1]);
  ASSERT_EQ(reader.fill(chunk), ReadStatus::kEnd);
  EXPECT_EQ(std::string(chunk.data, chunk.size), "2 10 5 half a line\n");
  EXPECT_FALSE(chunk.table_paused);
  EXPECT_EQ(chunk.lines_end, first.size() + rest.size());
  EXPECT_EQ(chunk.verified_end, chunk.lines_end);
  ::close(ends[0]);
}

TEST(TableReader, ReportsAReadErrorWithItsReason) {
  // Reading the start of a process's own memory map fails with EIO.
  const int fd = ::open("/proc/self/mem", O_RDONLY);
  if (fd < 0) {
    GTEST_SKIP() << "no /proc/self/mem";
  }
  struct stat info {};
  ::fstat(fd, &info);
  TableSource source(fd, info);
  const AspectTest test = make_aspect_test(13);
  TableReader reader(source, test);
  TableChunk chunk;
  EXPECT_EQ(reader.fill(chunk), ReadStatus::kError);
  EXPECT_EQ(reader.error().kind, ReadError::Kind::kSystem);
  EXPECT_EQ(reader.error().system_error, EIO);
  EXPECT_EQ(chunk.size, 0u);
  ::close(fd);
}

TEST(TableReader, CountsTheBytesOfTheTableFileCompressedOrNot) {
  // The progress line sets the bytes read against the size of the table's file.
  std::string table;
  for (int n = 0; n < 20000; ++n) {
    table += std::to_string(n) + " 130 120 (1)\n";
  }
  RunOptions gzip;
  gzip.input = table;
  const std::string compressed = run_process({"gzip", "-c"}, gzip).out;
  ASSERT_GT(compressed.size(), 2u);
  for (const std::string& bytes : {table, compressed}) {
    TempDir dir;
    write_file(dir.path("t"), bytes);
    const int fd = ::open(dir.path("t").c_str(), O_RDONLY);
    struct stat info {};
    ::fstat(fd, &info);
    TableSource source(fd, info);
    const AspectTest test = make_aspect_test(13);
    TableReader reader(source, test, 4096);
    TableChunk chunk;
    size_t lines = 0;
    while (reader.fill(chunk) == ReadStatus::kMore) {
      for_each_chunk_line(chunk, [&](std::string_view) { ++lines; });
    }
    for_each_chunk_line(chunk, [&](std::string_view) { ++lines; });
    ::close(fd);
    EXPECT_EQ(lines, 20000u);
    EXPECT_EQ(reader.bytes_read(), bytes.size());
  }
}

// The text cut into pieces of the given sizes, the last taking the rest: cuts that mostly fall
// inside a line.
std::vector<std::string> cut_text(const std::string& text, const std::vector<size_t>& sizes) {
  std::vector<std::string> pieces;
  size_t at = 0;
  for (const size_t size : sizes) {
    pieces.push_back(text.substr(at, size));
    at += size;
  }
  pieces.push_back(text.substr(at));
  return pieces;
}

// The bytes after the last line feed of a unit's text: the partial line it ends with.
size_t partial_line_at_end(const std::string& text) {
  return text.size() - (text.rfind('\n') + 1);
}

// What a reader handed on from a compressed table file decoded on the pool, every chunk checked
// against the table's text as it came.
struct ChunkedRead {
  std::string text;
  ReadStatus status = ReadStatus::kMore;
  ReadError error;
  uint64_t copied = 0;
};

ChunkedRead read_on_the_pool(const std::string& bytes, const std::string& whole) {
  OpenTable file(bytes);
  WorkPool pool(2);
  TableSource source(file.fd, file.info, &pool, 3);
  const AspectTest test = make_aspect_test(13);
  TableReader reader(source, test);
  ChunkedRead read;
  TableChunk chunk;
  uint64_t input_end = 0;
  TextSum sum;  // of read.text
  while (read.status == ReadStatus::kMore) {
    read.status = reader.fill(chunk);
    EXPECT_EQ(chunk.kind, ChunkKind::kLines);
    EXPECT_TRUE(chunk.size == 0 || chunk.data[chunk.size - 1] == '\n');
    EXPECT_EQ(chunk.text_start, read.text.size());
    EXPECT_EQ(chunk.lines_end, chunk.text_start + chunk.size);
    EXPECT_GE(chunk.verified_end, chunk.lines_end) << "text handed on before its check";
    EXPECT_TRUE(chunk.text_checked);
    EXPECT_EQ(chunk.text_sum.check(), sum.check());
    read.text.append(chunk.data, chunk.size);
    sum.add(std::string_view(chunk.data, chunk.size));
    EXPECT_EQ(chunk.text_check_end, sum.check().sum);
    EXPECT_GE(chunk.input_end, input_end);
    EXPECT_LE(chunk.input_end, bytes.size());
    input_end = chunk.input_end;
    // Every line is scanned as the selection scans it, padding and all.
    for_each_chunk_line(chunk, [](std::string_view line) { (void)scan_line_fields(line.data()); });
  }
  EXPECT_TRUE(whole.compare(0, read.text.size(), read.text) == 0) << "not the table's text";
  read.error = reader.error();
  read.copied = reader.text_copied();
  return read;
}

// Units of 2.5 MB, 300 kB, 40 kB, 1.1 MB and the rest of a text of 4 MB, and bgzip's of 50 kB,
// cut inside lines.
std::vector<UnitTable> tables_cut_inside_lines() {
  const std::string whole = table_text(220000, 5);
  return unit_tables_of(
      cut_text(whole, {2500037, 300011, 40005, 1100003}),
      cut_text(whole.substr(0, whole.find('\n', 400000) + 1), std::vector<size_t>(7, 50021)));
}

TEST(TableReader, HandsOnTheTextOfUnitsDecodedWholeWhereItLiesMovingOnlyTheLinesAtTheirEdges) {
  for (const UnitTable& table : tables_cut_inside_lines()) {
    const std::string whole = joined(table.texts);
    const ChunkedRead read = read_on_the_pool(table.bytes, whole);
    EXPECT_EQ(read.status, ReadStatus::kEnd) << table.name << ": " << read.error.detail;
    EXPECT_EQ(read.text.size(), whole.size()) << table.name;
    // Each unit's partial last line is moved into the next unit, once; the rest stays put. Of
    // bzip2's blocks only their number is known: one per 100 kB of text.
    size_t moved_at_most = 0;
    if (table.texts.size() > 1) {
      for (const std::string& text : table.texts) {
        moved_at_most += partial_line_at_end(text);
      }
      EXPECT_GT(moved_at_most, 0u) << table.name << ": units cut inside lines";
    } else {
      size_t longest = 0;
      for_each_line(whole.data(), whole.data() + whole.size(),
                    [&](std::string_view line) { longest = std::max(longest, line.size() + 1); });
      moved_at_most = (whole.size() / 90000 + 1) * longest;
    }
    EXPECT_LE(read.copied, moved_at_most) << table.name;
  }
}

TEST(TableReader, HandsOnNoTextOfADamagedUnitNorOfTheLineItEnds) {
  for (const UnitTable& table : tables_cut_inside_lines()) {
    const std::string whole = joined(table.texts);
    // 16 bytes flipped in the third unit, or, for bzip2, in the middle of the stream.
    const bool per_unit = table.texts.size() > 1;
    const size_t at = per_unit ? table.starts[2] + 40 : table.bytes.size() / 2;
    std::string damaged = table.bytes;
    for (size_t i = at; i < at + 16; ++i) {
      damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    }
    const ChunkedRead read = read_on_the_pool(damaged, whole);
    EXPECT_EQ(read.status, ReadStatus::kError) << table.name;
    EXPECT_EQ(read.error.kind, ReadError::Kind::kDecoder) << table.name;
    if (per_unit) {
      // The lines whole in the first two units: the one the second ends inside is the third's.
      const size_t sound = table.texts[0].size() + table.texts[1].size();
      EXPECT_EQ(read.text.size(), whole.rfind('\n', sound - 1) + 1) << table.name;
    } else {
      EXPECT_GT(read.text.size(), 0u) << table.name << ": the blocks before the damage";
      EXPECT_LT(read.text.size(), whole.size() / 2 + 100000) << table.name;
    }
  }
}

}  // namespace
