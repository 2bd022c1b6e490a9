// tavrin: sorts the squared rectangles of Bouwkamp tables into one file per small aspect ratio.
//
// Exit status: 0 when every selected line was written; 1 when a table cannot be loaded or read,
// a line could not be written or standard output failed; 2 when the command line is wrong.
// Interrupts end the run between writes and then the process by the same signal.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/interrupts.h"
#include "base/work_pool.h"
#include "messages.h"
#include "read/table_reader.h"
#include "read/table_source.h"
#include "run/command_line.h"
#include "run/filter.h"
#include "run/run_meter.h"
#include "select/census.h"
#include "table/line_fields.h"
#include "table/read_error.h"
#include "write/aspect_files.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Ends the run, reporting a standard output that could not be written as a failure.
int finish(Console& console, int status) {
  if (const int error = console.output_error(); error != 0) {
    console.complain(file_error_text("standard output", error));
    return status == kExitSuccess ? kExitFailure : status;
  }
  return status;
}

// Raises the process's soft open-file limit to its hard limit, so that more aspect files can
// stay open; the limit stays as it was when that fails.
void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// How many aspect files may stay open at once, from the process's open-file limit.
size_t aspect_files_open_limit() {
  // Leave room for the standard streams, the table, the interrupt wake-up and a few descriptors
  // of the C library; opening falls back on closing cached files when the room was not enough.
  constexpr rlim_t kReserved = 16;
  constexpr size_t kMost = size_t{1} << 20;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 64;
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    return kMost;
  }
  return limit.rlim_cur <= kReserved + 1 ? 1 : std::min<size_t>(limit.rlim_cur - kReserved, kMost);
}

// Opens /dev/null on whichever of the standard descriptors is closed, so that no table or aspect
// file can take its number and receive console texts.
void fill_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
}

// Tells the scheduler that this is a batch job, for this thread and those it makes: a thread of
// ours woken by a pipe's writer then no longer preempts it, which would otherwise keep the two
// taking turns on one core, a few pages at a time. The priority (nice value) stays as it is.
void run_as_batch_job() {
  const struct sched_param parameters {};
  (void)::sched_setscheduler(0, SCHED_BATCH, &parameters);  // a mere hint: no harm if refused
}

// Makes the directory and its parents, as mkdir -p does: 0, or errno.
int make_directories(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return errno;
    }
    if (slash == std::string::npos) {
      return 0;
    }
  }
}

// Writes the run's whole product to standard output by `print`, for --help, --version and a
// census: a reader gone from the pipe ends tavrin quietly, as it ends any tool that prints and
// exits (tavrin --count ... | head).
template <typename Print>
void print_whole_product(Console& console, Print print) {
  std::signal(SIGPIPE, SIG_DFL);
  print();
  if (console.output_error() == EPIPE) {
    std::raise(SIGPIPE);
  }
}

int print_and_exit(Console& console, const std::vector<std::string>& lines) {
  print_whole_product(console, [&] {
    for (const std::string& line : lines) {
      console.say(line);
    }
  });
  return finish(console, kExitSuccess);
}

// Prints the census, a line "P\tQ\tLINES" a ratio, sorted. The text goes out in large pieces
// of one buffer, which is made, like the sorted counts, before the first piece is written:
// running out of memory (std::bad_alloc) prints nothing, never part of a census.
void print_census(Console& console, Census& census) {
  constexpr size_t kPiece = size_t{1} << 20;
  constexpr size_t kMostLine = size_t{3} * 21;  // three numbers of 64 bits, a separator each
  const std::span<const RatioCount> counts = census.sorted();
  // No bigger than the census needs, and not cleared: every byte sent is written first.
  const size_t size = std::min(kPiece, counts.size() * kMostLine) + kMostLine;
  const std::unique_ptr<char[]> text = std::make_unique_for_overwrite<char[]>(size);
  print_whole_product(console, [&] {
    char* const start = text.get();
    char* const end = start + size;
    char* at = start;
    for (const RatioCount& count : counts) {
      at = std::to_chars(at, end, count.ratio.p).ptr;
      *at++ = '\t';
      at = std::to_chars(at, end, count.ratio.q).ptr;
      *at++ = '\t';
      at = std::to_chars(at, end, count.lines).ptr;
      *at++ = '\n';
      if (at - start >= static_cast<ptrdiff_t>(kPiece)) {
        console.say_lines(std::string_view(start, static_cast<size_t>(at - start)));
        at = start;
        if (console.output_error() != 0) {
          return;  // told at the end, as any failed write to standard output
        }
      }
    }
    console.say_lines(std::string_view(start, static_cast<size_t>(at - start)));
  });
}

// A table named on the command line, opened when its turn comes.
struct Table {
  std::string name;  // as given; "-" for standard input
  int fd = -1;       // open while it is read
  struct stat info {};
  bool found = false;  // its status was taken before the run: it exists
  bool told = false;   // it cannot be had, and that was told before the run
};

// Opens the table, standard input for "-": its descriptor, or -1 with errno set.
int open_any_table(Table& table) {
  return table.name == "-" ? open_standard_input(&table.info)
                           : open_table(table.name.c_str(), &table.info);
}

// Tells, before any line is read, each table that cannot be had, as its turn would: so that a
// mistyped name is known at once, not after hours of the tables before it. A file is opened and
// closed at once to know that it can be; a FIFO or a device is only looked at, since opening a
// FIFO lets its writer come, and die of SIGPIPE when it is closed. Then opens the first table
// that opens, its turn having come: whether one did.
bool check_tables(std::vector<Table>& tables, Console& console) {
  const auto tell = [&](Table& table, int error) {
    console.complain(file_error_text(shown_name(table.name), error));
    table.told = true;
    table.found = false;
  };
  for (Table& table : tables) {
    if (table.name == "-") {
      continue;
    }
    if (::stat(table.name.c_str(), &table.info) != 0) {
      tell(table, errno);
    } else if (S_ISDIR(table.info.st_mode)) {
      tell(table, EISDIR);
    } else if (S_ISREG(table.info.st_mode)) {
      const int fd = ::open(table.name.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        tell(table, errno);
      } else {
        ::close(fd);
      }
    }
  }
  for (Table& table : tables) {
    if (!table.told) {
      table.fd = open_any_table(table);
      if (table.fd >= 0) {
        return true;
      }
      tell(table, errno);
    }
  }
  return false;
}

// What the run is asked to do, and how it goes.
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

  // Runs over the tables, the first to be read already open; the exit status.
  int over(std::vector<Table>& tables, int directory_fd);

 private:
  void read_table(Table& table, bool among_several);
  void note_progress(const FilterCounts& counts);
  RunReading reading() const;

  const Command& command_;
  Console& console_;
  const AspectTest test_;
  FileReports reports_;
  WorkPool pool_;
  std::unique_ptr<AspectFiles> files_;
  std::unique_ptr<Census> census_;
  LineOutput* output_ = nullptr;  // the one of the two the filter feeds
  std::unique_ptr<RunMeter> meter_;
  FilterCounts done_;  // of the tables read before the one being read
  bool failed_ = false;
  bool out_of_memory_ = false;
};

void Run::note_progress(const FilterCounts& counts) {
  const WriteTotals totals = files_ ? files_->totals() : WriteTotals{};
  meter_->note(done_.bytes_read + counts.bytes_read, done_.lines_read + counts.lines_read,
               done_.lines_selected + counts.lines_selected, totals.files_written,
               totals.files_made, monotonic_seconds());
  const RunReading now = reading();
  console_.update_progress(now);
  if (take_status_request()) {
    console_.complain(status_text(now));
  }
}

RunReading Run::reading() const {
  RunReading now = meter_->read(monotonic_seconds());
  now.census = census_ != nullptr;
  if (census_) {
    now.files = census_->ratios();
  }
  now.signal = interrupting_signal();
  return now;
}

void Run::read_table(Table& table, bool among_several) {
  TableSource source(table.fd, table.info, &pool_, usable_cores());
  TableReader reader(source, test_);
  ReadStatus status = ReadStatus::kEnd;
  FilterCounts counts;
  try {
    status = filter_table(reader, test_, *output_, pool_, [&](const FilterCounts& so_far) {
      counts = so_far;
      note_progress(so_far);
    });
  } catch (const std::bad_alloc&) {
    // The run ends like a read error: what is in hand is written, whole lines only.
    out_of_memory_ = true;
    status = ReadStatus::kError;
  }
  done_.bytes_read += counts.bytes_read;
  done_.lines_read += counts.lines_read;
  done_.lines_selected += counts.lines_selected;
  out_of_memory_ = out_of_memory_ || reader.error().kind == ReadError::Kind::kOutOfMemory;
  if (out_of_memory_) {
    console_.complain(kOutOfMemoryText);
  } else if (status == ReadStatus::kError) {
    const std::string reason = read_error_reason(reader.error(), table.name, tavrin_command());
    console_.complain(read_error_text(table.name, reason));
  }
  if (status == ReadStatus::kError) {
    failed_ = true;
  }
  if (files_ && !files_->stopped()) {
    // A run that ends before the table's end keeps nothing of text not verified: the table's
    // check, when it comes, would no longer be read.
    const bool interrupted = status == ReadStatus::kInterrupted || interrupting_signal() != 0;
    if (out_of_memory_ || status == ReadStatus::kError || interrupted) {
      const CutBackReason reason = out_of_memory_                 ? CutBackReason::kOutOfMemory
                                   : status == ReadStatus::kError ? CutBackReason::kDamage
                                                                  : CutBackReason::kInterrupt;
      try {
        files_->cut_back_unverified(TablePlace{counts.text_end, counts.lines_read + 1});
      } catch (const std::bad_alloc&) {
        if (!out_of_memory_) {
          console_.complain(kOutOfMemoryText);
        }
        out_of_memory_ = true;
      }
      // Told after the read error: its lock waits may take a while.
      reports_.tell_cut_back(shown_name(table.name), reason);
    }
  }
  if (files_) {
    if (const std::optional<WriteStop>& stop = files_->stopped(); stop && !stop->interrupted) {
      reports_.tell_stop(*stop, among_several ? shown_name(table.name) : "");
    }
  }
  if (reader.lines_passed_over() > 0) {
    console_.complain(
        lines_passed_over_text(shown_name(table.name), reader.lines_passed_over(), kMostLineHead));
    reports_.note_line_lost();
  }
}

int Run::over(std::vector<Table>& tables, int directory_fd) {
  raise_open_file_limit();
  if (command_.count) {
    census_ = std::make_unique<Census>();
    output_ = census_.get();
  } else {
    AspectFilesOptions options;
    options.directory_fd = directory_fd;
    options.max_open_files = aspect_files_open_limit();
    files_ = std::make_unique<AspectFiles>(
        options, pool_, [this](std::span<const FileEvent> events) { reports_.tell(events); },
        [this](const FileEvent& event) { reports_.tell_lock_wait(event); });
    output_ = files_.get();
    // No line ever goes into a table of the run, read already or still to come.
    for (const Table& table : tables) {
      if (table.found) {
        files_->protect_table(table.info);
      }
    }
  }
  // The bytes to read are known only when every table is a file: a pipe among them may bring
  // any number.
  uint64_t bytes_total = 0;
  for (const Table& table : tables) {
    if (table.found && !S_ISREG(table.info.st_mode)) {
      bytes_total = 0;
      break;
    }
    bytes_total += table.found ? static_cast<uint64_t>(table.info.st_size) : 0;
  }
  meter_ = std::make_unique<RunMeter>(monotonic_seconds(), bytes_total);

  for (Table& table : tables) {
    if (interrupting_signal() != 0 || out_of_memory_ || (files_ && files_->stopped())) {
      break;
    }
    if (table.told) {
      failed_ = true;  // told before the run began
      continue;
    }
    if (table.fd < 0) {
      table.fd = open_any_table(table);
      if (table.fd < 0) {
        // As cat and grep do: said, and the run goes on with the next table.
        console_.complain(file_error_text(shown_name(table.name), errno));
        failed_ = true;
        continue;
      }
    }
    read_table(table, tables.size() > 1);
    ::close(table.fd);
    table.fd = -1;
    try {
      output_->begin_table();
    } catch (const std::bad_alloc&) {
      console_.complain(kOutOfMemoryText);
      out_of_memory_ = true;
    }
  }
  if (files_) {
    try {
      files_->close();
    } catch (const std::bad_alloc&) {
      if (!out_of_memory_) {
        console_.complain(kOutOfMemoryText);
      }
      out_of_memory_ = true;
    }
  }
  note_progress(FilterCounts{});
  RunReading last = reading();
  // The lines selected that are in the files, or counted: not those of damaged tables' text.
  if (census_) {
    last.lines_selected = census_->lines();
  } else {
    last.lines_selected -=
        std::min(last.lines_selected, reports_.lines_cut_back() + files_->lines_dropped());
  }
  // On a terminal, in place of the progress line; asked for, whatever standard error is.
  const bool summarized = console_.on_terminal() || command_.stats;
  if (interrupting_signal() != 0) {
    if (summarized) {
      console_.summarize(last);
    }
    console_.end_progress();
    die_of(interrupting_signal());
  }
  console_.end_progress();
  // A census cut short by memory is not printed: its counts are not the table's.
  if (census_ && !command_.quiet && !out_of_memory_) {
    try {
      print_census(console_, *census_);
    } catch (const std::bad_alloc&) {
      console_.complain(kOutOfMemoryText);
      out_of_memory_ = true;
    }
  }
  if (summarized) {
    console_.summarize(last);  // after the census, so that it does not scroll away
  }
  const bool failed =
      failed_ || out_of_memory_ || reports_.line_lost() || (files_ && files_->stopped());
  return finish(console_, failed ? kExitFailure : kExitSuccess);
}

// Opens the directory the aspect files go into, made when missing: a descriptor, or -1 when
// it cannot be had, said.
int open_directory(const std::string& path, Console& console) {
  int error = make_directories(path);
  int fd = -1;
  if (error == 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
  }
  if (fd < 0) {
    console.complain(file_error_text(path, error));
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  catch_status_requests();
  fill_standard_descriptors();
  run_as_batch_job();
  // A file-size limit or a reader gone from a pipe must fail the write, reported like any other
  // failure, not kill the run: SIGXFSZ and SIGPIPE would end it with a half-written line, or
  // before any work when standard output is a closed pipe.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  Console console;

  const Command command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  switch (command.form) {
    case Command::Form::kUsage:
      for (const char* line : usage_text()) {
        console.say(line);
      }
      return finish(console, kExitUsage);
    case Command::Form::kHelp:
      return print_and_exit(console, help_text());
    case Command::Form::kVersion:
      return print_and_exit(console, {std::string("tavrin ") + TAVRIN_VERSION});
    case Command::Form::kWrong:
      console.complain("tavrin: " + command.problem);
      console.complain("Try 'tavrin --help' for more information.");
      return finish(console, kExitUsage);
    case Command::Form::kClassic:
    case Command::Form::kTables:
      break;
  }

  std::vector<Table> tables;
  for (const std::string& name : command.operands) {
    Table table;
    table.name = name;
    const bool standard_input = name == "-";
    table.found =
        standard_input ? ::fstat(0, &table.info) == 0 : ::stat(name.c_str(), &table.info) == 0;
    tables.push_back(table);
    if (command.form == Command::Form::kClassic) {
      break;  // the other operands are X and what follows it
    }
  }
  int64_t limit = 0;
  if (command.form == Command::Form::kClassic) {
    // The classic checks, in their order: the table loads, then X is there and alone.
    Table& table = tables.front();
    table.fd = open_any_table(table);
    // Quiet, the classic texts of a command that cannot run go with the other errors.
    const auto tell = [&](const std::string& line) {
      command.quiet ? console.complain(line) : console.say(line);
    };
    if (table.fd < 0) {
      const int error = errno;
      for (const std::string& line : load_error_text(table.name)) {
        tell(line);
      }
      console.complain(file_error_text(shown_name(table.name), error));
      // X first and the table second, as `tavrin 13 o13.bkp`: the order is named.
      struct stat second {};
      if (error == ENOENT && command.operands.size() >= 2 && command.operands[1] != "-" &&
          (command.operands.size() == 2 || !command.late_options.empty()) &&
          ::stat(command.operands[1].c_str(), &second) == 0 && !S_ISDIR(second.st_mode)) {
        console.complain(did_you_mean_text(classic_in_order(command, true)));
      } else if (!command.late_options.empty()) {
        console.complain(options_go_first_text(classic_in_order(command, false)));
      }
      return finish(console, kExitFailure);
    }
    table.found = true;
    if (command.operands.size() != 2) {
      ::close(table.fd);
      for (const char* line : limit_hint_text()) {
        tell(line);
      }
      if (!command.late_options.empty()) {
        console.complain(options_go_first_text(classic_in_order(command, false)));
      }
      return finish(console, kExitUsage);
    }
  }
  limit = parse_table_field(command.limit_argument).value;

  // The classic table is open already; with -x, the first that opens.
  const bool opened = command.form == Command::Form::kClassic || check_tables(tables, console);
  int directory_fd = AT_FDCWD;
  // A census writes no file: it neither needs the directory nor makes it; nor does a run that
  // has no table to read.
  if (opened && !command.directory.empty() && !command.count) {
    directory_fd = open_directory(command.directory, console);
    if (directory_fd < 0) {
      return finish(console, kExitFailure);
    }
  }
  if (command.form == Command::Form::kClassic && !command.quiet && !command.count) {
    console.say("Processing...");
  }
  catch_interrupts();
  console.start_progress(command.quiet);
  Run run(command, console, limit);
  return run.over(tables, directory_fd);
}
