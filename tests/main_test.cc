// Runs the built tavrin as a process in a temporary directory and checks its console texts, exit
// status and aspect files byte for byte.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "random_table.h"
#include "reference_reading.h"
#include "test_support.h"

using namespace std::string_literals;

namespace {

using TavrinRun = TavrinTest;

// Exact bytes the program prints on standard output when it is started with no arguments,
// including the blanks before some line feeds, since every comparison here is byte for byte. The
// first line alone is also what a lone "--" produces, which the options test checks as a prefix.
const char kUsage[] =
    "error; no filename \n"
    "tavrin (tessellon) is an application\n"
    "which searches for rectangles in a bouwkampcode tablecode\n"
    "file in the form 'order(n) width height e1 e2 ... en'\n"
    "where the ratio of width to height can be expressed\n"
    "as an integer ratio (aspect) with integers < or = to x\n"
    "The format for running the program is;\n"
    "tavrin 'filename' x \n"
    "squared rectangles with small aspect ratios are saved to\n"
    "file p_q-psr.txt where p:q is the aspect ratio\n"
    "and p and q are < or = to x\n";

// Exact stdout text for a table that loads while the argument count is wrong: one argument, or
// extra trailing words that are neither X nor a known option. It always comes with status 2.
const char kHints[] =
    "you need to provide aspect integer x after filename\n"
    "to find aspect ratios p:q where p, q < or = x \n";

// Builds the two-line stdout text for a table that cannot be opened, with the name inserted
// exactly as given. An empty name therefore yields "error; file  failed to load" with two blanks.
// The errno reason goes separately to stderr as "tavrin: NAME: reason" with status 1.
std::string load_error(const std::string& name) {
  return "error; file " + name + " failed to load\n" +
         "check filename and if file is present in same directory as tavrin\n";
}

// With no arguments at all, the usage goes to stdout only and the status is 2, the same as the
// hints case rather than the load-error status 1.
TEST_F(TavrinRun, WithoutArgumentsPrintsTheUsage) {
  const RunResult result = run({});
  EXPECT_EQ(result.out, kUsage);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 2);
}

// The table is opened before the argument count is looked at. A missing or unreadable table gives
// the load error and status 1 however many arguments follow. Only a table that opens leads to the
// hints and status 2 for a wrong count.
TEST_F(TavrinRun, ChecksTheTableBeforeTheArgumentCount) {
  write_file(dir.path("table.bkp"), "10 130 120 (1)\n");
  ASSERT_EQ(::mkdir(dir.path("folder").c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // The errno text ENOENT yields for the missing table, shared by the first three cases.
  const std::string missing = "tavrin: missing.bkp: No such file or directory\n";
  const std::vector<Case> cases = {
      {{"missing.bkp"}, load_error("missing.bkp"), missing, 1},
      {{"missing.bkp", "13"}, load_error("missing.bkp"), missing, 1},
      {{"missing.bkp", "13", "extra"}, load_error("missing.bkp"), missing, 1},
      {{"folder", "13"}, load_error("folder"), "tavrin: folder: Is a directory\n", 1},
      {{""}, load_error(""), "tavrin: : No such file or directory\n", 1},
      {{"table.bkp"}, kHints, "", 2},
      {{"table.bkp", "13", "extra"}, kHints, "", 2},
  };
  // Each case runs in the same directory, so the final listing proves that no case, failing or
  // not, left an aspect file behind.
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.out, c.out) << c.args[0] << " with " << c.args.size() << " arguments";
    EXPECT_EQ(result.err, c.err) << c.args[0] << " with " << c.args.size() << " arguments";
    EXPECT_EQ(result.exit_status, c.status);
  }
  EXPECT_EQ(list_directory(dir.root), (std::vector<std::string>{"folder", "table.bkp"}));
}

// When the arguments are in a familiar but wrong order, the classic stdout text and status stay as
// they were, and stderr adds the command that was probably meant. Options are moved to the front
// in their given order, and any word that needs it is shell-quoted: 'a b', and 'it'\''s.bkp' for
// the apostrophe.
TEST_F(TavrinRun, TellsTheCommandMeantByAClassicCommandLineOutOfOrder) {
  write_file(dir.path("o13.bkp"), "10 130 120 (1)\n");
  write_file(dir.path("it's.bkp"), "10 130 120 (1)\n");
  ASSERT_EQ(::mkdir(dir.path("folder").c_str(), 0755), 0);
  // Snapshot taken before the cases so the check afterwards proves that none of them created a
  // file or directory.
  const std::vector<std::string> listing = list_directory(dir.root);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  const std::string missing = "tavrin: 13: No such file or directory\n";
  // With -q in the "-q 13 it's.bkp" case, stdout is empty and the load-error text appears on
  // stderr instead. A suggestion is only made when the moved arguments would name an existing
  // regular file and every leftover word is a known option, so "folder", "nosuch.bkp", "extra" and
  // "-z" get none.
  const std::vector<Case> cases = {
      // The classic texts and status as ever, then the command with the options first.
      {{"o13.bkp", "13", "-q"},
       kHints,
       "tavrin: options go before the table: tavrin -q o13.bkp 13\n",
       2},
      {{"-C", "out", "o13.bkp", "13", "--stats", "-C", "a b"},
       kHints,
       "tavrin: options go before the table: tavrin -C out --stats -C 'a b' o13.bkp 13\n",
       2},
      {{"nosuch.bkp", "13", "--count"},
       load_error("nosuch.bkp"),
       "tavrin: nosuch.bkp: No such file or directory\n"
       "tavrin: options go before the table: tavrin --count nosuch.bkp 13\n",
       1},
      // X first and the table second.
      {{"13", "o13.bkp"},
       load_error("13"),
       missing + "tavrin: did you mean: tavrin o13.bkp 13\n",
       1},
      {{"-q", "13", "it's.bkp"},
       "",
       load_error("13") + missing + "tavrin: did you mean: tavrin -q 'it'\\''s.bkp' 13\n",
       1},
      {{"13", "o13.bkp", "--stats"},
       load_error("13"),
       missing + "tavrin: did you mean: tavrin --stats o13.bkp 13\n",
       1},
      // Nothing to tell of an order that would not help.
      {{"o13.bkp", "13", "extra"}, kHints, "", 2},
      {{"o13.bkp", "13", "-z"}, kHints, "", 2},
      {{"13", "folder"}, load_error("13"), missing, 1},
      {{"13", "nosuch.bkp"}, load_error("13"), missing, 1},
      {{"13", "o13.bkp", "extra"}, load_error("13"), missing, 1},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    const std::string context = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.out, c.out) << context;
    EXPECT_EQ(result.err, c.err) << context;
    EXPECT_EQ(result.exit_status, c.status) << context;
  }
  EXPECT_EQ(list_directory(dir.root), listing);
  // The command told runs as printed.
  const RunResult meant = run({"-C", "out", "--stats", "-C", "a b", "o13.bkp", "13"});
  // The suggested command really works. The last -C given wins, so the aspect file lands in the
  // directory "a b", and 130:120 reduces by 10 to 13:12, within the limit 13.
  EXPECT_EQ(meant.exit_status, 0);
  EXPECT_EQ(read_file(dir.path("a b/13_12-psr.txt")), "10 130 120 (1)\n");
}

// The options a user tries first, as with GNU tools. A unique prefix such as --vers is taken for
// --version; --verbose is unknown; a value given to a flag that takes none, or a limit below 1, is
// rejected with status 2 before the table is read.
TEST_F(TavrinRun, TakesTheOptionsAUnixUserTriesFirst) {
  write_file(dir.path("t.bkp"), "1 5 5 from the file\n");
  write_file(dir.path("-x"), "2 10 5 from a table named -x\n");
  struct Case {
    std::vector<std::string> args;
    std::string out_starts;
    std::string err;
    int status;
  };
  // The help opens with its own usage lines, as a GNU tool's does.
  const std::string help_start =
      "Usage: tavrin [OPTION]... TABLE X\n  or:  tavrin [OPTION]... -x N [TABLE]...\n";
  // Trailer every option error ends with on stderr.
  const std::string unknown = "Try 'tavrin --help' for more information.\n";
  const std::vector<Case> cases = {
      {{"--help"}, help_start, "", 0},
      {{"-h"}, help_start, "", 0},
      {{"--help", "t.bkp", "13"}, help_start, "", 0},
      {{"--version"}, "tavrin 1.1.0\n", "", 0},
      {{"-V"}, "tavrin 1.1.0\n", "", 0},
      {{"-z", "t.bkp", "13"}, "", "tavrin: unknown option -z\n" + unknown, 2},
      {{"-q", "t.bkp", "13"}, "", "", 0},
      {{"--vers"}, "tavrin 1.1.0\n", "", 0},
      {{"--verbose"}, "", "tavrin: unknown option --verbose\n" + unknown, 2},
      {{"--count=13"}, "", "tavrin: option '--count' doesn't allow an argument\n" + unknown, 2},
      {{"--limit=0", "t.bkp"},
       "",
       "tavrin: invalid limit '0': a whole number of at least 1 is needed\n" + unknown,
       2},
      {{"--"}, "error; no filename \n", "", 2},
      {{"--", "-x"}, kHints, "", 2},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    // Only the start of stdout is compared, since the help text is long and only its opening usage
    // lines are fixed here.
    EXPECT_EQ(result.out.substr(0, c.out_starts.size()), c.out_starts) << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
    EXPECT_EQ(result.exit_status, c.status) << c.args[0];
  }
  EXPECT_NE(run({"--help"}).out.find("\n  -x, --limit=N "), std::string::npos);
  // Of all the cases, only "-q t.bkp 13" selected anything, which is why exactly one aspect file
  // exists beside the two tables.
  EXPECT_EQ(list_directory(dir.root), (std::vector<std::string>{"-x", "1_1-psr.txt", "t.bkp"}));

  // A table named -x, after -- or as it is; - for standard input.
  EXPECT_EQ(run({"--", "-x", "13"}).exit_status, 0);
  // Both this run and the one before it read the file named -x as the table, which is why its 2:1
  // line appears twice.
  EXPECT_EQ(run({"-x", "13"}).exit_status, 0);
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5 from a table named -x\n2 10 5 from a table named -x\n");
  RunOptions piped = options();
  piped.input = "1 7 7 from standard input\n";
  // "-" reads standard input, and the line is appended after the one the earlier -q run wrote into
  // 1_1-psr.txt.
  const RunResult from_stdin = run_tavrin({"-", "13"}, piped);
  EXPECT_EQ(from_stdin.out, "Processing...\n");
  EXPECT_EQ(from_stdin.exit_status, 0);
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5 from the file\n1 7 7 from standard input\n");
}

TEST_F(TavrinRun, EndsWithASummaryOnATerminalOnly) {
  write_file(dir.path("t.bkp"), "1 5 5\n2 10 5\n3 7 7\n4 33 32\n");
  write_file(dir.path("1_1-psr.txt"), "1 9 9 from before\n");
  const TerminalRun terminal = run_on_terminal(dir, {"t.bkp", "13"}, 80, "xterm");
  EXPECT_EQ(terminal.exit_status, 0);
  EXPECT_EQ(terminal.out, "Processing...\n");
  EXPECT_EQ(terminal.screen.rfind("tavrin: 4 lines, 3 selected into 2 files (1 new), 27 B in ", 0),
            0u)
      << terminal.screen;
  // The summary's line feed reaches the screen as CR LF, the way a terminal's output processing
  // turns it.
  EXPECT_EQ(terminal.screen.substr(terminal.screen.size() - 16), " s, from t.bkp\r\n")
      << terminal.screen;
  // A dumb terminal, or standard error in a file, gets nothing.
  EXPECT_EQ(run_on_terminal(dir, {"t.bkp", "13"}, 80, "dumb").screen, "");
  // Without a terminal, a normal run writes nothing at all to stderr.
  EXPECT_EQ(run({"t.bkp", "13"}).err, "");
}

// An empty table still prints the announcement and exits 0, but creates no aspect file.
TEST_F(TavrinRun, EmptyTableOnlyAnnouncesTheRun) {
  write_file(dir.path("empty.bkp"), "");
  const RunResult result = run({"empty.bkp", "13"});
  EXPECT_EQ(result.out, "Processing...\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(list_directory(dir.root), std::vector<std::string>{"empty.bkp"});
}

// X is read leniently: leading blanks and a plus sign are skipped, reading stops at the first
// non-digit, and anything without leading digits, zero or negative selects nothing yet still exits
// 0. For the table, 14:12 reduces to 7:6, 24:22 to 12:11 and 26:24 to 13:12.
TEST_F(TavrinRun, ReadsTheLimitLeniently) {
  struct Case {
    std::string limit;
    std::vector<std::string> files;
  };
  const std::string huge = "3 9223372036854775807 1";
  const std::vector<Case> cases = {
      {"abc", {}},
      {"0", {}},
      {"", {}},
      {"-3", {}},
      {"12abc", {"12_11-psr.txt", "1_1-psr.txt", "7_6-psr.txt"}},
      {" 7", {"1_1-psr.txt", "7_6-psr.txt"}},
      {"+13", {"12_11-psr.txt", "13_12-psr.txt", "1_1-psr.txt", "7_6-psr.txt"}},
      {"99999999999999999999999",
       {"12_11-psr.txt", "13_12-psr.txt", "1_1-psr.txt", "7_6-psr.txt",
        "9223372036854775807_1-psr.txt"}},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, so one case's files cannot appear in the next case's
    // listing.
    TempDir run_dir;
    write_file(run_dir.path("t.bkp"), "1 5 5\n2 14 12\n3 24 22\n4 26 24\n" + huge + "\n");
    const RunResult result = run_tavrin_in(run_dir, {"t.bkp", c.limit});
    EXPECT_EQ(result.out, "Processing...\n");
    EXPECT_EQ(result.exit_status, 0);
    std::vector<std::string> expected = c.files;
    expected.push_back("t.bkp");
    // Sorted to match the order list_directory returns, as every expected listing in these tests
    // is written.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list_directory(run_dir.root), expected) << "x = '" << c.limit << "'";
  }
}

TEST_F(TavrinRun, CopiesSelectedLinesExactlyIntoTheirFiles) {
  // Adjacent literals are joined with the one marked s, so the whole table is a std::string and
  // the NUL byte inside it is kept rather than ending the text.
  const std::string table =
      "order width height sizes\n"                     // heading: not a rectangle
      "10 130 120 (56,42)(16,26)  \n"                  // 13:12, trailing blanks kept
      "9 33 32 (18,15)\n"                              // 33:32, over the limit
      "\n"                                             // empty
      "13 98\n"                                        // too few fields
      "5 0 7\n"                                        // not a rectangle
      "5 -4 6\n"                                       // not a rectangle
      "10\t120\t130\t(x)\r\n"                          // 12:13, tabs and CR kept
      "  21 112 112 \x01\xfe\0(1)\n"s                  // 1:1, odd bytes kept
      "3 18446744073709551629 18446744073709551628\n"  // too large
      "11 260 240 (2)\n"                               // 13:12 again
      "21 7 7 last line without a line feed";          // 1:1
  write_file(dir.path("table.bkp"), table);
  const RunResult result = run({"table.bkp", "13"});
  EXPECT_EQ(result.out, "Processing...\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  // Only three ratios are chosen: 130:120 and 260:240 both reduce to 13:12, 120:130 to 12:13, and
  // 112:112 and 7:7 to 1:1. A value past 64 bits is dropped rather than reduced.
  EXPECT_EQ(list_directory(dir.root), (std::vector<std::string>{"12_13-psr.txt", "13_12-psr.txt",
                                                                "1_1-psr.txt", "table.bkp"}));
  EXPECT_EQ(file("13_12-psr.txt"), "10 130 120 (56,42)(16,26)  \n11 260 240 (2)\n");
  EXPECT_EQ(file("12_13-psr.txt"), "10\t120\t130\t(x)\r\n");
  // The last table line had no line feed, and one is added in the aspect file so every line there
  // is whole.
  EXPECT_EQ(file("1_1-psr.txt"),
            "  21 112 112 \x01\xfe\0(1)\n21 7 7 last line without a line feed\n"s);
}

// Two runs append rather than overwrite, so each selected line appears twice. New files get 0666
// masked by the umask: 0666 & ~077 = 0600.
TEST_F(TavrinRun, AppendsAcrossRunsUnderTheUmask) {
  write_file(dir.path("t.bkp"), "1 5 5 (a)\n2 10 5 (b)\n");
  RunOptions options = this->options();
  options.umask = 077;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run_tavrin({"t.bkp", "2"}, options).exit_status, 0);
  }
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5 (a)\n1 5 5 (a)\n");
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5 (b)\n2 10 5 (b)\n");
  struct stat info {};
  ASSERT_EQ(::stat(dir.path("1_1-psr.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(TavrinRun, ReportsEachLineThatCannotBeOpenedAndGoesOn) {
  write_file(dir.path("t.bkp"), "1 5 5\n2 10 5\n3 7 7\n");
  // A directory in place of the 1:1 file makes every open of it fail.
  ASSERT_EQ(::mkdir(dir.path("1_1-psr.txt").c_str(), 0755), 0);
  RunOptions options = this->options();
  // Stderr is merged into stdout so that the order of the notices against the announcement can be
  // checked.
  options.merge_error_into_output = true;
  const RunResult result = run_tavrin({"t.bkp", "13"}, options);
  // One notice for each of the two 1:1 lines, then a single closing errno line, while the 2:1 line
  // is still written and the status becomes 1.
  EXPECT_EQ(result.out,
            "Processing...\n"
            "Cannot open file 1_1-psr.txt for output.\n"
            "Cannot open file 1_1-psr.txt for output.\n"
            "tavrin: 1_1-psr.txt: Is a directory\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5\n");
}

TEST_F(TavrinRun, ReportsAFullDiskAndKeepsTheOtherFiles) {
  write_file(dir.path("t.bkp"), "1 5 5\n2 10 5\n");
  // Writes through this link fail with ENOSPC. The failure is reported once, and the other aspect
  // file is still written in full.
  ASSERT_EQ(::symlink("/dev/full", dir.path("1_1-psr.txt").c_str()), 0);
  const RunResult result = run({"t.bkp", "13"});
  EXPECT_EQ(result.out, "Processing...\n");
  EXPECT_EQ(result.err, "Cannot write to file 1_1-psr.txt: No space left on device\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5\n");
}

// The file-size limit cuts a write short partway through a line. The program must not be killed by
// the resulting signal (signal 0 expected), must exit 1, and must leave only the whole lines that
// fit.
TEST_F(TavrinRun, FileSizeLimitLeavesOnlyWholeLines) {
  const std::string line = "1 5 5 " + std::string(94, 'e');  // 100 bytes with its line feed
  std::string table;
  for (int i = 0; i < 20; ++i) {
    table += line + "\n2 10 5\n";
  }
  write_file(dir.path("t.bkp"), table);
  RunOptions options = this->options();
  options.file_size_limit = 1050;  // ten lines and half of the eleventh
  const RunResult result = run_tavrin({"t.bkp", "13"}, options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  std::string ten_lines;
  for (int i = 0; i < 10; ++i) {
    ten_lines += line + "\n";
  }
  EXPECT_EQ(file("1_1-psr.txt"), ten_lines);
  // The 2:1 file is untouched by the limit: 20 lines of 7 bytes, 140 bytes in all, well below
  // 1050.
  EXPECT_EQ(file("2_1-psr.txt").size(), 20 * 7u);
  EXPECT_NE(result.err.find("Cannot write to file 1_1-psr.txt: File too large\n"),
            std::string::npos);
}

// The aspect file is the table itself in one of three ways: the same name, a symbolic link or a
// hard link. The program reports it once, leaves the table byte for byte as it was, and still
// writes the other ratios.
TEST_F(TavrinRun, NeverWritesIntoTheTableItself) {
  const std::string table = "1 5 5 (a)\n2 10 5\n1 7 7 (b)\n";
  for (const std::string how : {"direct", "symbolic link", "hard link"}) {
    TempDir run_dir;
    std::string table_name = "1_1-psr.txt";
    if (how == "direct") {
      write_file(run_dir.path(table_name), table);
    } else {
      table_name = "table.bkp";
      write_file(run_dir.path(table_name), table);
      const std::string aspect = run_dir.path("1_1-psr.txt");
      ASSERT_EQ(how == "hard link" ? ::link(run_dir.path(table_name).c_str(), aspect.c_str())
                                   : ::symlink(table_name.c_str(), aspect.c_str()),
                0);
    }
    const RunResult result = run_tavrin_in(run_dir, {table_name, "13"});
    EXPECT_EQ(result.out, "Processing...\n") << how;
    EXPECT_EQ(result.err, "Cannot write to file 1_1-psr.txt: it is the table file\n") << how;
    EXPECT_EQ(result.exit_status, 1) << how;
    EXPECT_EQ(read_file(run_dir.path(table_name)), table) << how;
    EXPECT_EQ(read_file(run_dir.path("2_1-psr.txt")), "2 10 5\n") << how;
  }
}

TEST_F(TavrinRun, ReportsAReadErrorInTheTable) {
  // Reading the start of /proc/self/mem opens fine and then fails with an I/O error.
  const RunResult result = run({"/proc/self/mem", "13"});
  // The table opened, so this is a read failure rather than a load error: no load text on stdout,
  // a "Cannot read file" line on stderr, and status 1.
  EXPECT_EQ(result.out, "Processing...\n");
  EXPECT_EQ(result.err, "Cannot read file /proc/self/mem: Input/output error\n");
  EXPECT_EQ(result.exit_status, 1);
}

TEST_F(TavrinRun, ReadsAPipeAndOddlyNamedTables) {
  RunOptions options = this->options();
  options.input = "1 5 5 piped\n";
  // /dev/stdin is taken as an ordinary table name and reads the piped input.
  EXPECT_EQ(run_tavrin({"/dev/stdin", "13"}, options).exit_status, 0);
  // A name beginning with '-', holding spaces and non-ASCII bytes, is still read as the table
  // here.
  const std::string odd_name = "-table with spaces \xc3\xa9.bkp";
  write_file(dir.path(odd_name), "2 10 5 named\n");
  EXPECT_EQ(run({odd_name, "13"}).exit_status, 0);
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5 piped\n");
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5 named\n");
}

TEST_F(TavrinRun, RandomTablesMatchTheReferenceReading) {
  // A fixed seed, so every run of the test builds the same three tables.
  std::mt19937 random(20261212);
  for (const int64_t limit : {int64_t{13}, int64_t{1}, int64_t{1000}}) {
    TempDir run_dir;
    const std::string table = random_table(80000, random);  // a few read chunks
    write_file(run_dir.path("t.bkp"), table);
    const RunResult result = run_tavrin_in(run_dir, {"t.bkp", std::to_string(limit)});
    EXPECT_EQ(result.exit_status, 0);
    const std::map<std::string, std::string> expected = reference_aspect_files(table, limit);
    // Guards the test's own strength: with limit 1 only 1:1 can be chosen, otherwise at least ten
    // ratios should appear.
    EXPECT_GE(expected.size(), limit == 1 ? 1u : 10u) << "the table should select many ratios";
    // Starting from the table's name, the listing check also proves that no aspect file beyond
    // those the reference expects was made.
    std::vector<std::string> names = {"t.bkp"};
    for (const auto& [name, bytes] : expected) {
      names.push_back(name);
      EXPECT_EQ(read_file(run_dir.path(name)), bytes) << name;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(list_directory(run_dir.root), names) << "x = " << limit;
  }
}

TEST_F(TavrinRun, ReportsAStandardOutputThatCannotBeWritten) {
  write_file(dir.path("t.bkp"), "1 5 5\n");
  // The shell passes the program path as $0 and sends stdout to /dev/full. Writing the
  // announcement fails, which is reported on stderr with status 1, but the selected line is still
  // written.
  const RunResult result =
      run_process({"/bin/sh", "-c", "exec \"$0\" t.bkp 13 > /dev/full", tavrin_path()}, options());
  EXPECT_EQ(result.err, "tavrin: standard output: No space left on device\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5\n");
}

TEST_F(TavrinRun, ReadsATableFromAFifo) {
  ASSERT_EQ(::mkfifo(dir.path("t.fifo").c_str(), 0644), 0);
  StartedProcess process = start_process(tavrin_command({"t.fifo", "13"}), options());
  {
    // Opening the FIFO for writing blocks until the program opens it to read. Leaving the block
    // closes the writer, which gives the program end of file.
    std::ofstream writer(dir.path("t.fifo"), std::ios::binary);  // waits for the reader
    writer << "1 5 5 through a fifo\n2 10 5";
  }
  const RunResult result = wait_for(process);
  EXPECT_EQ(result.out, "Processing...\n");
  EXPECT_EQ(result.exit_status, 0);
  // The final "2 10 5" arrived without a line feed and gets one in its aspect file.
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5 through a fifo\n");
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5\n");
}

TEST_F(TavrinRun, ATableThatCannotBeReadIsALoadError) {
  write_file(dir.path("t.bkp"), "1 5 5\n");
  ASSERT_EQ(::chmod(dir.path("t.bkp").c_str(), 0), 0);
  // The directory is opened to all so that the unprivileged user reaches the file and is refused
  // only by the file's own mode.
  ASSERT_EQ(::chmod(dir.root.c_str(), 0777), 0);
  RunOptions options = this->options();
  options.user_id = 65534;  // root reads anything: run as nobody
  const RunResult result = run_tavrin({"t.bkp", "13"}, options);
  // Status 127 is taken to mean the program could not be started as that user at all, so nothing
  // about permissions would be shown.
  if (result.exit_status == 127) {
    GTEST_SKIP() << "the program cannot be run as another user from where it was built";
  }
  EXPECT_EQ(result.out, load_error("t.bkp"));
  EXPECT_EQ(result.err, "tavrin: t.bkp: Permission denied\n");
  EXPECT_EQ(result.exit_status, 1);
  // A table that cannot be read gives the load error and creates no aspect file.
  EXPECT_FALSE(file_exists(dir.path("1_1-psr.txt")));
}

TEST_F(TavrinRun, DoesItsWorkWhenStandardOutputIsAClosedPipe) {
  write_file(dir.path("t.bkp"), "1 5 5\n2 10 5\n");
  RunOptions options = this->options();
  // The process is not killed by SIGPIPE (signal 0 expected). It reports the broken pipe, exits 1,
  // and still writes every aspect file.
  options.output_to_closed_pipe = true;
  const RunResult result = run_tavrin({"t.bkp", "13"}, options);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "tavrin: standard output: Broken pipe\n");
  EXPECT_EQ(file("1_1-psr.txt"), "1 5 5\n");
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5\n");
}

TEST_F(TavrinRun, StartedWithoutStandardDescriptorsWritesNoTextIntoAspectFiles) {
  // A line that cannot be written, after one that opened an aspect file, makes an error text:
  // the table and that aspect file could otherwise take the numbers of the closed descriptors
  // and receive the text.
  write_file(dir.path("t.bkp"), "2 10 5\n1 5 5\n3 15 5\n");
  // The directory makes the 1:1 line fail after 2 10 5 has opened its file, and before 3 15 5
  // opens another. Each aspect file is then checked to hold only its own line.
  ASSERT_EQ(::mkdir(dir.path("1_1-psr.txt").c_str(), 0755), 0);
  for (const std::vector<int>& closed : {std::vector<int>{0, 2}, std::vector<int>{0, 1, 2},
                                         std::vector<int>{1}, std::vector<int>{2}}) {
    ::unlink(dir.path("2_1-psr.txt").c_str());
    ::unlink(dir.path("3_1-psr.txt").c_str());
    RunOptions options = this->options();
    options.closed_descriptors = closed;
    // Run directly: a wrapper such as valgrind would not hand the closed descriptors on.
    const RunResult result = run_process({tavrin_path(), "t.bkp", "13"}, options);
    EXPECT_EQ(result.exit_status, 1) << closed.size() << " closed, first " << closed[0];
    EXPECT_EQ(file("2_1-psr.txt"), "2 10 5\n") << closed.size() << " closed, first " << closed[0];
    EXPECT_EQ(file("3_1-psr.txt"), "3 15 5\n") << closed.size() << " closed, first " << closed[0];
  }
}

TEST_F(TavrinRun, LinkedAspectNamesReceiveTheirLinesInTableOrder) {
  std::string table;
  std::string expected;
  for (int n = 0; n < 3000; ++n) {
    // Lines with n % 3 giving 1:1 or 2:1 both land in the one shared file, so expected holds those
    // two-thirds in table order.
    const int p = 1 + n % 3;  // 1:1 and 2:1 share a file, 3:1 has its own
    const std::string line = std::to_string(n) + " " + std::to_string(5 * p) + " 5 (" +
                             std::string(static_cast<size_t>(n % 7), 'x') + ")";
    table += line + "\n";
    if (p != 3) {
      expected += line + "\n";
    }
  }
  write_file(dir.path("t.bkp"), table);
  // Either way round, a symbolic link may be made before the file it names: 2:1 names 1:1's
  // file, or 1:1 names 2:1's.
  for (const std::string how :
       {"hard link", "symbolic link", "symbolic link to a file not made yet",
        "symbolic link from a name not made yet"}) {
    ::unlink(dir.path("1_1-psr.txt").c_str());
    ::unlink(dir.path("2_1-psr.txt").c_str());
    ::unlink(dir.path("3_1-psr.txt").c_str());
    // Only these two cases make the target file first (empty). The other two leave the link's
    // target to be created by the run.
    if (how == "hard link" || how == "symbolic link") {
      write_file(dir.path("1_1-psr.txt"), "");
    }
    // True when 1_1-psr.txt is the link and 2_1-psr.txt is its target, the opposite of the other
    // link cases.
    const bool from_one = how == "symbolic link from a name not made yet";
    ASSERT_EQ(how == "hard link"
                  ? ::link(dir.path("1_1-psr.txt").c_str(), dir.path("2_1-psr.txt").c_str())
                  : ::symlink(from_one ? "2_1-psr.txt" : "1_1-psr.txt",
                              dir.path(from_one ? "1_1-psr.txt" : "2_1-psr.txt").c_str()),
              0);
    const RunResult result = run({"t.bkp", "13"});
    EXPECT_EQ(result.exit_status, 0) << how;
    EXPECT_EQ(result.err, "") << how;
    EXPECT_TRUE(file("1_1-psr.txt") == expected) << how << ": lines out of table order";
    EXPECT_TRUE(file("2_1-psr.txt") == expected) << how << ": lines out of table order";
    // The 3:1 file holds exactly the remaining lines, so no line went astray or was written twice
    // through the links.
    EXPECT_EQ(file("3_1-psr.txt").size(), table.size() - expected.size()) << how;
  }
}

TEST_F(TavrinRun, MovesAPartialLastLineAsideBeforeAppending) {
  write_file(dir.path("t.bkp"), "1 5 5 new\n2 10 5 new\n3 15 5 new\n");
  // The trailing partial line "1 8 8 cut sh" is 12 bytes and is moved aside. The whole lines
  // before it stay, and new lines are appended after them.
  write_file(dir.path("1_1-psr.txt"), "1 7 7 whole\n1 8 8 cut sh");  // a run killed mid-write
  // Here the whole file is a single partial line, 25 bytes, and it is appended to the existing
  // .partial file rather than replacing it.
  write_file(dir.path("2_1-psr.txt"), "2 4 2 no line feed at all");
  write_file(dir.path("2_1-psr.txt.partial"), "kept from before\n");
  write_file(dir.path("3_1-psr.txt"), "3 9 3 whole\n");
  const RunResult result = run({"t.bkp", "13"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err,
            "tavrin: 1_1-psr.txt: a partial line at its end (12 bytes) was moved to "
            "1_1-psr.txt.partial\n"
            "tavrin: 2_1-psr.txt: a partial line at its end (25 bytes) was moved to "
            "2_1-psr.txt.partial\n");
  EXPECT_EQ(file("1_1-psr.txt"), "1 7 7 whole\n1 5 5 new\n");
  EXPECT_EQ(file("1_1-psr.txt.partial"), "1 8 8 cut sh");
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5 new\n");
  EXPECT_EQ(file("2_1-psr.txt.partial"), "kept from before\n2 4 2 no line feed at all");
  EXPECT_EQ(file("3_1-psr.txt"), "3 9 3 whole\n3 15 5 new\n");
  // A file ending in a line feed is appended to directly, with no .partial file made for it.
  EXPECT_FALSE(file_exists(dir.path("3_1-psr.txt.partial")));
  // The next run finds whole lines and says nothing.
  const RunResult again = run({"t.bkp", "13"});
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(file("2_1-psr.txt"), "2 10 5 new\n2 10 5 new\n");
}

}  // namespace
