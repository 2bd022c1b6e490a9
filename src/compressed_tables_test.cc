// Runs the built tavrin on tables compressed by the usual command-line tools, whole, through a
// pipe, in concatenated members and damaged, and checks the files against the reference reading
// of the plain table.

#include <unistd.h>

#include <algorithm>
#include <map>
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
};

// The bytes compressed by the format's own tool.
std::string compress(const Format& format, const std::string& bytes) {
  RunOptions options;
  options.input = bytes;
  const RunResult result = run_process({format.name, "-c"}, options);
  EXPECT_EQ(result.exit_status, 0) << format.name << ": " << result.err;
  return result.out;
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

TEST_F(CompressedTable, IsReadByItsContentFromAFileOrAPipe) {
  const std::string table = sample_table(6000, 1);
  const std::map<std::string, std::string> expected = reference_aspect_files(table, 13);
  ASSERT_GE(expected.size(), 20u);
  for (const Format& format : kFormats) {
    const std::string compressed = compress(format, table);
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
    EXPECT_EQ(result.exit_status, 0) << format.name << " through a pipe: " << result.err;
    expect_files(piped_dir, expected, {}, format.name + " through a pipe");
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
    TempDir run_dir;
    write_file(run_dir.path("t"), compress(format, first) + compress(format, second));
    RunOptions options;
    options.directory = run_dir.root;
    const RunResult result = run_tavrin({"t", "13"}, options);
    EXPECT_EQ(result.err, "") << format.name;
    EXPECT_EQ(result.exit_status, 0) << format.name;
    expect_files(run_dir, expected, {"t"}, format.name + ", two members");
  }
}

TEST_F(CompressedTable, DamageIsAReadErrorLeavingWholeLinesOnly) {
  const std::string table = sample_table(60000, 4);  // several blocks of lines
  const std::map<std::string, std::string> whole = reference_aspect_files(table, 13);
  // Where each format keeps a checksum of the data near its end: gzip's CRC-32 is 8 bytes from
  // the end, xz's footer CRC-32 12, zstd's content checksum 4, bzip2's stream CRC just before
  // the last byte.
  const std::map<std::string, size_t> checksum_from_end = {
      {"gzip", 8}, {"bzip2", 2}, {"xz", 12}, {"zstd", 1}};
  for (const Format& format : kFormats) {
    const std::string compressed = compress(format, table);
    std::string flipped = compressed;
    for (size_t i = compressed.size() / 2; i < compressed.size() / 2 + 16; ++i) {
      flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
    }
    std::string bad_checksum = compressed;
    const size_t at = compressed.size() - checksum_from_end.at(format.name);
    bad_checksum[at] = static_cast<char>(bad_checksum[at] ^ 0x01);
    const std::vector<std::pair<std::string, std::string>> damages = {
        {"cut short", compressed.substr(0, compressed.size() * 6 / 10)},
        {"bad bytes in the middle", flipped},
        {"wrong checksum", bad_checksum},
    };
    for (const auto& [damage, bytes] : damages) {
      const std::string what = format.name + ", " + damage;
      TempDir run_dir;
      write_file(run_dir.path("t.bkp"), bytes);
      RunOptions options;
      options.directory = run_dir.root;
      const RunResult result = run_tavrin({"t.bkp", "13"}, options);
      EXPECT_EQ(result.exit_status, 1) << what;
      EXPECT_EQ(result.err.rfind("Cannot read file t.bkp: ", 0), 0u) << what << ": " << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << what;
      if (damage == "cut short") {
        EXPECT_EQ(result.err, "Cannot read file t.bkp: " + format.reason_of_cut + "\n") << what;
      }
      // Each file holds whole lines. Cut short or with a wrong checksum, they are the start of
      // what the whole table gives; bad bytes may decode into other lines before a check of
      // the format fails, which no streaming reader can tell sooner.
      size_t lines_written = 0;
      for (const std::string& name : list_directory(run_dir.root)) {
        if (name == "t.bkp") {
          continue;
        }
        const std::string part = read_file(run_dir.path(name));
        EXPECT_TRUE(part.empty() || part.back() == '\n') << what << ": " << name;
        lines_written += static_cast<size_t>(std::count(part.begin(), part.end(), '\n'));
        if (damage != "bad bytes in the middle") {
          ASSERT_TRUE(whole.count(name) == 1) << what << ": " << name;
          EXPECT_TRUE(whole.at(name).compare(0, part.size(), part) == 0) << what << ": " << name;
        }
      }
      if (damage == "wrong checksum" && format.name != "bzip2") {
        EXPECT_GT(lines_written, 0u) << what << ": the lines before the damage are lost";
      }
    }
  }
}

}  // namespace
