// The command line: the classic form `tavrin TABLE X`, and the options before it, read with
// getopt_long's habits (abbreviated long options, bundled short ones, --opt=value and --opt
// value, -- to end them). Options come before the operands, so that a negative X after the
// table is X, as it always was; a first argument that starts with - and names an existing file
// is the table, as it always was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "table/text_check.h"

/// What the command line asks for.
struct Command {
  enum class Form {
    kUsage,    ///< No operand: the classic usage text.
    kHelp,     ///< --help.
    kVersion,  ///< --version.
    kClassic,  ///< TABLE [X [MORE...]]: the classic run, its load error and hints.
    kTables,   ///< -x N [TABLE...]: every operand a table, standard input when none.
    kWrong,    ///< A wrong option or value: `problem` says which.
  };

  Form form = Form::kUsage;
  std::vector<std::string> operands;      ///< As given; "-" names standard input.
  std::string limit_argument;             ///< X as given (-x's value, or the classic operand).
  std::string directory;                  ///< -C: where the aspect files go; empty: here.
  bool count = false;                     ///< --count: a census, no file written.
  bool quiet = false;                     ///< -q: nothing on standard output, no progress.
  bool stats = false;                     ///< --stats: the summary on standard error, always.
  uint64_t start_line = 1;                ///< --start-line: the first table's first line read.
  std::optional<TextCheck> start_check;   ///< --start-check: what the text before it must be.
  std::string program;                    ///< The program's name as it was invoked.
  std::string problem;                    ///< kWrong: what is wrong, worded for the user.
  std::vector<std::string> options;       ///< kClassic: the options' words before the table.
  std::vector<std::string> late_options;  ///< kClassic: options given after X, which the
                                          ///< classic form takes for more operands.
};

/// Reads the arguments after the program's name.
Command parse_command_line(const std::vector<std::string>& arguments);

/// The words of a command that runs as `command` would, but from line `start.line` of its table
/// `from_table` (an index into its operands) on, with the tables after it: the program's name
/// as invoked first, every option kept but those that start a table.
std::vector<std::string> command_from(const Command& command, size_t from_table,
                                      uint64_t start_line, const std::optional<TextCheck>& check);

/// The words of the classic command line put in the order it wants, the program's name first:
/// every option, those given after X too, then the table and X, swapped when `swap`.
std::vector<std::string> classic_in_order(const Command& command, bool swap);
