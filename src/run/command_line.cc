#include "run/command_line.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

enum LongOnly { kCount = 256, kStats, kStartLine, kStartCheck };

constexpr struct option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"limit", required_argument, nullptr, 'x'},
    {"directory", required_argument, nullptr, 'C'},
    {"quiet", no_argument, nullptr, 'q'},
    {"count", no_argument, nullptr, kCount},
    {"stats", no_argument, nullptr, kStats},
    {"start-line", required_argument, nullptr, kStartLine},
    {"start-check", required_argument, nullptr, kStartCheck},
    {nullptr, 0, nullptr, 0},
};

// After a ':', a missing value is told apart from an unknown option.
constexpr const char* kShortOptions = ":hVx:C:q";

bool names_a_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// A limit given with -x: a whole number, of any size (more than 64 bits mean no limit).
bool is_whole_number(const std::string& text) {
  const size_t digits = text.find_first_not_of('+') == 1 ? 1 : 0;
  return text.size() > digits &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits), text.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

// A whole number that is 0 however written (0, +0, 000): a limit that selects nothing.
bool is_zero(const std::string& whole_number) {
  return whole_number.find_first_not_of("+0") == std::string::npos;
}

// The long name of the option getopt_long returns as `value`.
std::string long_name(int value) {
  for (const struct option& option : kOptions) {
    if (option.name != nullptr && option.val == value) {
      return option.name;
    }
  }
  return "";
}

// The option getopt_long stopped at, as the user wrote it: a long one whole, a short one alone
// even in a bundle.
std::string option_as_given(const std::string& word) {
  if (word.rfind("--", 0) == 0 || optopt <= 0 || optopt > 255) {
    return word.substr(0, word.find('='));
  }
  return std::string("-") + static_cast<char>(optopt);
}

// A whole number of 64 bits written in `base`, all of `text`.
std::optional<uint64_t> read_number(const std::string& text, int base) {
  if (text.empty() || text.find_first_not_of(base == 16 ? "0123456789abcdefABCDEF"
                                                        : "0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, base);
  if (errno == ERANGE) {
    return std::nullopt;
  }
  return value;
}

Command wrong(const std::string& problem) {
  Command command;
  command.form = Command::Form::kWrong;
  command.problem = problem;
  return command;
}

}  // namespace

namespace {

// Reads the options of the arguments into `command`: only those before the first operand, or,
// when `anywhere`, those among the operands too, as GNU tools read them. False when one is
// wrong (the command says why) or asks for help or the version.
bool read_options(const std::vector<std::string>& arguments, bool anywhere, Command& command,
                  bool* limit_given) {
  // getopt_long wants a program name first, and words it may reorder; it keeps its place in
  // globals, set afresh here.
  std::vector<std::string> words = {"tavrin"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  // --sta and --stat named --stats before the options that start a table came: they still do.
  for (std::string& word : words) {
    if (word == "--sta" || word == "--stat") {
      word = "--stats";
    }
  }
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  optind = 0;
  opterr = 0;
  // A leading '+' stops at the first operand; a leading '-' hands the operands back in order.
  const std::string short_options = std::string(anywhere ? "-" : "+") + kShortOptions;
  for (;;) {
    const int option = getopt_long(argc, argv.data(), short_options.c_str(), kOptions, nullptr);
    if (option == -1) {
      break;
    }
    const std::string given =
        optind > 0 && optind <= argc ? words[static_cast<size_t>(optind) - 1] : "";
    switch (option) {
      case 1:  // an operand, among the options
        command.operands.emplace_back(optarg);
        break;
      case 'h':
        command.form = Command::Form::kHelp;
        return false;
      case 'V':
        command.form = Command::Form::kVersion;
        return false;
      case 'x':
        if (!is_whole_number(optarg)) {
          command = wrong("invalid limit '" + std::string(optarg) + "': a whole number is needed");
          return false;
        }
        if (is_zero(optarg)) {
          command = wrong("invalid limit '" + std::string(optarg) +
                          "': a whole number of at least 1 is needed");
          return false;
        }
        command.limit_argument = optarg;
        *limit_given = true;
        break;
      case 'C':
        if (*optarg == '\0') {
          command = wrong("-C: the directory's name is empty");
          return false;
        }
        command.directory = optarg;
        break;
      case 'q':
        command.quiet = true;
        break;
      case kCount:
        command.count = true;
        break;
      case kStats:
        command.stats = true;
        break;
      case kStartLine: {
        const std::optional<uint64_t> line = read_number(optarg, 10);
        if (!line || *line == 0) {
          command = wrong("invalid start line '" + std::string(optarg) +
                          "': a line number of at least 1 is needed");
          return false;
        }
        command.start_line = *line;
        break;
      }
      case kStartCheck: {
        // BYTES:SUM, as a stopped run prints it.
        const std::string value = optarg;
        const size_t colon = value.find(':');
        const std::optional<uint64_t> bytes =
            colon == std::string::npos ? std::nullopt : read_number(value.substr(0, colon), 10);
        const std::optional<uint64_t> sum =
            colon == std::string::npos || value.size() - colon - 1 > 16
                ? std::nullopt
                : read_number(value.substr(colon + 1), 16);
        if (!bytes || !sum) {
          command = wrong("invalid start check '" + value +
                          "': BYTES:SUM is needed, as a stopped run gives it");
          return false;
        }
        command.start_check = TextCheck{*bytes, *sum};
        break;
      }
      case ':':
        command = wrong("option " + option_as_given(given) + " needs a value");
        return false;
      default:
        // Given a value it takes none of (--count=3), named in full as getopt_long would;
        // otherwise unknown or ambiguous, which getopt_long tells by no option at all.
        if (given.rfind("--", 0) == 0 && given.find('=') != std::string::npos && optopt != 0) {
          command = wrong("option '--" + long_name(optopt) + "' doesn't allow an argument");
        } else {
          command = wrong("unknown option " + option_as_given(given));
        }
        return false;
    }
  }
  command.operands.insert(command.operands.end(), words.begin() + optind, words.end());
  return true;
}

}  // namespace

namespace {

// The words after the classic form's X, when each is an option it could have been given before
// the table (tavrin t.bkp 13 -q); none otherwise.
std::vector<std::string> options_after_limit(const std::vector<std::string>& operands) {
  if (operands.size() < 3) {
    return {};
  }
  std::vector<std::string> words(operands.begin() + 2, operands.end());
  // A -- among them would have to be told apart from a value of --: none is moved.
  if (std::find(words.begin(), words.end(), "--") != words.end()) {
    return {};
  }
  Command late;
  bool limit_given = false;
  if (!read_options(words, false, late, &limit_given) || limit_given || !late.operands.empty()) {
    return {};
  }
  return words;
}

}  // namespace

Command parse_command_line(const std::vector<std::string>& arguments) {
  Command command;
  // The classic tool took its first argument for the table whatever it was: a table whose name
  // starts with - stays one.
  if (!arguments.empty() && arguments[0].size() > 1 && arguments[0][0] == '-' &&
      arguments[0] != "--" && names_a_file(arguments[0])) {
    command.form = Command::Form::kClassic;
    command.operands = arguments;
    command.limit_argument = arguments.size() > 1 ? arguments[1] : "";
    command.late_options = options_after_limit(command.operands);
    return command;
  }
  // With -x, every operand is a table, and options may stand among them and after them, as with
  // any GNU tool: no X follows the table that could be negative. Without it, options come before
  // the table, so that X may be.
  bool limit_given = false;
  Command anywhere;
  const bool read = read_options(arguments, true, anywhere, &limit_given);
  if (limit_given) {
    if (read) {
      anywhere.form = Command::Form::kTables;
      if (anywhere.operands.empty()) {
        anywhere.operands.push_back("-");
      }
    }
    return anywhere;
  }
  if (!read_options(arguments, false, command, &limit_given)) {
    return command;
  }
  if (command.operands.empty()) {
    command.form = Command::Form::kUsage;
  } else {
    command.form = Command::Form::kClassic;
    command.limit_argument = command.operands.size() > 1 ? command.operands[1] : "";
    // The words before the table, but a -- that ended them.
    command.options.assign(arguments.begin(),
                           arguments.end() - static_cast<std::ptrdiff_t>(command.operands.size()));
    if (!command.options.empty() && command.options.back() == "--") {
      command.options.pop_back();
    }
    command.late_options = options_after_limit(command.operands);
  }
  return command;
}

std::vector<std::string> classic_in_order(const Command& command, bool swap) {
  std::vector<std::string> words = {"tavrin"};
  words.insert(words.end(), command.options.begin(), command.options.end());
  words.insert(words.end(), command.late_options.begin(), command.late_options.end());
  std::vector<std::string> operands(
      command.operands.begin(),
      command.operands.begin() +
          static_cast<std::ptrdiff_t>(std::min<size_t>(command.operands.size(), 2)));
  if (swap && operands.size() == 2) {
    std::swap(operands[0], operands[1]);
  }
  // A table whose name starts with - follows --, else it would be taken for an option.
  if (!operands.empty() && operands[0].size() > 1 && operands[0][0] == '-') {
    words.emplace_back("--");
  }
  words.insert(words.end(), operands.begin(), operands.end());
  return words;
}

std::vector<std::string> command_from(const Command& command, size_t from_table,
                                      uint64_t start_line, const std::optional<TextCheck>& check) {
  std::vector<std::string> words = {command.program.empty() ? "tavrin" : command.program};
  if (!command.directory.empty()) {
    words.emplace_back("-C");
    words.push_back(command.directory);
  }
  if (command.quiet) {
    words.emplace_back("-q");
  }
  if (command.stats) {
    words.emplace_back("--stats");
  }
  if (start_line > 1) {
    words.push_back("--start-line=" + std::to_string(start_line));
    if (check) {
      char sum[17];
      std::snprintf(sum, sizeof sum, "%016" PRIx64, check->sum);
      words.push_back("--start-check=" + std::to_string(check->bytes) + ":" + sum);
    }
  }
  const bool classic = command.form == Command::Form::kClassic;
  if (!classic) {
    words.emplace_back("-x");
    words.push_back(command.limit_argument);
  }
  const auto tables_end = classic ? command.operands.begin() + 1 : command.operands.end();
  const auto tables_begin = command.operands.begin() + static_cast<std::ptrdiff_t>(from_table);
  // A table whose name starts with - follows --, else it would be taken for an option.
  if (std::any_of(tables_begin, tables_end,
                  [](const std::string& name) { return name.size() > 1 && name[0] == '-'; })) {
    words.emplace_back("--");
  }
  words.insert(words.end(), tables_begin, tables_end);
  if (classic) {
    words.push_back(command.limit_argument);
  }
  return words;
}
