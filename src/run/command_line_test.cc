/*
 * Tests parse_command_line and classic_in_order through tables of cases. Each case gives the
 * arguments and the fields the Command should hold, and a loop checks each field with the printed
 * arguments as context. The cases cover the classic form, the -x form that reads every operand as
 * a table, help and version, wrong options with their exact messages, and options after X moved in
 * front of the table. The last test makes a file named "-x" and parses from inside its directory.
 */
#include "run/command_line.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using Form = Command::Form;

// These cases show both readings. Without -x, options stop at the table, so "-3" after t.bkp is X,
// and a trailing "-q" stays an operand with quiet false. With -x, options may stand anywhere, and
// no operand means standard input "-". "--sta" is rewritten to "--stats" before getopt_long sees
// it, and "+5" passes as a limit kept as written.
TEST(CommandLine, ReadsTheClassicFormAndTheOptionsAsGnuToolsDo) {
  struct Case {
    std::vector<std::string> arguments;
    Form form;
    std::vector<std::string> operands;
    std::string limit;
    std::string directory;
    bool count, quiet, stats;
  };
  const Case cases[] = {
      {{}, Form::kUsage, {}, "", "", false, false, false},
      {{"t.bkp", "13"}, Form::kClassic, {"t.bkp", "13"}, "13", "", false, false, false},
      {{"t.bkp"}, Form::kClassic, {"t.bkp"}, "", "", false, false, false},
      {{"t.bkp", "-3"}, Form::kClassic, {"t.bkp", "-3"}, "-3", "", false, false, false},
      {{"t.bkp", "13", "-q"}, Form::kClassic, {"t.bkp", "13", "-q"}, "13", "", false, false, false},
      {{"-", "13"}, Form::kClassic, {"-", "13"}, "13", "", false, false, false},
      {{"--", "-t.bkp", "13"}, Form::kClassic, {"-t.bkp", "13"}, "13", "", false, false, false},
      {{"-q", "t.bkp", "13"}, Form::kClassic, {"t.bkp", "13"}, "13", "", false, true, false},
      {{"-x", "13", "a.gz", "b.xz"},
       Form::kTables,
       {"a.gz", "b.xz"},
       "13",
       "",
       false,
       false,
       false},
      {{"-x13"}, Form::kTables, {"-"}, "13", "", false, false, false},
      {{"--limit=1000", "--count", "a"}, Form::kTables, {"a"}, "1000", "", true, false, false},
      {{"--limit", "7", "--stats", "-"}, Form::kTables, {"-"}, "7", "", false, false, true},
      {{"-qC", "out dir", "-x", "13", "t"},
       Form::kTables,
       {"t"},
       "13",
       "out dir",
       false,
       true,
       false},
      {{"--dir=o", "--qui", "--cou", "--sta", "-x", "+5"},
       Form::kTables,
       {"-"},
       "+5",
       "o",
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    const Command command = parse_command_line(c.arguments);
    const std::string context = ::testing::PrintToString(c.arguments);
    // The problem is printed so that a case that fell to kWrong shows why.
    EXPECT_EQ(command.form, c.form) << context << ": " << command.problem;
    EXPECT_EQ(command.operands, c.operands) << context;
    EXPECT_EQ(command.limit_argument, c.limit) << context;
    EXPECT_EQ(command.directory, c.directory) << context;
    EXPECT_EQ(command.count, c.count) << context;
    EXPECT_EQ(command.quiet, c.quiet) << context;
    EXPECT_EQ(command.stats, c.stats) << context;
  }
}

// Reading stops at the first problem. With "-qz", only z is named, because option_as_given builds
// a short option from optopt even inside a bundle. "--count=3" is named in full through
// long_name(optopt). "--verbose=1" leaves optopt at 0, so it is reported as unknown with the "=1"
// cut off. "-x -3" takes "-3" as -x's value, and the '-' in it fails is_whole_number.
TEST(CommandLine, StopsAtHelpOrVersionAndSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> arguments;
    Form form;
    std::string problem;
  };
  const Case cases[] = {
      {{"--help", "t.bkp", "13"}, Form::kHelp, ""},
      {{"-qh"}, Form::kHelp, ""},
      {{"--vers"}, Form::kVersion, ""},
      {{"-V"}, Form::kVersion, ""},
      {{"-z", "t.bkp"}, Form::kWrong, "unknown option -z"},
      {{"-qz"}, Form::kWrong, "unknown option -z"},
      {{"--verbose"}, Form::kWrong, "unknown option --verbose"},
      {{"--count=3"}, Form::kWrong, "option '--count' doesn't allow an argument"},
      {{"--qui=1", "-x", "13"}, Form::kWrong, "option '--quiet' doesn't allow an argument"},
      {{"t.bkp", "-x", "13", "--stats=yes"},
       Form::kWrong,
       "option '--stats' doesn't allow an argument"},
      {{"--verbose=1"}, Form::kWrong, "unknown option --verbose"},
      {{"-x"}, Form::kWrong, "option -x needs a value"},
      {{"--limit"}, Form::kWrong, "option --limit needs a value"},
      {{"-x", "abc"}, Form::kWrong, "invalid limit 'abc': a whole number is needed"},
      {{"-x", "-3"}, Form::kWrong, "invalid limit '-3': a whole number is needed"},
      {{"-x", "0"}, Form::kWrong, "invalid limit '0': a whole number of at least 1 is needed"},
      {{"--limit=+00", "t.bkp"},
       Form::kWrong,
       "invalid limit '+00': a whole number of at least 1 is needed"},
      {{"-C", ""}, Form::kWrong, "-C: the directory's name is empty"},
  };
  for (const Case& c : cases) {
    const Command command = parse_command_line(c.arguments);
    const std::string context = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(command.form, c.form) << context;
    EXPECT_EQ(command.problem, c.problem) << context;
  }
}

// late_options is filled only when every word after X reads as an option with no operand, no -x,
// no help, nothing unknown and no "--". Otherwise it is empty, and classic_in_order drops the
// words past X. In the third case the "--" before "-t.bkp" is popped from options, and
// classic_in_order puts one back in front of the table.
TEST(CommandLine, PutsAClassicCommandLineInTheOrderItWants) {
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> late_options;
    std::vector<std::string> in_order;  // the options moved before the table
    std::vector<std::string> swapped;   // and the table and X swapped
  };
  const Case cases[] = {
      {{"t.bkp", "13", "-q"},
       {"-q"},
       {"tavrin", "-q", "t.bkp", "13"},
       {"tavrin", "-q", "13", "t.bkp"}},
      {{"-C", "out", "t.bkp", "13", "--stats", "-C", "a b"},
       {"--stats", "-C", "a b"},
       {"tavrin", "-C", "out", "--stats", "-C", "a b", "t.bkp", "13"},
       {"tavrin", "-C", "out", "--stats", "-C", "a b", "13", "t.bkp"}},
      {{"-q", "--", "-t.bkp", "-3", "--stats"},
       {"--stats"},
       {"tavrin", "-q", "--stats", "--", "-t.bkp", "-3"},
       {"tavrin", "-q", "--stats", "--", "-3", "-t.bkp"}},
      {{"13", "t.bkp"}, {}, {"tavrin", "13", "t.bkp"}, {"tavrin", "t.bkp", "13"}},
      // Words after X that are not all options are left where they are.
      {{"t.bkp", "13", "extra"}, {}, {"tavrin", "t.bkp", "13"}, {"tavrin", "13", "t.bkp"}},
      {{"t.bkp", "13", "-q", "extra"}, {}, {"tavrin", "t.bkp", "13"}, {"tavrin", "13", "t.bkp"}},
      {{"t.bkp", "13", "-z"}, {}, {"tavrin", "t.bkp", "13"}, {"tavrin", "13", "t.bkp"}},
      {{"t.bkp", "13", "--help"}, {}, {"tavrin", "t.bkp", "13"}, {"tavrin", "13", "t.bkp"}},
      {{"t.bkp", "13", "-q", "--"}, {}, {"tavrin", "t.bkp", "13"}, {"tavrin", "13", "t.bkp"}},
  };
  for (const Case& c : cases) {
    const Command command = parse_command_line(c.arguments);
    const std::string context = ::testing::PrintToString(c.arguments);
    ASSERT_EQ(command.form, Form::kClassic) << context;
    EXPECT_EQ(command.late_options, c.late_options) << context;
    EXPECT_EQ(classic_in_order(command, false), c.in_order) << context;
    EXPECT_EQ(classic_in_order(command, true), c.swapped) << context;
  }
}

// names_a_file is checked before any option is read, so "-x" that names a file in the working
// directory makes the classic form, while "-q" names no file there and stays an option. The paths
// are relative, so the test moves into the temporary directory for each parse and back afterwards.
TEST(CommandLine, TakesAFirstArgumentNamingAFileForTheTableAsTheClassicToolDid) {
  const TempDir dir;
  write_file(dir.path("-x"), "1 5 5\n");
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.root.c_str()), 0);
  const Command table = parse_command_line({"-x", "13"});
  const Command limit = parse_command_line({"-q", "13"});
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_EQ(table.form, Form::kClassic);
  EXPECT_EQ(table.operands, (std::vector<std::string>{"-x", "13"}));
  EXPECT_EQ(table.limit_argument, "13");
  EXPECT_EQ(limit.form, Form::kClassic) << "-q names no file: an option";
  EXPECT_TRUE(limit.quiet);
  // Moved before the table, options make -x no longer the first argument: -- keeps it a table.
  ASSERT_EQ(::chdir(dir.root.c_str()), 0);
  // The first-argument branch still fills late_options with {"-q"}. classic_in_order then puts -q
  // first and adds "--" because the table's name starts with -.
  const Command late = parse_command_line({"-x", "13", "-q"});
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_EQ(classic_in_order(late, false),
            (std::vector<std::string>{"tavrin", "-q", "--", "-x", "13"}));
}

}  // namespace
