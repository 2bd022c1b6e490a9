// Runs the built tavrin on compressed tables whose later unit is damaged, and checks that every
// line written from the damaged unit is cut back: each aspect file then holds what it held
// before the run and the lines of the verified units before the damage, byte for byte, whatever
// the format, the unit sizes and where the write batches fall; also while the files are moved,
// removed, or locked by another process.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "generated_table.h"
#include "gzip_member.h"
#include "live_run.h"
#include "reference_reading.h"
#include "test_support.h"
#include "unit_tables.h"

namespace {

using CutBack = TavrinTest;

const std::string kEarlierLine = "0 9 9 (from an earlier run)\n";
const std::vector<std::string> kEarlierFiles = {"1_1-psr.txt", "2_3-psr.txt", "13_11-psr.txt"};

// Gives some aspect files a line of an earlier run, which must stay.
void write_earlier_lines(const TempDir& dir) {
  for (const std::string& name : kEarlierFiles) {
    write_file(dir.path(name), kEarlierLine);
  }
}

// Calls `each` with every line of the text, without its line feed.
template <typename Each>
void for_each_line(std::string_view text, Each each) {
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    each(text.substr(start, end - start));
    start = end + 1;
  }
}

// A table of 420,000 lines like a collection's, about a third of them selected at x = 13, over
// 115 ratios: enough for many write batches in each unit. With this share, the write batches
// fall against the end of the first 300,000 lines as they did in the report of lines left.
const std::string& large_table() {
  static const std::string table = generated_table(420000, 22, 0.318);
  return table;
}

// Where each line of the large table that is selected at x = 13 ends, just past its line feed.
const std::vector<size_t>& selected_line_ends() {
  static const std::vector<size_t> ends = [] {
    std::vector<size_t> found;
    size_t end = 0;
    for_each_line(large_table(), [&](std::string_view line) {
      end += line.size() + 1;
      if (reference_select_line(line, 13)) {
        found.push_back(end);
      }
    });
    return found;
  }();
  return ends;
}

// The selected lines among the large table's first `bytes` bytes.
size_t selected_lines_within(size_t bytes) {
  const std::vector<size_t>& ends = selected_line_ends();
  return static_cast<size_t>(std::upper_bound(ends.begin(), ends.end(), bytes) - ends.begin());
}

// What the run left in the aspect files, less the earlier lines, by name.
std::map<std::string, std::string> lines_of_the_run(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : list_directory(dir.root)) {
    if (!name.ends_with("-psr.txt")) {
      continue;
    }
    std::string bytes = read_file(dir.path(name));
    if (std::find(kEarlierFiles.begin(), kEarlierFiles.end(), name) != kEarlierFiles.end()) {
      EXPECT_EQ(bytes.substr(0, kEarlierLine.size()), kEarlierLine)
          << name << ": the line of an earlier run is gone";
      bytes.erase(0, std::min(bytes.size(), kEarlierLine.size()));
    }
    files[name] = std::move(bytes);
  }
  return files;
}

// Checks that the aspect files hold what they held before the run and then exactly the lines
// that a start of the large table selects, one that ends at a line feed no earlier than `least`
// bytes into it and no later than `most`: the text that may have been verified before the damage.
void expect_cut_back_to(const TempDir& dir, size_t least, size_t most, const std::string& what) {
  const std::map<std::string, std::string> left = lines_of_the_run(dir);
  size_t count = 0;
  for (const auto& [name, bytes] : left) {
    count += static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }
  const size_t fewest = selected_lines_within(least);
  const size_t most_lines = selected_lines_within(most);
  EXPECT_GE(count, fewest) << what << ": lines of verified units were cut back";
  EXPECT_LE(count, most_lines) << what << ": " << count - most_lines
                               << " lines written from the damaged unit were left";
  // The files are compared with the verified text nearest to what they hold.
  const size_t compared = std::clamp(count, fewest, most_lines);
  const size_t kept = compared == 0 ? 0 : selected_line_ends()[compared - 1];
  const std::map<std::string, std::string> expected =
      reference_aspect_files(std::string_view(large_table()).substr(0, kept), 13);
  size_t differing = 0;
  for (const auto& [name, bytes] : left) {
    const auto it = expected.find(name);
    const std::string should = it == expected.end() ? std::string() : it->second;
    if (bytes != should && ++differing <= 3) {
      ADD_FAILURE() << what << ": " << name << " holds "
                    << std::count(bytes.begin(), bytes.end(), '\n')
                    << " lines of the run where the verified text gives "
                    << std::count(should.begin(), should.end(), '\n')
                    << (bytes.starts_with(should)   ? ": those, then lines of the damaged unit"
                        : should.starts_with(bytes) ? ": the first of those only"
                                                    : ": not the same lines");
    }
  }
  EXPECT_EQ(differing, 0u) << what << ": files that do not hold what they should";
  for (const auto& [name, bytes] : expected) {
    EXPECT_EQ(left.count(name), 1u) << what << ": " << name << " is missing";
  }
}

// True when the line reads "tavrin: NAME: N lines written from the damaged table were cut back
// from M files", N and M plain decimal numbers, and then " (E left empty)" when files are.
bool tells_lines_cut_back(std::string_view line, const std::string& name) {
  const auto take = [&line](std::string_view text) {
    if (line.substr(0, text.size()) != text) {
      return false;
    }
    line.remove_prefix(text.size());
    return true;
  };
  const auto take_number = [&line] {
    const size_t digits = std::min(line.find_first_not_of("0123456789"), line.size());
    line.remove_prefix(digits);
    return digits > 0;
  };
  return take("tavrin: " + name + ": ") && take_number() &&
         take(" lines written from the damaged table were cut back from ") && take_number() &&
         take(" files") &&
         (line.empty() || (take(" (") && take_number() && take(" left empty)") && line.empty()));
}

// Checks what a run on a damaged table tells: the read error, how many lines were cut back from
// how many files (when `lines_cut_back`, the run must have written some), and nothing else: no
// file is blamed on another run, as none ran.
void expect_damage_told(const RunResult& result, const std::string& name, bool lines_cut_back,
                        const std::string& what) {
  EXPECT_EQ(result.exit_status, 1) << what;
  // Standard input is called so in tavrin's own texts.
  const std::string read_error =
      name == "-" ? "Cannot read standard input: " : "Cannot read file " + name + ": ";
  EXPECT_EQ(result.err.rfind(read_error, 0), 0u) << what << ": " << result.err;
  bool told_cut_back = false;
  size_t other_lines = 0;
  for_each_line(result.err, [&](std::string_view line) {
    if (tells_lines_cut_back(line, name == "-" ? "standard input" : name)) {
      told_cut_back = true;
    } else if (line.substr(0, read_error.size()) != read_error && ++other_lines <= 3) {
      ADD_FAILURE() << what << ": told more than the damage: " << line;
    }
  });
  EXPECT_EQ(other_lines, 0u) << what << ": lines told besides the damage";
  EXPECT_TRUE(told_cut_back || !lines_cut_back)
      << what << ": no line tells what was cut back: " << result.err.substr(0, 300);
  EXPECT_EQ(result.err.find("lines from the damaged table are left in this file"),
            std::string::npos)
      << what << ": a file is blamed on another run, but there is none";
}

// Runs tavrin on the table file `name` in the directory, from the file itself or through a pipe
// from cat, as a user joins or streams tables.
RunResult run_on(const TempDir& dir, const std::string& name, bool through_pipe) {
  if (!through_pipe) {
    return run_tavrin_in(dir, {name, "13"});
  }
  return run_process({"/bin/sh", "-c", "cat " + name + " | exec \"$0\" - 13", tavrin_path()},
                     in_directory(dir));
}

// The bytes compressed by a tool at its fastest; the test fails when it cannot.
std::string compressed_fast(const std::string& tool, std::string_view text) {
  const std::optional<std::string> bytes = run_tool({tool, "-1", "-q", "-c"}, std::string(text));
  EXPECT_TRUE(bytes.has_value()) << tool << " is not installed";
  return bytes.value_or("");
}

TEST_F(CutBack, ADamagedSecondGzipMemberLeavesExactlyTheLinesOfTheFirst) {
  const std::string& table = large_table();
  const std::string_view first = first_lines(table, 300000);
  const std::string_view second = first_lines(std::string_view(table).substr(first.size()), 120000);
  const std::string head = compressed_fast("gzip", first);
  std::string bad_crc = compressed_fast("gzip", second);
  bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 0x01);
  // Lines that are not in the table: their text altered, the check left as it was.
  std::string altered(second);
  std::replace(altered.begin(), altered.end(), '(', '[');
  const std::vector<std::pair<std::string, std::string>> damages = {
      {"a wrong CRC", head + bad_crc},
      {"altered stored blocks", head + stored_gzip_member(altered, second)},
  };
  for (const auto& [damage, bytes] : damages) {
    for (const bool through_pipe : {false, true}) {
      const std::string what = damage + (through_pipe ? ", through a pipe" : ", from a file");
      TempDir run_dir;
      write_earlier_lines(run_dir);
      write_file(run_dir.path("t.gz"), bytes);
      const RunResult result = run_on(run_dir, "t.gz", through_pipe);
      expect_damage_told(result, through_pipe ? "-" : "t.gz", through_pipe, what);
      expect_cut_back_to(run_dir, first.size(), first.size(), what);
    }
  }
}

// Under a low limit of open files, the descriptor cache closes and opens files all through the
// run, and the system hands the numbers it closed to other files: the lines of a damaged member
// must still be cut back from the very files they went to, over thousands of ratios, and no
// other file touched.
TEST_F(CutBack, ADamagedMemberOverThousandsOfRatiosIsCutBackUnderALowOpenFileLimit) {
  // Lines over every ratio of terms up to 60, about 2,200 of them; most in the damaged member.
  const std::string lines = many_ratios_table(200000, 60, 12345);
  const std::string first(first_lines(lines, 20000));
  std::string bad_crc = compressed_fast("gzip", std::string_view(lines).substr(first.size()));
  bad_crc[bad_crc.size() - 8] = static_cast<char>(bad_crc[bad_crc.size() - 8] ^ 0x01);
  const std::string table = compressed_fast("gzip", first) + bad_crc;
  for (const rlim_t limit : {rlim_t{32}, rlim_t{256}, rlim_t{1024}}) {
    const std::string what = "ulimit -n " + std::to_string(limit);
    TempDir run_dir;
    write_earlier_lines(run_dir);
    write_file(run_dir.path("t.gz"), table);
    RunOptions options = in_directory(run_dir);
    options.open_files_limit = limit;
    const RunResult result = run_tavrin({"-x", "1000", "t.gz"}, options);
    expect_damage_told(result, "t.gz", true, what);
    std::map<std::string, std::string> expected = reference_aspect_files(first, 1000);
    size_t differing = 0;
    for (const auto& [name, bytes] : lines_of_the_run(run_dir)) {
      const auto it = expected.find(name);
      const std::string& want = it == expected.end() ? std::string() : it->second;
      if (bytes != want && ++differing <= 3) {
        ADD_FAILURE() << what << ": " << name << " holds " << bytes.size() << " bytes, not "
                      << want.size();
      }
      expected.erase(name);
    }
    EXPECT_EQ(differing, 0u) << what;
    EXPECT_TRUE(expected.empty()) << what << ": " << expected.size() << " files missing";
  }
}

// The bit offsets at which the blocks of a bzip2 stream begin, found by their 48-bit magic.
std::vector<size_t> bzip2_block_starts(std::string_view stream) {
  constexpr uint64_t kBlockMagic = 0x314159265359;
  constexpr uint64_t kMask = (uint64_t{1} << 48) - 1;
  std::vector<size_t> starts;
  uint64_t window = 0;
  for (size_t bit = 0; bit < stream.size() * 8; ++bit) {
    const auto byte = static_cast<unsigned char>(stream[bit / 8]);
    window = ((window << 1) | ((byte >> (7 - bit % 8)) & 1)) & kMask;
    if (bit >= 47 && window == kBlockMagic) {
      starts.push_back(bit - 47);
    }
  }
  return starts;
}

// Flips bytes in the middle of the compressed data from `begin` to `end`.
void damage_middle(std::string& bytes, size_t begin, size_t end) {
  const size_t middle = begin + (end - begin) / 2;
  for (size_t i = middle; i < middle + 16 && i < end; ++i) {
    bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
  }
}

// The length of the longest start of the text that ends at a line feed at or before `bytes`.
size_t whole_lines_within(std::string_view text, size_t bytes) {
  const size_t feed = text.rfind('\n', bytes == 0 ? 0 : bytes - 1);
  return bytes == 0 || feed == std::string_view::npos ? 0 : feed + 1;
}

// A table made of verified units then a damaged one, and the start of its text that may stay.
struct DamagedTable {
  std::string bytes;
  size_t least_kept = 0;  // the text of the units before the damaged one: it stays
  size_t most_kept = 0;   // and at most this, when the damaged unit's own units were verified
};

// How a format's table is made with its damaged unit beginning at line `split`, followed by
// `damaged_lines` lines.
struct UnitFormat {
  std::string name;
  DamagedTable (*make)(std::string_view table, size_t split, size_t damaged_lines);
};

// Flips a byte of the check at the end of a unit, `from_end` bytes from its end.
std::string with_bad_check(std::string unit, size_t from_end) {
  unit[unit.size() - from_end] = static_cast<char>(unit[unit.size() - from_end] ^ 0x01);
  return unit;
}

// Units made by one tool: the table's lines before the split in one, then `damaged_lines` lines
// in one whose check, `check_from_end` bytes from its end, fails.
DamagedTable made_by(const std::string& tool, size_t check_from_end, std::string_view table,
                     size_t split, size_t damaged_lines) {
  const std::string_view head = first_lines(table, split);
  const std::string_view tail = first_lines(table.substr(head.size()), damaged_lines);
  return {compressed_fast(tool, head) + with_bad_check(compressed_fast(tool, tail), check_from_end),
          head.size(), head.size()};
}

DamagedTable gzip_members(std::string_view table, size_t split, size_t damaged_lines) {
  return made_by("gzip", 8, table, split, damaged_lines);  // the trailer's CRC-32
}

DamagedTable zstd_frames(std::string_view table, size_t split, size_t damaged_lines) {
  return made_by("zstd", 1, table, split, damaged_lines);  // the content checksum
}

DamagedTable lz4_frames(std::string_view table, size_t split, size_t damaged_lines) {
  return made_by("lz4", 1, table, split, damaged_lines);  // the content checksum
}

// Where each block of the text begins in it, as bzip2 -1 cuts it: a block ends once its
// first stage, which writes a run of 4 to 255 like bytes as 5 symbols, has made 99,981 symbols
// of the runs it ended; the run still open goes on in the next block.
std::vector<size_t> bzip2_fast_block_starts(std::string_view text) {
  constexpr size_t kMostSymbols = 100000 - 19;
  std::vector<size_t> starts = {0};
  size_t symbols = 0;
  for (size_t run = 0; run < text.size();) {
    size_t end = run;
    while (end < text.size() && text[end] == text[run] && end - run < 255) {
      ++end;
    }
    if (end < text.size()) {  // ended by the byte after it
      symbols += end - run < 4 ? end - run : 5;
      if (symbols >= kMostSymbols) {
        starts.push_back(end);
        symbols = 0;
      }
    }
    run = end;
  }
  return starts;
}

// The number of the block of a bzip2 stream that holds byte `at`.
size_t bzip2_block_at(std::string_view stream, size_t at) {
  const std::vector<size_t> starts = bzip2_block_starts(stream);
  size_t block = 0;
  while (block + 1 < starts.size() && starts[block + 1] / 8 <= at) {
    ++block;
  }
  return block;
}

// Checks that the stream's blocks are those the text's blocks were reckoned to be.
void expect_blocks_reckoned(std::string_view stream, const std::vector<size_t>& text_starts) {
  EXPECT_EQ(bzip2_block_starts(stream).size(), text_starts.size())
      << "bzip2 -1 cut the text into other blocks than reckoned";
}

// Streams of 50,000 lines before the damaged one, each made once: bzip2 is slow to compress.
// The damaged stream's blocks before the damage may be verified each on its own.
DamagedTable bzip2_streams(std::string_view table, size_t split, size_t damaged_lines) {
  constexpr size_t kStreamLines = 50000;
  static std::map<std::pair<size_t, size_t>, std::string> streams;  // by first line and count
  std::string bytes;
  size_t at = 0;
  for (size_t line = 0; line < split; line += kStreamLines) {
    const size_t count = std::min(kStreamLines, split - line);
    const std::string_view lines = first_lines(table.substr(at), count);
    std::string& stream = streams[{line, count}];
    if (stream.empty()) {
      stream = compressed_fast("bzip2", lines);
    }
    bytes += stream;
    at += lines.size();
  }
  const std::string_view tail = first_lines(table.substr(at), damaged_lines);
  std::string damaged = compressed_fast("bzip2", tail);
  const std::vector<size_t> text_starts = bzip2_fast_block_starts(tail);
  expect_blocks_reckoned(damaged, text_starts);
  const size_t block = bzip2_block_at(damaged, damaged.size() / 2);
  damage_middle(damaged, 0, damaged.size());
  const size_t verified = at + text_starts[std::min(block, text_starts.size() - 1)];
  return {bytes + damaged, at, whole_lines_within(table, verified)};
}

// One stream of the table's first 360,000 lines, whose first block after the split is damaged:
// from a file, the blocks before it are verified each on its own.
DamagedTable bzip2_blocks(std::string_view table, size_t split, size_t damaged_lines) {
  constexpr size_t kStreamLines = 360000;
  EXPECT_LE(split + damaged_lines, kStreamLines);
  const std::string_view text = first_lines(table, kStreamLines);
  static const std::string stream = compressed_fast("bzip2", text);
  const std::vector<size_t> text_starts = bzip2_fast_block_starts(text);
  expect_blocks_reckoned(stream, text_starts);
  const std::vector<size_t> starts = bzip2_block_starts(stream);
  const size_t split_at = first_lines(table, split).size();
  size_t block = 0;
  while (block + 1 < text_starts.size() && text_starts[block] < split_at) {
    ++block;
  }
  std::string bytes = stream;
  if (block + 1 < starts.size()) {
    damage_middle(bytes, starts[block] / 8 + 8, starts[block + 1] / 8);
  }
  const size_t kept = whole_lines_within(table, text_starts[block]);
  return {bytes, kept, kept};
}

// One xz stream of the table's first 360,000 lines in blocks of 1 MiB of text, whose first
// block after the split is damaged: from a file, the blocks before it are verified each on its
// own.
DamagedTable xz_block_table(std::string_view table, size_t split, size_t damaged_lines) {
  constexpr size_t kStreamLines = 360000;
  EXPECT_LE(split + damaged_lines, kStreamLines);
  static const std::string stream = [&] {
    const std::optional<std::string> bytes =
        run_tool({"xz", "-1", "-T1", "-c", "--block-size=1MiB"},
                 std::string(first_lines(table, kStreamLines)));
    EXPECT_TRUE(bytes.has_value()) << "xz is not installed";
    return bytes.value_or("");
  }();
  static const std::vector<XzBlock> blocks = xz_blocks(stream).value_or(std::vector<XzBlock>());
  const size_t split_at = first_lines(table, split).size();
  size_t block = 0;
  while (block < blocks.size() && (block == 0 ? 0 : blocks[block - 1].text_end) < split_at) {
    ++block;
  }
  EXPECT_LT(block, blocks.size()) << "no block starts after line " << split;
  std::string bytes = stream;
  if (block + 1 < blocks.size()) {
    damage_middle(bytes, blocks[block].start + 16, blocks[block + 1].start);
  }
  const size_t kept = whole_lines_within(table, block == 0 ? 0 : blocks[block - 1].text_end);
  return {bytes, kept, kept};
}

// Names the format in the test's report.
void PrintTo(const UnitFormat& format, std::ostream* out) {
  *out << format.name;
}

class CutBackAtSplits : public ::testing::TestWithParam<UnitFormat> {};

// Each split's table is made once and read both ways: from the file, and through a pipe.
TEST_P(CutBackAtSplits, LeavesTheVerifiedUnitsLinesWhereverTheDamagedUnitBegins) {
  const UnitFormat& format = GetParam();
  for (const size_t split : {size_t{100000}, size_t{250000}, size_t{300000}}) {
    const DamagedTable damaged = format.make(large_table(), split, 60000);
    for (const bool through_pipe : {false, true}) {
      const std::string what = format.name + " split at line " + std::to_string(split) +
                               (through_pipe ? ", through a pipe" : ", from a file");
      TempDir run_dir;
      write_earlier_lines(run_dir);
      write_file(run_dir.path("t"), damaged.bytes);
      const RunResult result = run_on(run_dir, "t", through_pipe);
      expect_damage_told(result, through_pipe ? "-" : "t", false, what);
      // Through a pipe a stream may be checked only at its end: none of its lines need stay.
      const bool blocks_of_a_stream = format.name == "bzip2 blocks" || format.name == "xz blocks";
      const size_t least = through_pipe && blocks_of_a_stream ? 0 : damaged.least_kept;
      expect_cut_back_to(run_dir, least, damaged.most_kept, what);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CutBackAtSplits,
                         ::testing::Values(UnitFormat{"gzip members", gzip_members},
                                           UnitFormat{"zstd frames", zstd_frames},
                                           UnitFormat{"lz4 frames", lz4_frames},
                                           UnitFormat{"bzip2 streams", bzip2_streams},
                                           UnitFormat{"bzip2 blocks", bzip2_blocks},
                                           UnitFormat{"xz blocks", xz_block_table}),
                         [](const ::testing::TestParamInfo<UnitFormat>& format) {
                           std::string name = format.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Lines of one ratio, 1:1, each telling its kind and number.
std::string one_one_lines(const std::string& kind, int count) {
  std::string lines;
  for (int n = 0; n < count; ++n) {
    lines += "9 6 6 (" + kind + " " + std::to_string(100000 + n) + ")\n";
  }
  return lines;
}

// A gzip member of the lines whose check fails at its end, after every line was decoded.
std::string member_failing_its_check(const std::string& lines) {
  return stored_gzip_member(lines, lines + "altered");
}

TEST_F(CutBack, AnInterruptEndsTheWaitForALockOnAFileToCutBack) {
  const std::string good = one_one_lines("verified", 1000);
  const std::string unverified = one_one_lines("unverified", 1000);
  const std::string damaged = member_failing_its_check(unverified);
  TablePipe table;
  RunOptions options = this->options();
  table.attach(options);
  StartedProcess process = start_process(tavrin_command({"-", "13"}), options);
  table.started();
  // All but the damaged member's trailer: its lines are written while the table pauses.
  ASSERT_EQ(table.feed(stored_gzip_member(good, good) + damaged.substr(0, damaged.size() - 8)),
            TablePipe::Fed::kAll);
  const std::string aspect_file = dir.path("1_1-psr.txt");
  EXPECT_TRUE(wait_for_lines(aspect_file, 1001)) << "no unverified line was written";
  const int held = ::open(aspect_file.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(table.feed(damaged.substr(damaged.size() - 8)), TablePipe::Fed::kAll);
  table.close();
  const std::string err_path = process.capture->path("err");
  const auto told = [&](const std::string& text) {
    return wait_until([&] { return read_file(err_path).find(text) != std::string::npos; });
  };
  EXPECT_TRUE(told("Cannot read standard input: "))
      << "the read error is not told while the run waits";
  const std::string waiting =
      "tavrin: 1_1-psr.txt: waiting for a lock another process holds on this file\n";
  EXPECT_TRUE(told(waiting)) << "the wait for the lock is not told";
  ::kill(process.pid, SIGTERM);
  const bool ended = wait_for_end(process, 3000);
  EXPECT_TRUE(ended) << "SIGTERM did not end the wait for the lock";
  ::close(held);
  kill_if_running(process);
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.signal, SIGTERM) << "exit status " << result.exit_status;
  EXPECT_LT(result.err.find("Cannot read standard input: "), result.err.find(waiting))
      << "the read error is told only after the wait: " << result.err;
  EXPECT_NE(result.err.find("tavrin: 1_1-psr.txt: lines from the damaged table are left in this "
                            "file; the run was interrupted while it waited for the file\n"),
            std::string::npos)
      << result.err;
  const std::string left = file("1_1-psr.txt");
  EXPECT_TRUE(left.compare(0, good.size(), good) == 0) << "verified lines are gone";
  EXPECT_EQ(left.back(), '\n') << "a partial line is left";
}

TEST_F(CutBack, FilesACutBackLeavesEmptyStayAndAreCounted) {
  // A table damaged as a whole, its lines written while the pipe pauses before the check: 1:1
  // held a line of an earlier run, 2:1 was made by this run. Both stay, 2:1 empty: another run
  // may have opened it meanwhile.
  write_file(dir.path("1_1-psr.txt"), kEarlierLine);
  const std::string damaged =
      member_failing_its_check(one_one_lines("damaged", 10) + "2 10 5 (damaged)\n");
  TablePipe table;
  RunOptions options = this->options();
  table.attach(options);
  StartedProcess process = start_process(tavrin_command({"-x", "13", "-"}), options);
  table.started();
  ASSERT_EQ(table.feed(damaged.substr(0, damaged.size() - 8)), TablePipe::Fed::kAll);
  EXPECT_TRUE(wait_for_lines(dir.path("2_1-psr.txt"), 1)) << "no line was written";
  EXPECT_EQ(table.feed(damaged.substr(damaged.size() - 8)), TablePipe::Fed::kAll);
  table.close();
  EXPECT_TRUE(wait_for_end(process));
  kill_if_running(process);
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("tavrin: standard input: 11 lines written from the damaged table "
                            "were cut back from 2 files (1 left empty)\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(file("1_1-psr.txt"), kEarlierLine);
  ASSERT_TRUE(file_exists(dir.path("2_1-psr.txt")));
  EXPECT_EQ(file("2_1-psr.txt"), "");
}

TEST_F(CutBack, AnInterruptInAUnitNotVerifiedYetCutsItsLinesBackAndSaysWhy) {
  // A live pipe stops in the middle of a member whose lines are in the files: interrupted
  // there, the run keeps the lines of the member verified before and none of the other's.
  const std::string good = one_one_lines("verified", 1000) + "2 10 5 (verified)\n";
  const std::string unverified = one_one_lines("unverified", 1000) + "2 10 5 (unverified)\n";
  const std::string member = stored_gzip_member(unverified, unverified);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir run_dir;
    write_earlier_lines(run_dir);
    TablePipe table;
    RunOptions options = in_directory(run_dir);
    table.attach(options);
    StartedProcess process = start_process(tavrin_command({"-", "13"}), options);
    table.started();
    ASSERT_EQ(table.feed(stored_gzip_member(good, good) + member.substr(0, member.size() - 8)),
              TablePipe::Fed::kAll);
    EXPECT_TRUE(wait_for_lines(run_dir.path("2_1-psr.txt"), 2)) << "no unverified line written";
    ::kill(process.pid, signal);
    EXPECT_TRUE(wait_for_end(process)) << "the signal did not end the run";
    kill_if_running(process);
    const RunResult result = wait_for(process);
    EXPECT_EQ(result.signal, signal);
    EXPECT_EQ(result.err,
              "tavrin: standard input: 1001 lines written from text not verified yet were cut "
              "back from 2 files: the run was interrupted\n" +
                  resume_lines("standard input", 1002,
                               "--start-line=1002 " + start_check_option(good) + " - 13"));
    const std::string one_one = read_file(run_dir.path("1_1-psr.txt"));
    EXPECT_TRUE(one_one == kEarlierLine + one_one_lines("verified", 1000))
        << "1_1-psr.txt holds " << std::count(one_one.begin(), one_one.end(), '\n') << " lines";
    EXPECT_EQ(read_file(run_dir.path("2_1-psr.txt")), "2 10 5 (verified)\n");
  }
}

TEST_F(CutBack, LinesAreCutBackFromTheFileTheyWentToWhenItIsMovedOrRemoved) {
  const std::string good = one_one_lines("verified", 500);
  const std::string before_move = one_one_lines("unverified-before", 500);
  const std::string after_move = one_one_lines("unverified-after", 500);
  const std::string damaged = member_failing_its_check(before_move + after_move);
  // One stored block: the text lies in it as it is, after the member's header and the block's.
  const size_t text_start = 10 + 5;
  ASSERT_LT(before_move.size() + after_move.size(), 65535u);
  const std::string another_runs_line = "1 7 7 (another run's line)\n";
  enum class Change { kRenamed, kRemoved, kRenamedAndWrittenAfter };
  for (const Change change :
       {Change::kRenamed, Change::kRemoved, Change::kRenamedAndWrittenAfter}) {
    const std::string what = change == Change::kRenamed   ? "renamed"
                             : change == Change::kRemoved ? "removed"
                                                          : "renamed, another run wrote after";
    TempDir run_dir;
    write_file(run_dir.path("1_1-psr.txt"), kEarlierLine);
    TablePipe table;
    RunOptions options = in_directory(run_dir);
    table.attach(options);
    StartedProcess process = start_process(tavrin_command({"-", "13"}), options);
    table.started();
    table.feed(stored_gzip_member(good, good) + damaged.substr(0, text_start + before_move.size()));
    EXPECT_TRUE(wait_for_lines(run_dir.path("1_1-psr.txt"), 1001)) << what << ": not written";
    if (change == Change::kRemoved) {
      ::unlink(run_dir.path("1_1-psr.txt").c_str());
    } else {
      ::rename(run_dir.path("1_1-psr.txt").c_str(), run_dir.path("moved.txt").c_str());
    }
    if (change == Change::kRenamedAndWrittenAfter) {
      const int other = ::open(run_dir.path("moved.txt").c_str(), O_WRONLY | O_APPEND);
      EXPECT_EQ(::flock(other, LOCK_EX), 0);
      EXPECT_EQ(::write(other, another_runs_line.data(), another_runs_line.size()),
                static_cast<ssize_t>(another_runs_line.size()));
      ::close(other);
    }
    table.feed(damaged.substr(text_start + before_move.size(), after_move.size()));
    EXPECT_TRUE(wait_for_lines(run_dir.path("1_1-psr.txt"), 500)) << what << ": no new file";
    table.feed(damaged.substr(text_start + before_move.size() + after_move.size()));
    table.close();
    EXPECT_TRUE(wait_for_end(process)) << what << ": the run did not end";
    kill_if_running(process);
    const RunResult result = wait_for(process);
    EXPECT_EQ(result.exit_status, 1) << what;
    const std::string now_named = file_exists(run_dir.path("1_1-psr.txt"))
                                      ? read_file(run_dir.path("1_1-psr.txt"))
                                      : std::string();
    EXPECT_TRUE(now_named.empty())
        << what << ": the new 1_1-psr.txt holds "
        << std::count(now_named.begin(), now_named.end(), '\n') << " lines of the damaged table";
    const std::string blamed =
        ": lines from the damaged table are left in this file; another run wrote after them\n";
    EXPECT_EQ(result.err.find("tavrin: 1_1-psr.txt" + blamed), std::string::npos)
        << what << ": " << result.err;
    if (change == Change::kRenamed) {
      const std::string moved = read_file(run_dir.path("moved.txt"));
      EXPECT_TRUE(moved == kEarlierLine + good)
          << what << ": the file moved away holds " << std::count(moved.begin(), moved.end(), '\n')
          << " lines, where it held " << 1 + 500 << " before the damaged member";
      EXPECT_EQ(result.err.find(blamed), std::string::npos) << what << ": " << result.err;
    } else if (change == Change::kRenamedAndWrittenAfter) {
      std::string kept = kEarlierLine;
      kept += good;
      kept += before_move;
      kept += another_runs_line;
      EXPECT_TRUE(read_file(run_dir.path("moved.txt")) == kept)
          << what << ": the lines before another run's were not left as they were";
      EXPECT_NE(result.err.find("tavrin: moved.txt" + blamed), std::string::npos)
          << what << ": the file left holding lines is not named as it is now: " << result.err;
    } else {
      EXPECT_EQ(result.err.find(blamed), std::string::npos) << what << ": " << result.err;
    }
  }
}

}  // namespace
