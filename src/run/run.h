// The run: one process of tavrin over the tables of its command line, read in turn into the
// aspect files or a census, and the exit status it ends with.
//
// Exit status: 0 when every selected line was written; 1 when a table cannot be loaded or read,
// a line could not be written or standard output failed; 2 when the command line is wrong.
// Interrupts end the run between writes and then the process by the same signal.
#pragma once

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/work_pool.h"
#include "console/messages.h"
#include "run/command_line.h"
#include "run/filter.h"
#include "run/run_meter.h"
#include "table/aspect_ratio.h"
#include "write/run_output.h"

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

/// Ends the run with `status`, reporting a standard output that could not be written as a
/// failure.
int finish(Console& console, int status);

/// Writes the run's whole product to standard output by `print`, for --help, --version and a
/// census: a reader gone from the pipe ends tavrin quietly, as it ends any tool that prints and
/// exits (tavrin --count ... | head).
template <typename Print>
void print_whole_product(Console& console, Print print) {
  std::signal(SIGPIPE, SIG_DFL);
  print();
  if (console.output_error() == EPIPE) {
    std::raise(SIGPIPE);
  }
}

/// A table named on the command line, opened when its turn comes.
struct Table {
  std::string name;  // as given; "-" for standard input
  int fd = -1;       // open while it is read
  struct stat info {};
  bool found = false;  // its status was taken before the run: it exists
  bool told = false;   // it cannot be had, and that was told before the run
};

/// Opens the table, standard input for "-": its descriptor, or -1 with errno set.
int open_any_table(Table& table);

/// The classic checks of `tavrin TABLE X`, in their order: the table loads (it is left open),
/// then X is there and alone; told with the classic texts. -1 when they pass, else the exit
/// status.
int open_classic_table(const Command& command, Table& table, Console& console);

/// Tells, before any line is read, each table that cannot be had, as its turn would; then opens
/// the first table that opens, its turn having come: whether one did.
bool check_tables(std::vector<Table>& tables, Console& console);

/// What the run is asked to do, and how it goes.
class Run {
 public:
  Run(const Command& command, Console& console, int64_t limit)
      : command_(command),
        console_(console),
        test_(make_aspect_test(limit)),
        reports_(console, command.directory),
        pool_(std::max<size_t>(usable_cores(), 2) - 1) {}

  // The tool to suggest in a command that reads a table of a format tavrin does not read: this
  // run's options, so that it does what this run was asked to.
  std::string tavrin_command() const {
    std::string words = "tavrin";
    if (command_.count) {
      words += " --count";
    } else if (!command_.directory.empty()) {
      words += " -C " + shell_word(command_.directory);
    }
    if (command_.quiet) {
      words += " -q";
    }
    if (command_.stats) {
      words += " --stats";
    }
    const std::string limit = shell_word(command_.limit_argument);
    return words +
           (command_.form == Command::Form::kTables ? " -x " + limit + " -" : " - " + limit);
  }

  // Runs over the tables, the first to be read already open when `opened`; the exit status.
  int over(std::vector<Table>& tables, bool opened);

 private:
  std::unique_ptr<RunOutput> make_output(int directory_fd);
  void read_table(Table& table, size_t index, bool among_several);
  void note_resume(const Table& table, size_t index, const FilterCounts& counts, ReadStatus status,
                   bool plain);
  void tell_resume(const std::vector<Table>& tables) const;
  void note_progress(const FilterCounts& counts);
  RunReading reading() const;

  const Command& command_;
  Console& console_;
  const AspectTest test_;
  FileReports reports_;
  WorkPool pool_;
  std::unique_ptr<RunOutput> output_;  // the aspect files or the census; the run never asks which
  std::unique_ptr<RunMeter> meter_;
  std::string table_name_;  // the table being read, as the texts name it
  size_t table_number_ = 0;
  size_t tables_ = 0;
  FilterCounts done_;             // of the tables read before the one being read
  size_t tables_read_whole_ = 0;  // read to their end; the share shows 100 % once all are
  bool all_read_ = false;
  // The verdict: a table failed, memory ran out, a selected line was lost.
  bool failed_ = false;
  bool out_of_memory_ = false;
  bool line_lost_ = false;
  // Where a run that ends before its tables' end goes on from: a table, by its index, its first
  // line not all written, and the check of the text before that line.
  struct Resume {
    size_t table = 0;
    uint64_t line = 1;
    std::optional<TextCheck> check;
    bool exact = true;  // see ResumePlace::exact
  };
  std::optional<Resume> resume_;
};
