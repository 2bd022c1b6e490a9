// Runs the built tavrin on tables compressed by the usual command-line tools, whole, through a
// pipe, in concatenated members, joined to tables of other formats, with skippable frames,
// padding, text and garbage after them, damaged, and in formats it refuses, and checks the files
// against the reference reading of the plain table.

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reference_reading.h"
#include "test_support.h"

namespace {

using CompressedTable = TavrinTest;

struct Format {
  std::string name;       // as the compressing tool is called
  std::string extension;  // of its files
  std::string reason_of_cut;
};

const std::vector<Format> kFormats = {
    {"gzip", ".gz", "unexpected end of compressed data"},
    {"bzip2", ".bz2", "unexpected end of compressed data"},
    {"xz", ".xz", "unexpected end of compressed data"},
    {"zstd", ".zst", "unexpected end of compressed data"},
    {"lz4", ".lz4", "unexpected end of compressed data"},
    {"lzma", ".lzma", "unexpected end of compressed data"},
};

// The bytes compressed by the format's own tool; nothing when the tool is missing.
std::optional<std::string> compress(const std::string& tool, const std::string& bytes) {
  return run_tool({tool, "-c"}, bytes);
}

// The same at the tool's fastest level, for large tables.
std::optional<std::string> compress_fast(const std::string& tool, const std::string& bytes) {
  return run_tool({tool, "-1", "-c"}, bytes);
}

// A table of a few thousand lines over many ratios, some not selected at x = 13.
std::string sample_table(int lines, int seed) {
  std::string table;
  for (int n = 0; n < lines; ++n) {
    const int p = 1 + (n * 7 + seed) % 15;
    const int q = 1 + (n * 3 + seed) % 11;
    table += std::to_string(n % 30) + " " + std::to_string(p * (n % 9 + 1)) + " " +
             std::to_string(q * (n % 9 + 1)) + " (" + std::to_string(seed) + "," +
             std::to_string(n) + ")" + std::string(static_cast<size_t>(n % 13), ' ') + "\n";
  }
  return table;
}

// Checks that the directory holds exactly the expected aspect files, besides those named.
void expect_files(const TempDir& dir, const std::map<std::string, std::string>& expected,
                  std::vector<std::string> others, const std::string& what) {
  for (const auto& [name, bytes] : expected) {
    EXPECT_TRUE(read_file(dir.path(name)) == bytes) << what << ": " << name;
    others.push_back(name);
  }
  std::sort(others.begin(), others.end());
  EXPECT_EQ(list_directory(dir.root), others) << what;
}

// Runs tavrin on a FIFO in the directory, named t.fifo, into which the bytes are written.
RunResult run_through_fifo(const TempDir& dir, const std::string& bytes,
                           const std::string& limit = "13") {
  EXPECT_EQ(::mkfifo(dir.path("t.fifo").c_str(), 0644), 0);
  RunOptions options;
  options.directory = dir.root;
  StartedProcess process = start_process(tavrin_command({"t.fifo", limit}), options);
  // tavrin may stop reading before the end (trailing garbage): the write then fails instead of
  // raising SIGPIPE, which is held pending and withdrawn before it is unblocked.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const int writer = ::open(dir.path("t.fifo").c_str(), O_WRONLY | O_CLOEXEC);  // waits for tavrin
  EXPECT_GE(writer, 0);
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t wrote = ::write(writer, bytes.data() + at, bytes.size() - at);
    if (wrote <= 0) {
      break;
    }
    at += static_cast<size_t>(wrote);
  }
  ::close(writer);
  const struct timespec no_wait = {0, 0};
  while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return wait_for(process);
}

TEST_F(CompressedTable, IsReadByItsContentFromAFileOrAPipe) {
  const std::string table = sample_table(6000, 1);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  ASSERT_GE(expected.size(), 20u);
  for (const Format& format : kFormats) {
    const std::optional<std::string> made = compress(format.name, table);
    if (!made) {
      continue;  // the format's tool is missing
    }
    const std::string& compressed = *made;
    for (const std::string& name : {"t" + format.extension, std::string("t.bkp")}) {
      TempDir run_dir;
      write_file(run_dir.path(name), compressed);
      RunOptions options;
      options.directory = run_dir.root;
      const RunResult result = run_tavrin({name, "13"}, options);
      EXPECT_EQ(result.out, "Processing...\n");
      EXPECT_EQ(result.err, "") << format.name;
      EXPECT_EQ(result.exit_status, 0) << format.name;
      expect_files(run_dir, expected, {name}, format.name + " file " + name);
    }
    TempDir piped_dir;
    RunOptions piped;
    piped.directory = piped_dir.root;
    piped.input = compressed;
    const RunResult result = run_tavrin({"/dev/stdin", "13"}, piped);
    EXPECT_EQ(result.exit_status, 0) << format.name << " on standard input: " << result.err;
    expect_files(piped_dir, expected, {}, format.name + " on standard input");
    TempDir fifo_dir;
    const RunResult through_fifo = run_through_fifo(fifo_dir, compressed);
    EXPECT_EQ(through_fifo.err, "") << format.name << " through a fifo";
    EXPECT_EQ(through_fifo.exit_status, 0) << format.name << " through a fifo";
    expect_files(fifo_dir, expected, {"t.fifo"}, format.name + " through a fifo");
  }
  // A plain table keeps being plain, whatever its name.
  write_file(dir.path("plain.gz"), table);
  EXPECT_EQ(run({"plain.gz", "13"}).exit_status, 0);
  expect_files(dir, expected, {"plain.gz"}, "a plain table named .gz");
}

TEST_F(CompressedTable, ReadsConcatenatedMembersThrough) {
  const std::string first = sample_table(3000, 2);
  const std::string second = sample_table(2000, 3);
  const std::map<std::string, std::string> expected = reference_aspect_files(first + second, 13);
  for (const Format& format : kFormats) {
    if (format.name == "lzma") {
      continue;  // one stream only, as xz reads it
    }
    const std::optional<std::string> head = compress(format.name, first);
    const std::optional<std::string> tail = compress(format.name, second);
    if (!head || !tail) {
      continue;
    }
    TempDir run_dir;
    write_file(run_dir.path("t"), *head + *tail);
    RunOptions options;
    options.directory = run_dir.root;
    const RunResult result = run_tavrin({"t", "13"}, options);
    EXPECT_EQ(result.err, "") << format.name;
    EXPECT_EQ(result.exit_status, 0) << format.name;
    expect_files(run_dir, expected, {"t"}, format.name + ", two members");
  }
}

// The table compressed a piece at a time, each piece's stream after the last; nothing when the
// tool is missing.
std::optional<std::string> compress_in_pieces(const std::vector<std::string>& command,
                                              const std::string& table, size_t pieces) {
  std::string bytes;
  size_t at = 0;
  for (size_t piece = 1; piece <= pieces; ++piece) {
    const size_t end =
        piece == pieces ? table.size() : table.find('\n', table.size() * piece / pieces) + 1;
    const std::optional<std::string> part = run_tool(command, table.substr(at, end - at));
    if (!part) {
      return std::nullopt;
    }
    bytes += *part;
    at = end;
  }
  return bytes;
}

TEST_F(CompressedTable, TablesOfManyUnitsGiveThePlainTablesFilesOnOneCoreOrMore) {
  const std::string table = sample_table(60000, 6);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  struct Case {
    std::string what;
    std::optional<std::string> bytes;
  };
  const std::vector<Case> cases = {
      {"zstd, pzstd's frames", run_tool({"pzstd", "-q", "-p", "2", "-c"}, table)},
      {"zstd, frames one after another", compress_in_pieces({"zstd", "-q", "-c"}, table, 7)},
      {"lz4, frames one after another", compress_in_pieces({"lz4", "-q", "-c"}, table, 7)},
      {"bzip2, blocks of 100 kB", run_tool({"bzip2", "-1", "-c"}, table)},
      {"bzip2, streams one after another", compress_in_pieces({"bzip2", "-1", "-c"}, table, 3)},
      {"xz, blocks of 64 KiB", run_tool({"xz", "-T2", "--block-size=64KiB", "-c"}, table)},
  };
  for (const Case& c : cases) {
    if (!c.bytes) {
      continue;
    }
    for (const bool one_core : {false, true}) {
      const std::string what = c.what + (one_core ? ", on one core" : ", on every core");
      TempDir run_dir;
      write_file(run_dir.path("t"), *c.bytes);
      std::vector<std::string> command = tavrin_command({"t", "13"});
      if (one_core) {
        command.insert(command.begin(), {"taskset", "-c", "0"});
      }
      const RunResult result = run_process(command, in_directory(run_dir));
      if (result.exit_status == 127) {
        continue;  // no taskset
      }
      EXPECT_EQ(result.err, "") << what;
      EXPECT_EQ(result.exit_status, 0) << what;
      expect_files(run_dir, expected, {"t"}, what);
    }
  }
}

TEST_F(CompressedTable, UnitsOfMuchTextAreDecodedInBoundedMemory) {
#if defined(TAVRIN_SANITIZED)
  GTEST_SKIP() << "the sanitizers' shadow memory weighs more than a run";
#endif
  // Frames that do not say how much text they hold, 48 MiB each, read on every core: none may be
  // held whole, nor several at once.
  std::string text;
  const std::string line = "5 2 3 (1,1,1,1,1)\n";  // 3:2, beyond x = 1: nothing written
  while (text.size() < (size_t{48} << 20)) {
    text += line;
  }
  for (const std::string tool : {"zstd", "lz4"}) {
    const std::optional<std::string> frame = run_tool({tool, "-q", "-c"}, text);
    if (!frame) {
      continue;
    }
    TempDir run_dir;
    write_file(run_dir.path("t"), *frame + *frame + *frame + *frame);
    const RunResult result = run_tavrin_in(run_dir, {"t", "1"});
    EXPECT_EQ(result.err, "") << tool;
    EXPECT_EQ(result.exit_status, 0) << tool;
    EXPECT_LT(result.peak_kib, 64 << 10) << tool << ": peak resident memory in KiB";
  }
}

// Names of aspect files given a line of an earlier run before a damaged table is read.
const std::vector<std::string> kEarlierFiles = {"1_1-psr.txt", "2_3-psr.txt", "13_11-psr.txt"};
const std::string kEarlierLine = "0 9 9 (from an earlier run)\n";

// Gives each of kEarlierFiles a line of an earlier run.
void write_earlier_lines(const TempDir& dir) {
  for (const std::string& name : kEarlierFiles) {
    write_file(dir.path(name), kEarlierLine);
  }
}

// The lines a "tavrin: NAME: N lines written from the damaged table were cut back" text says;
// 0 when there is none.
uint64_t lines_cut_back(const std::string& err) {
  const std::string::size_type end =
      err.find(" lines written from the damaged table were cut back");
  if (end == std::string::npos) {
    return 0;
  }
  const std::string::size_type start = err.rfind(": ", end);
  return std::stoull(err.substr(start + 2, end - start - 2));
}

// Checks that each file of the directory holds what it held before the run, then a whole-line
// prefix of what the whole table gives it, and nothing else; returns the lines of the table
// left in the files.
size_t expect_earlier_lines_and_a_prefix(const TempDir& dir,
                                         const std::map<std::string, std::string>& whole,
                                         const std::string& what) {
  size_t lines = 0;
  for (const std::string& name : list_directory(dir.root)) {
    if (name == "t.bkp" || name == "t.fifo") {
      continue;
    }
    std::string part = read_file(dir.path(name));
    const bool earlier =
        std::find(kEarlierFiles.begin(), kEarlierFiles.end(), name) != kEarlierFiles.end();
    if (earlier) {
      EXPECT_EQ(part.compare(0, kEarlierLine.size(), kEarlierLine), 0) << what << ": " << name;
      part.erase(0, kEarlierLine.size());
    }
    EXPECT_TRUE(part.empty() || part.back() == '\n') << what << ": " << name;
    const std::string& expected = whole.count(name) == 1 ? whole.at(name) : std::string();
    EXPECT_TRUE(expected.compare(0, part.size(), part) == 0)
        << what << ": " << name << " holds a line that is not in the table";
    lines += static_cast<size_t>(std::count(part.begin(), part.end(), '\n'));
  }
  return lines;
}

TEST_F(CompressedTable, DamageLeavesOnlyWhatTheFilesHeldAndLinesFromVerifiedText) {
  // Lines enough for several batches to be written before the damage is found.
  std::string table;
  for (const char c : sample_table(200000, 4)) {
    if (c == '\n') {
      table.append(32, '.');
    }
    table += c;
  }
  const std::map<std::string, std::string> whole = reference_aspect_files(table, 13);
  // Where each format keeps a checksum of the data near its end: gzip's CRC-32 is 8 bytes from
  // the end, xz's footer CRC-32 12, zstd's content checksum 4, bzip2's stream CRC just before
  // the last byte; lz4's content checksum is the last 4 bytes; .lzma has none.
  const std::map<std::string, size_t> checksum_from_end = {
      {"gzip", 8}, {"bzip2", 2}, {"xz", 12}, {"zstd", 1}, {"lz4", 1}};
  for (const Format& format : kFormats) {
    const std::optional<std::string> made = compress_fast(format.name, table);
    if (!made) {
      continue;
    }
    const std::string& compressed = *made;
    std::string flipped = compressed;
    for (size_t i = compressed.size() / 2; i < compressed.size() / 2 + 16; ++i) {
      flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    }
    std::vector<std::pair<std::string, std::string>> damages = {
        {"cut short", compressed.substr(0, compressed.size() * 6 / 10)},
        {"bad bytes in the middle", flipped},
    };
    if (checksum_from_end.count(format.name) == 1) {
      std::string bad_checksum = compressed;
      const size_t at = compressed.size() - checksum_from_end.at(format.name);
      bad_checksum[at] = static_cast<char>(bad_checksum[at] ^ 0x01);
      damages.emplace_back("wrong checksum", bad_checksum);
    }
    for (const auto& [damage, bytes] : damages) {
      // From a file, units that decode apart are decoded on several cores, each handed on once
      // its check passed; through a pipe, the table is decoded as it comes.
      for (const bool through_pipe : {false, true}) {
        const std::string what =
            format.name + ", " + damage + (through_pipe ? ", through a pipe" : ", from a file");
        TempDir run_dir;
        write_earlier_lines(run_dir);
        const std::string name = through_pipe ? "t.fifo" : "t.bkp";
        if (!through_pipe) {
          write_file(run_dir.path(name), bytes);
        }
        const RunResult result =
            through_pipe ? run_through_fifo(run_dir, bytes) : run_tavrin_in(run_dir, {name, "13"});
        EXPECT_EQ(result.exit_status, 1) << what;
        const std::string reason_start = "Cannot read file " + name + ": ";
        EXPECT_EQ(result.err.rfind(reason_start, 0), 0u) << what << ": " << result.err;
        if (damage == "cut short") {
          EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
                    reason_start + format.reason_of_cut + "\n")
              << what;
        }
        const size_t kept = expect_earlier_lines_and_a_prefix(run_dir, whole, what);
        if (through_pipe) {
          // One stream, checked at its end: every line written from it is cut back.
          EXPECT_EQ(kept, 0u) << what;
          EXPECT_GT(lines_cut_back(result.err), 0u) << what << ": " << result.err;
        } else if (format.name == "bzip2" && damage == "bad bytes in the middle") {
          // Each chunk is checked on its own: those before the damage stay.
          EXPECT_GT(kept, 0u) << what;
        }
      }
    }
  }
}

TEST_F(CompressedTable, ADamagedSecondMemberKeepsTheLinesOfTheFirst) {
  const std::string first = sample_table(100000, 2);
  const std::string second = sample_table(100000, 3);
  const std::map<std::string, std::string> whole = reference_aspect_files(first + second, 13);
  std::map<std::string, std::string> kept = reference_aspect_files(first, 13);
  for (const std::string& name : kEarlierFiles) {
    kept[name] = kEarlierLine + kept[name];
  }
  for (const std::string tool : {"gzip", "zstd", "xz", "lz4", "bzip2"}) {
    const std::optional<std::string> one = compress_fast(tool, first);
    const std::optional<std::string> two = compress_fast(tool, second);
    if (!one || !two) {
      continue;
    }
    std::string damaged = *two;
    for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; ++i) {
      damaged[i] = static_cast<char>(damaged[i] ^ 0x5a);
    }
    TempDir run_dir;
    write_earlier_lines(run_dir);
    write_file(run_dir.path("t.bkp"), *one + damaged);
    const RunResult result = run_tavrin_in(run_dir, {"t.bkp", "13"});
    EXPECT_EQ(result.exit_status, 1) << tool;
    EXPECT_EQ(result.err.rfind("Cannot read file t.bkp: ", 0), 0u) << tool << ": " << result.err;
    expect_earlier_lines_and_a_prefix(run_dir, whole, tool);
    for (const auto& [name, bytes] : kept) {
      // bzip2's blocks are checked one by one: the lines of the second stream's blocks before
      // the damage may stay too.
      const std::string file = read_file(run_dir.path(name));
      EXPECT_TRUE(tool == "bzip2" ? file.compare(0, bytes.size(), bytes) == 0 : file == bytes)
          << tool << ": " << name << " does not hold the first member's lines, and only them";
    }
  }
}

TEST_F(CompressedTable, LeavesLinesFromADamagedTableThatAnotherRunWroteAfter) {
  // The first half of a damaged table comes through a FIFO, and is written when the table pauses;
  // then another run appends to one of the files, and the rest, damaged, comes.
  const std::string table = sample_table(20000, 5);
  const std::optional<std::string> made = compress("gzip", table);
  ASSERT_TRUE(made);
  const std::string& compressed = *made;
  std::string tail = compressed.substr(compressed.size() / 2);
  for (size_t i = tail.size() - 8; i < tail.size(); ++i) {
    tail[i] = static_cast<char>(tail[i] ^ 0x5a);  // a wrong checksum
  }
  ASSERT_EQ(::mkfifo(dir.path("t.fifo").c_str(), 0644), 0);
  write_file(dir.path("other.bkp"), "1 5 5 another run's line\n");
  StartedProcess process = start_process(tavrin_command({"t.fifo", "13"}), options());
  const int writer = ::open(dir.path("t.fifo").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  const std::string head = compressed.substr(0, compressed.size() / 2);
  ASSERT_EQ(::write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  struct stat status {};
  for (int tries = 0; tries < 400; ++tries) {
    if (::stat(dir.path("1_1-psr.txt").c_str(), &status) == 0 && status.st_size > 0) {
      break;
    }
    ::usleep(10000);
  }
  ASSERT_GT(status.st_size, 0) << "nothing written when the table paused";
  EXPECT_EQ(run({"other.bkp", "13"}).exit_status, 0);
  ASSERT_EQ(::write(writer, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  ::close(writer);
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("tavrin: 1_1-psr.txt: lines from the damaged table are left in this "
                            "file; another run wrote after them\n"),
            std::string::npos)
      << result.err;
  const std::string one_one = file("1_1-psr.txt");
  EXPECT_NE(one_one.find("1 5 5 another run's line\n"), std::string::npos);
  EXPECT_EQ(one_one.back(), '\n');
}

std::string skippable_frame(size_t size, unsigned char low_nibble) {
  std::string frame = {static_cast<char>(0x50 | low_nibble), '\x2a', '\x4d', '\x18'};
  for (int shift = 0; shift < 32; shift += 8) {
    frame += static_cast<char>((size >> shift) & 0xff);
  }
  return frame + std::string(size, '\xa5');
}

TEST_F(CompressedTable, LooksPastSkippableFramesBeforeAndBetweenFrames) {
  const std::string first = sample_table(3000, 5);
  const std::string second = sample_table(2000, 6);
  const std::map<std::string, std::string> expected = reference_aspect_files(first + second, 13);
  const std::map<std::string, std::string> first_only = reference_aspect_files(first, 13);
  // pzstd writes a skippable frame before each frame it writes.
  if (const std::optional<std::string> pzstd = run_tool({"pzstd", "-q", "-p", "2", "-c"}, first)) {
    ASSERT_EQ(static_cast<unsigned char>((*pzstd)[0]) & 0xf0, 0x50) << "no skippable frame";
    TempDir run_dir;
    write_file(run_dir.path("t.bkp"), *pzstd);
    RunOptions options;
    options.directory = run_dir.root;
    const RunResult result = run_tavrin({"t.bkp", "13"}, options);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    expect_files(run_dir, first_only, {"t.bkp"}, "pzstd");
  }
  for (const std::string tool : {"zstd", "lz4"}) {
    const std::optional<std::string> head = compress(tool, first);
    const std::optional<std::string> tail = compress(tool, second);
    if (!head || !tail) {
      continue;
    }
    // Empty, small, and larger than any buffer of tavrin's.
    for (const size_t size : {size_t{0}, size_t{5}, size_t{3} << 20}) {
      const std::string what = tool + ", skippable frames of " + std::to_string(size) + " bytes";
      const std::string table = skippable_frame(size, 0x0) + skippable_frame(size, 0xf) + *head +
                                skippable_frame(size, 0x7) + *tail + skippable_frame(size, 0x1);
      TempDir run_dir;
      write_file(run_dir.path("t.bkp"), table);
      RunOptions options;
      options.directory = run_dir.root;
      const RunResult result = run_tavrin({"t.bkp", "13"}, options);
      EXPECT_EQ(result.err, "") << what;
      EXPECT_EQ(result.exit_status, 0) << what;
      expect_files(run_dir, expected, {"t.bkp"}, what);
      TempDir fifo_dir;
      EXPECT_EQ(run_through_fifo(fifo_dir, table).exit_status, 0) << what << " through a fifo";
      expect_files(fifo_dir, expected, {"t.fifo"}, what + " through a fifo");
    }
  }
  // Skippable frames alone hold no text; before text, they are no zstd or lz4 stream.
  write_file(dir.path("skippable"), skippable_frame(5, 0));
  const RunResult alone = run({"skippable", "13"});
  EXPECT_EQ(alone.err, "");
  EXPECT_EQ(alone.exit_status, 0);
  write_file(dir.path("t.bkp"), skippable_frame(5, 0) + first);
  const RunResult before_text = run({"t.bkp", "13"});
  EXPECT_EQ(before_text.err,
            "Cannot read file t.bkp: no zstd or lz4 frame follows a skippable frame\n");
  EXPECT_EQ(before_text.exit_status, 1);
  EXPECT_EQ(list_directory(dir.root), (std::vector<std::string>{"skippable", "t.bkp"}));
}

// The outcome of a run that reads nothing: its standard error, and no aspect file made.
void expect_refused(const TempDir& dir, const std::string& name, const RunResult& result,
                    const std::string& message) {
  EXPECT_EQ(result.out, "Processing...\n") << name;
  EXPECT_EQ(result.err, message) << name;
  EXPECT_EQ(result.exit_status, 1) << name;
  EXPECT_EQ(list_directory(dir.root), std::vector<std::string>{name}) << name;
}

TEST_F(CompressedTable, RefusesTheFormatsItDoesNotReadBeforeAnyLine) {
  const std::string table = sample_table(500, 7);
  TempDir tools_dir;  // where the archivers find the table
  write_file(tools_dir.path("t.bkp"), table);
  struct Case {
    std::vector<std::string> command;  // makes the table on standard output from the plain one
    std::string bytes;                 // or the table as it is, for formats without a tool here
    std::string reason;
  };
  const std::string hint = " t.bkp | tavrin - 13\n";
  const std::vector<Case> cases = {
      {{"lzip", "-c"}, "", "compressed with lzip; decompress it first: lzip -dc" + hint},
      {{"compress", "-c"},
       "",
       "compressed with compress; decompress it first: uncompress -c" + hint},
      {{"lzop", "-c"}, "", "compressed with lzop; decompress it first: lzop -dc" + hint},
      {{"lz4", "-l", "-c"}, "", "compressed with lz4 -l; decompress it first: lz4 -dc" + hint},
      {{"zip", "-q", "-", "t.bkp"}, "", "a zip archive; extract the table first: unzip -p" + hint},
      {{"tar", "-cf", "-", "t.bkp"}, "", "a tar archive; extract the table first: tar -xOf" + hint},
      {{"7z", "a", "-bd", "-so", "-txz", "-an", "t.bkp"}, "", ""},  // xz, made by 7z: read
      {{},
       std::string("\x1f\x1e\0\0\0\x10", 6) + table,
       "compressed with pack; decompress it first: gzip -dc" + hint},
      {{},
       std::string("Rar!\x1a\x07\x01\0", 8) + table,
       "a rar archive; extract the table first: unrar p -inul" + hint},
      {{},
       std::string("\xff\x06\0\0sNaPpY", 10) + table,
       "compressed with snzip; decompress it first: snzip -dc" + hint},
  };
  for (const Case& c : cases) {
    const std::string what = c.command.empty() ? c.reason : c.command[0];
    std::string bytes = c.bytes;
    if (!c.command.empty()) {
      const std::optional<std::string> made = run_tool(c.command, table, tools_dir.root);
      if (!made) {
        continue;  // the tool is missing
      }
      bytes = *made;
    }
    TempDir run_dir;
    write_file(run_dir.path("t.bkp"), bytes);
    RunOptions options;
    options.directory = run_dir.root;
    const RunResult result = run_tavrin({"t.bkp", "13"}, options);
    if (c.reason.empty()) {
      EXPECT_EQ(result.exit_status, 0) << what << ": " << result.err;
      continue;
    }
    expect_refused(run_dir, "t.bkp", result, "Cannot read file t.bkp: " + c.reason);
  }
  // A compressed tar archive, known by its first decoded bytes; tar reads it as it is.
  if (const std::optional<std::string> tgz =
          run_tool({"tar", "-czf", "-", "t.bkp"}, "", tools_dir.root)) {
    TempDir run_dir;
    write_file(run_dir.path("t.tgz"), *tgz);
    RunOptions options;
    options.directory = run_dir.root;
    expect_refused(run_dir, "t.tgz", run_tavrin({"t.tgz", "13"}, options),
                   "Cannot read file t.tgz: a tar archive; extract the table first: tar -xOf "
                   "t.tgz | tavrin - 13\n");
  }
  // A 7z archive; the limit and a name that needs quoting, as the user gave them.
  if (run_tool({"7z", "a", "-bd", "t.7z", "t.bkp"}, "", tools_dir.root)) {
    TempDir run_dir;
    write_file(run_dir.path("my table.7z"), read_file(tools_dir.path("t.7z")));
    RunOptions options;
    options.directory = run_dir.root;
    expect_refused(run_dir, "my table.7z", run_tavrin({"my table.7z", "013"}, options),
                   "Cannot read file my table.7z: a 7z archive; extract the table first: 7z x -so "
                   "'my table.7z' | tavrin - 013\n");
  }
}

TEST_F(CompressedTable, RefusesATableCutInsideAMagicNumber) {
  struct Case {
    std::string bytes;
    std::string reason;  // empty: read as the text it may be
  };
  const std::vector<Case> cases = {
      {"\x1f", "it ends inside the magic number of a gzip file (1 byte); it is cut short"},
      {"\x28\xb5\x2f", "it ends inside the magic number of a zstd file (3 bytes); it is cut short"},
      {"\xfd"
       "7zX",
       "it ends inside the magic number of an xz file (4 bytes); it is cut short"},
      {"\x04\x22", "it ends inside the magic number of an lz4 file (2 bytes); it is cut short"},
      {"(", ""},
      {"BZh", ""},
      {"2 2 1 (1,1)", ""},
  };
  for (const Case& c : cases) {
    TempDir run_dir;
    write_file(run_dir.path("t.gz"), c.bytes);
    RunOptions options;
    options.directory = run_dir.root;
    const RunResult result = run_tavrin({"t.gz", "13"}, options);
    if (c.reason.empty()) {
      EXPECT_EQ(result.err, "") << c.bytes;
      EXPECT_EQ(result.exit_status, 0) << c.bytes;
      continue;
    }
    expect_refused(run_dir, "t.gz", result, "Cannot read file t.gz: " + c.reason + "\n");
  }
  // A plain one-line table is text, however short.
  write_file(dir.path("one.bkp"), "2 2 1 (1,1)");
  EXPECT_EQ(run({"one.bkp", "13"}).exit_status, 0);
  EXPECT_EQ(file("2_1-psr.txt"), "2 2 1 (1,1)\n");
}

TEST_F(CompressedTable, SkipsZeroPaddingAndReadsTextAfterTheCompressedData) {
  const std::string table = sample_table(3000, 8);
  const std::string text = "not a line\n7 7 7 (a line after the compressed data)\n";
  const std::string zeros(512, '\0');
  const std::string garbage = std::string("\x89\x01\x02\x03 binary", 11);
  struct Case {
    std::string tool;
    std::string after;
    std::string reason;  // of the read error; empty: read whole
  };
  const std::vector<Case> cases = {
      {"gzip", zeros, ""},
      {"xz", std::string(8, '\0'), ""},  // xz's stream padding
      {"bzip2", zeros, ""},
      {"gzip", text, ""},
      {"gzip", zeros + text, ""},
      {"bzip2", text, ""},
      {"xz", text, ""},
      {"zstd", text, ""},
      {"lz4", text, ""},
      {"lzma", text, ""},
      {"gzip", "\x1f", "it ends inside the magic number of a gzip file (1 byte); it is cut short"},
      {"gzip", garbage, "trailing garbage after the compressed data"},
      {"gzip", zeros + garbage, "trailing garbage after the compressed data"},
      {"zstd", garbage, "trailing garbage after the compressed data"},
      {"bzip2", "7 7 7 (text, then a NUL)" + std::string(1, '\0') + "\n",
       "trailing garbage after the compressed data"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> compressed = compress(c.tool, table);
    if (!compressed) {
      continue;
    }
    const std::string what = c.tool + " followed by " + std::to_string(c.after.size()) + " bytes";
    TempDir run_dir;
    write_file(run_dir.path("t.bkp"), *compressed + c.after);
    const RunResult result = run_tavrin_in(run_dir, {"t.bkp", "13"});
    if (c.reason.empty()) {
      EXPECT_EQ(result.err, "") << what;
      EXPECT_EQ(result.exit_status, 0) << what;
      const bool zeros_only = c.after.find_first_not_of('\0') == std::string::npos;
      expect_files(run_dir, reference_aspect_files(zeros_only ? table : table + text, 13),
                   {"t.bkp"}, what);
    } else {
      // The compressed table was read and checked whole: its lines stay.
      EXPECT_EQ(result.err, "Cannot read file t.bkp: " + c.reason + "\n") << what;
      EXPECT_EQ(result.exit_status, 1) << what;
      expect_files(run_dir, reference_aspect_files(table, 13), {"t.bkp"}, what);
    }
  }
}

TEST_F(CompressedTable, ReadsTablesOfAnyFormatsJoinedByCat) {
  // The first part large enough for several units (bzip2's blocks of 100 kB, pzstd's frames),
  // which a file has decoded on every core.
  const std::string first = sample_table(40000, 12);
  const std::string second = sample_table(3000, 13);
  const std::string third = sample_table(1000, 14);
  const auto made = [](const std::vector<std::string>& command, const std::string& text) {
    return run_tool(command, text);
  };
  struct Case {
    std::string what;
    std::vector<std::optional<std::string>> parts;  // first, second, and third when given
    std::string reason;  // of the read error, after the first part; empty: read whole
  };
  const std::vector<Case> cases = {
      {"gzip, xz", {made({"gzip", "-c"}, first), made({"xz", "-c"}, second)}, ""},
      {"gzip, zstd", {made({"gzip", "-c"}, first), made({"zstd", "-q", "-c"}, second)}, ""},
      {"gzip, text", {made({"gzip", "-c"}, first), second}, ""},
      {"bzip2 blocks, gzip, lz4",
       {made({"bzip2", "-1", "-c"}, first), made({"gzip", "-c"}, second),
        made({"lz4", "-q", "-c"}, third)},
       ""},
      {"pzstd frames, bzip2, text",
       {made({"pzstd", "-q", "-p", "2", "-c"}, first), made({"bzip2", "-c"}, second), third},
       ""},
      {"lz4, zero padding, lzma",
       {made({"lz4", "-q", "-c"}, first), std::string(100, '\0') + *made({"lzma", "-c"}, second)},
       ""},
      {"xz, bzip2", {made({"xz", "-c"}, first), made({"bzip2", "-c"}, second)}, ""},
      {"gzip, lzip",
       {made({"gzip", "-c"}, first), made({"lzip", "-c"}, second)},
       "compressed with lzip; decompress it first: lzip -dc NAME | tavrin - 13"},
  };
  for (const Case& c : cases) {
    if (std::any_of(c.parts.begin(), c.parts.end(), [](const auto& part) { return !part; })) {
      continue;  // a tool is missing
    }
    std::string bytes;
    for (const std::optional<std::string>& part : c.parts) {
      bytes += *part;
    }
    const std::string text =
        c.reason.empty() ? first + second + (c.parts.size() > 2 ? third : "") : first;
    const std::map<std::string, std::string> expected = reference_aspect_files(text, 13);
    // From a file, units are decoded on every core; through a pipe, the table as it comes.
    for (const bool through_pipe : {false, true}) {
      const std::string what = c.what + (through_pipe ? ", through a pipe" : ", from a file");
      const std::string name = through_pipe ? "t.fifo" : "t.bkp";
      TempDir run_dir;
      if (!through_pipe) {
        write_file(run_dir.path(name), bytes);
      }
      const RunResult result =
          through_pipe ? run_through_fifo(run_dir, bytes) : run_tavrin_in(run_dir, {name, "13"});
      if (c.reason.empty()) {
        EXPECT_EQ(result.err, "") << what;
        EXPECT_EQ(result.exit_status, 0) << what;
      } else {
        std::string message = "Cannot read file NAME: " + c.reason + "\n";
        for (size_t at = message.find("NAME"); at != std::string::npos; at = message.find("NAME")) {
          message.replace(at, 4, name);
        }
        EXPECT_EQ(result.err, message) << what;
        EXPECT_EQ(result.exit_status, 1) << what;
      }
      expect_files(run_dir, expected, {name}, what);
    }
  }
}

// A gzip member as bgzip writes it, its header telling the member's size in a 'BC' field, here
// `size_error` bytes off; nothing when gzip is missing.
std::optional<std::string> bgzf_member(const std::string& text, int size_error) {
  const std::optional<std::string> gzip = run_tool({"gzip", "-n", "-c"}, text);
  if (!gzip) {
    return std::nullopt;
  }
  const std::string body = gzip->substr(10);  // no name nor comment: a 10-byte header
  // Modulo 2^64, as the field is modulo 2^16: a negative error takes off.
  const size_t size_field = 10 + 8 + body.size() - 1 + static_cast<size_t>(size_error);
  std::string member = std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff", 10);
  member += std::string("\x06\0BC\x02\0", 6);
  member += static_cast<char>(size_field & 0xff);
  member += static_cast<char>((size_field >> 8) & 0xff);
  return member + body;
}

TEST_F(CompressedTable, ABgzipSizeThatDisagreesWithItsMemberIsAHint) {
  // Members of 300 lines, as bgzip cuts them, and one of 9 MiB of text, more than a unit's room,
  // which compresses to a member of a few kB; the sizes of some told wrong.
  std::vector<std::string> texts;
  const std::string lines = sample_table(3600, 15);
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', std::min(at + lines.size() / 12, lines.size() - 1)) + 1;
    texts.push_back(lines.substr(at, end - at));
    at = end;
  }
  std::string repeated;
  while (repeated.size() < (size_t{9} << 20)) {
    repeated += "5 2 3 (1,1,1,1,1)\n";
  }
  struct Case {
    std::string what;
    std::map<size_t, int> size_errors;  // by member
    bool large_member = false;          // the repeated text as the fourth member
  };
  const std::vector<Case> cases = {
      {"one member said shorter", {{3, -100}}},
      {"one member said longer", {{3, 40}}},
      {"two members said shorter and longer", {{1, -1}, {7, 1}}},
      {"the last member said longer", {{texts.size() - 1, 500}}},
      {"every member said longer",
       {{0, 9},
        {1, 9},
        {2, 9},
        {3, 9},
        {4, 9},
        {5, 9},
        {6, 9},
        {7, 9},
        {8, 9},
        {9, 9},
        {10, 9},
        {11, 9}}},
      {"a member of much text said longer", {{3, 1}}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> members = texts;
    if (c.large_member) {
      members.insert(members.begin() + 3, repeated);
    }
    std::string bytes;
    std::string table;
    for (size_t member = 0; member < members.size(); ++member) {
      const auto error = c.size_errors.find(member);
      const std::optional<std::string> made =
          bgzf_member(members[member], error == c.size_errors.end() ? 0 : error->second);
      ASSERT_TRUE(made);
      ASSERT_LT(made->size(), size_t{1} << 16) << "a member too large for its size field";
      bytes += *made;
      table += members[member];
    }
    const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
    for (const bool through_pipe : {false, true}) {
      const std::string what = c.what + (through_pipe ? ", through a pipe" : ", from a file");
      TempDir run_dir;
      const std::string name = through_pipe ? "t.fifo" : "t.gz";
      if (!through_pipe) {
        write_file(run_dir.path(name), bytes);
      }
      const RunResult result =
          through_pipe ? run_through_fifo(run_dir, bytes) : run_tavrin_in(run_dir, {name, "13"});
      EXPECT_EQ(result.err, "") << what;
      EXPECT_EQ(result.exit_status, 0) << what;
      expect_files(run_dir, expected, {name}, what);
    }
  }
}

TEST_F(CompressedTable, RefusesAGzipHeaderWithReservedFlags) {
  const std::string first = sample_table(3000, 9);
  const std::optional<std::string> head = compress("gzip", first);
  const std::optional<std::string> tail = compress("gzip", sample_table(100, 10));
  ASSERT_TRUE(head && tail);
  const std::string message = "Cannot read file t.bkp: a gzip header has reserved flags set\n";
  std::string flagged = *tail;
  flagged[3] = static_cast<char>(flagged[3] | 0x20);
  // In the first member: nothing is read.
  write_file(dir.path("t.bkp"), flagged);
  expect_refused(dir, "t.bkp", run({"t.bkp", "13"}), message);
  // In the second: the first member's lines are written.
  TempDir run_dir;
  write_file(run_dir.path("t.bkp"), *head + flagged);
  RunOptions options;
  options.directory = run_dir.root;
  const RunResult result = run_tavrin({"t.bkp", "13"}, options);
  EXPECT_EQ(result.err, message);
  EXPECT_EQ(result.exit_status, 1);
  expect_files(run_dir, reference_aspect_files(first, 13), {"t.bkp"}, "flags in the second");
}

TEST_F(CompressedTable, NamesTheLongWindowOfAZstdTable) {
  const std::string table = sample_table(100, 11);
  // From a pipe zstd cannot shrink the window to the input's size.
  const std::optional<std::string> compressed = run_tool({"zstd", "-c", "--long=30"}, table);
  if (!compressed) {
    GTEST_SKIP() << "no zstd";
  }
  write_file(dir.path("t.bkp"), *compressed);
  expect_refused(dir, "t.bkp", run({"t.bkp", "13"}),
                 "Cannot read file t.bkp: it was compressed with zstd --long=30, whose window "
                 "(1 GiB) is larger than zstd reads without being asked; if that much memory is "
                 "fine: zstd -dc --long=30 t.bkp | tavrin - 13\n");
}

}  // namespace
