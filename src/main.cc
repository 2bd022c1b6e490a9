// tavrin: sorts the squared rectangles of a Bouwkamp table into one file per small aspect ratio.
//
// Exit status: 0 when every selected line was written; 1 when the table cannot be loaded or read,
// a line could not be written or standard output failed; 2 when the command line is wrong.
// Interrupts end the run between writes and then the process by the same signal.

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string>

#include "base/interrupts.h"
#include "base/work_pool.h"
#include "messages.h"
#include "read/read_error.h"
#include "read/table_reader.h"
#include "read/table_source.h"
#include "run/filter.h"
#include "select/line_fields.h"
#include "write/aspect_files.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Ends the run, reporting a standard output that could not be written as a failure.
int finish(Console& console, int status) {
  if (const int error = console.output_error(); error != 0) {
    console.complain(std::string("tavrin: standard output: ") + std::strerror(error));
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

// What one table's run came to.
struct TableRun {
  ReadStatus status = ReadStatus::kEnd;
  bool out_of_memory = false;
  FilterCounts counts;
  WriteTotals totals;
};

// Filters the opened table into the aspect files of the current directory, telling what goes
// wrong as it comes.
TableRun filter_opened_table(int table_fd, const struct stat& table_info,
                             const std::string& table_name, const char* limit_argument,
                             const AspectTest& test, Console& console, FileReports& reports) {
  const bool standard_input = table_name == "-";
  raise_open_file_limit();
  AspectFilesOptions options;
  options.max_open_files = aspect_files_open_limit();
  // One thread reads the table while this one filters; both, and one more thread for each
  // further core, select lines, write files and decode a compressed table's units.
  const size_t cores = usable_cores();
  WorkPool pool(std::max<size_t>(cores, 2) - 1);
  TableRun run;
  AspectFiles files(
      options, pool, [&reports](std::span<const FileEvent> events) { reports.tell(events); },
      [&reports](const FileEvent& event) { reports.tell_lock_wait(event); });
  files.protect_table(table_info);
  TableSource source(table_fd, table_info, &pool, cores);
  TableReader reader(source, test);
  try {
    run.status = filter_table(reader, test, files, pool, [&](const FilterCounts& so_far) {
      run.counts = so_far;
      console.update_progress(so_far.bytes_read, so_far.lines_selected);
    });
  } catch (const std::bad_alloc&) {
    // The run ends like a read error: what is in hand is written, whole lines only.
    run.out_of_memory = true;
    run.status = ReadStatus::kError;
  }
  run.out_of_memory = run.out_of_memory || reader.error().kind == ReadError::Kind::kOutOfMemory;
  if (run.out_of_memory) {
    console.complain("tavrin: out of memory");
  } else if (run.status == ReadStatus::kError) {
    console.complain("Cannot read file " + table_name + ": " +
                     read_error_reason(reader.error(), standard_input ? "/dev/stdin" : table_name,
                                       limit_argument));
  }
  if (run.status == ReadStatus::kError) {
    // Told after the read error: its lock waits may take a while.
    files.cut_back_unverified();
    reports.tell_cut_back(table_name);
  }
  if (const std::optional<WriteStop>& stop = files.stopped()) {
    reports.tell_stop(*stop);
  }
  if (reader.lines_passed_over() > 0) {
    console.complain("tavrin: " + table_name + ": " + std::to_string(reader.lines_passed_over()) +
                     " selected lines were not written: more than " +
                     std::to_string(kMostLineHead >> 20) +
                     " MiB came before their width and height");
    reports.note_line_lost();
  }
  try {
    files.close();
  } catch (const std::bad_alloc&) {
    if (!run.out_of_memory) {
      console.complain("tavrin: out of memory");
    }
    run.out_of_memory = true;
  }
  run.totals = files.totals();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  fill_standard_descriptors();
  run_as_batch_job();
  // A file-size limit or a reader gone from a pipe must fail the write, reported like any other
  // failure, not kill the run: SIGXFSZ and SIGPIPE would end it with a half-written line, or
  // before any work when standard output is a closed pipe.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  Console console;

  // Options come before the table; -- ends them. An argument that starts with - and names a
  // file is a table, as it always was.
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && std::strcmp(argv[first], "-") != 0; ++first) {
    const std::string option = argv[first];
    if (option == "--") {
      ++first;
      break;
    }
    if (option == "--help" || option == "-h") {
      for (const std::string& line : help_text()) {
        console.say(line);
      }
      return finish(console, kExitSuccess);
    }
    if (option == "--version" || option == "-V") {
      console.say(std::string("tavrin ") + TAVRIN_VERSION);
      return finish(console, kExitSuccess);
    }
    struct stat named {};
    if (::stat(argv[first], &named) == 0) {
      break;
    }
    console.complain("tavrin: unknown option " + option);
    console.complain("Try 'tavrin --help' for more information.");
    return finish(console, kExitUsage);
  }
  const int operands = argc - first;
  if (operands < 1) {
    for (const char* line : usage_text()) {
      console.say(line);
    }
    return finish(console, kExitUsage);
  }
  const std::string table_name = argv[first];
  struct stat table_info {};
  const int table_fd = open_table(table_name == "-" ? "/dev/stdin" : argv[first], &table_info);
  if (table_fd < 0) {
    const int error = errno;
    for (const std::string& line : load_error_text(table_name)) {
      console.say(line);
    }
    console.complain("tavrin: " + table_name + ": " + std::strerror(error));
    return finish(console, kExitFailure);
  }
  if (operands != 2) {
    ::close(table_fd);
    for (const char* line : limit_hint_text()) {
      console.say(line);
    }
    return finish(console, kExitUsage);
  }
  const char* const limit_argument = argv[first + 1];
  console.say("Processing...");
  const AspectTest test = make_aspect_test(parse_table_field(limit_argument).value);
  catch_interrupts();

  console.start_progress(S_ISREG(table_info.st_mode) ? static_cast<uint64_t>(table_info.st_size)
                                                     : 0);
  FileReports reports(console);
  const TableRun run =
      filter_opened_table(table_fd, table_info, table_name, limit_argument, test, console, reports);
  ::close(table_fd);
  if (console.on_terminal()) {
    // On a terminal, every run ends with what it did, in place of the progress line.
    console.complain(summary_text(run.counts.lines_read, run.counts.lines_selected,
                                  run.totals.files_written, run.totals.files_made,
                                  run.counts.bytes_read, console.seconds()));
  }
  console.end_progress();
  if (interrupting_signal() != 0) {
    die_of(interrupting_signal());
  }
  const bool failed = run.status == ReadStatus::kError || run.out_of_memory ||
                      reports.line_lost() || run.status == ReadStatus::kMore;
  return finish(console, failed ? kExitFailure : kExitSuccess);
}
