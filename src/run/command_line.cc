#include "run/command_line.h"

#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

enum LongOnly { kCount = 256, kStats };

constexpr struct option kOptions[] = {
    {"help", no_argument, nullptr, 'h'},        {"version", no_argument, nullptr, 'V'},
    {"limit", required_argument, nullptr, 'x'}, {"directory", required_argument, nullptr, 'C'},
    {"quiet", no_argument, nullptr, 'q'},       {"count", no_argument, nullptr, kCount},
    {"stats", no_argument, nullptr, kStats},    {nullptr, 0, nullptr, 0},
};

// A leading '+': options stop at the first operand, so that X after the table may be negative.
constexpr const char* kShortOptions = "+:hVx:C:q";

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

// The option getopt_long stopped at, as the user wrote it: a long one whole, a short one alone
// even in a bundle.
std::string option_as_given(const std::string& word) {
  if (word.rfind("--", 0) == 0 || optopt <= 0 || optopt > 255) {
    return word.substr(0, word.find('='));
  }
  return std::string("-") + static_cast<char>(optopt);
}

Command wrong(const std::string& problem) {
  Command command;
  command.form = Command::Form::kWrong;
  command.problem = problem;
  return command;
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
    return command;
  }

  // getopt_long wants a program name first, and words it may reorder; it keeps its place in
  // globals, set afresh here.
  std::vector<std::string> words = {"tavrin"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());
  optind = 0;
  opterr = 0;
  bool limit_given = false;
  for (;;) {
    const int option = getopt_long(argc, argv.data(), kShortOptions, kOptions, nullptr);
    if (option == -1) {
      break;
    }
    const std::string given =
        optind > 0 && optind <= argc ? words[static_cast<size_t>(optind) - 1] : "";
    switch (option) {
      case 'h':
        command.form = Command::Form::kHelp;
        return command;
      case 'V':
        command.form = Command::Form::kVersion;
        return command;
      case 'x':
        if (!is_whole_number(optarg)) {
          return wrong("invalid limit '" + std::string(optarg) + "': a whole number is needed");
        }
        command.limit_argument = optarg;
        limit_given = true;
        break;
      case 'C':
        if (*optarg == '\0') {
          return wrong("-C: the directory's name is empty");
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
      case ':':
        return wrong("option " + option_as_given(given) + " needs a value");
      default:
        // Unknown, ambiguous, or given a value it takes none of (--count=3).
        return wrong("unknown option " + option_as_given(given));
    }
  }
  command.operands.assign(words.begin() + optind, words.end());
  if (limit_given) {
    command.form = Command::Form::kTables;
    if (command.operands.empty()) {
      command.operands.push_back("-");
    }
  } else if (command.operands.empty()) {
    command.form = Command::Form::kUsage;
  } else {
    command.form = Command::Form::kClassic;
    command.limit_argument = command.operands.size() > 1 ? command.operands[1] : "";
  }
  return command;
}
