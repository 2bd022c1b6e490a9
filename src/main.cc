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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "base/interrupts.h"
#include "base/work_pool.h"
#include "progress.h"
#include "read/read_error.h"
#include "read/table_reader.h"
#include "read/table_source.h"
#include "run/filter.h"
#include "select/aspect_ratio.h"
#include "select/line_fields.h"
#include "write/aspect_file.h"
#include "write/aspect_files.h"
#include "write/file_events.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The console texts, their wording, trailing blanks and order are those of the classic filter:
// users' scripts match them, so they stay as they are.
constexpr const char* kUsage[] = {
    "error; no filename ",
    "tavrin (tessellon) is an application",
    "which searches for rectangles in a bouwkampcode tablecode",
    "file in the form 'order(n) width height e1 e2 ... en'",
    "where the ratio of width to height can be expressed",
    "as an integer ratio (aspect) with integers < or = to x",
    "The format for running the program is;",
    "tavrin 'filename' x ",
    "squared rectangles with small aspect ratios are saved to",
    "file p_q-psr.txt where p:q is the aspect ratio",
    "and p and q are < or = to x",
};

// The options, printed by --help after the description of the classic usage text.
constexpr const char* kOptions[] = {
    "",
    "Usage: tavrin [OPTION]... TABLE X",
    "TABLE may be compressed (gzip, bzip2, xz, zstd, lz4, lzma); - reads standard input.",
    "",
    "Options:",
    "  -h, --help     print this help and exit",
    "  -V, --version  print the version and exit",
    "  --             end the options: the next argument is the table, whatever its name",
    "",
    "Exit status: 0 when every selected line was written; 1 when the table could not be",
    "opened or read, or a line could not be written; 2 when the command line is wrong.",
};

// Errno of the first failed write to standard output, 0 while none failed.
int stdout_error = 0;

// Writes one console line to standard output and flushes it at once.
void say(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  if (std::fflush(stdout) != 0 && stdout_error == 0) {
    stdout_error = errno;
  }
}

// The progress line on standard error, when it is a terminal.
Progress progress;

// Held while a line goes to standard error: a notice may come from a writing thread.
std::mutex complaining;

// Writes one line to standard error, after what standard output holds, so both keep their order.
void complain(const std::string& text) {
  const std::lock_guard<std::mutex> lock(complaining);
  erase_progress(progress);
  std::fflush(stdout);
  const std::string whole = text + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

// A word for a shell command line, quoted when it holds anything but the usual characters of
// names and numbers.
std::string shell_word(const std::string& word) {
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                          "0123456789_./=+:,@%^-") == std::string::npos;
  if (plain) {
    return word;
  }
  std::string quoted = "'";
  for (const char c : word) {
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return quoted + "'";
}

// Why the table could not be read, worded for the user: the text after "Cannot read file NAME: ".
// A format tavrin does not read, or a zstd window beyond its limit, comes with the command that
// reads it, for the limit the user gave.
std::string read_error_reason(const ReadError& error, const std::string& table_name,
                              const std::string& limit_argument) {
  const std::string through =
      " " + shell_word(table_name) + " | tavrin /dev/stdin " + shell_word(limit_argument);
  switch (error.kind) {
    case ReadError::Kind::kSystem:
      return std::strerror(error.system_error);
    case ReadError::Kind::kDecoder:
      return error.detail;
    case ReadError::Kind::kOutOfMemory:
      return std::strerror(ENOMEM);  // told as "tavrin: out of memory" by the run
    case ReadError::Kind::kForeignFormat:
      return (error.archive ? "a " + error.detail + " archive; extract the table first: "
                            : "compressed with " + error.detail + "; decompress it first: ") +
             error.command + through;
    case ReadError::Kind::kCutMagic: {
      const bool an = error.detail.find_first_of("aeiolx") == 0;
      return std::string("it ends inside the magic number of ") + (an ? "an " : "a ") +
             error.detail + " file (" + std::to_string(error.bytes) +
             (error.bytes == 1 ? " byte" : " bytes") + "); it is cut short";
    }
    case ReadError::Kind::kShrank:
      return "the file shrank while it was read: it had " + std::to_string(error.expected_bytes) +
             " bytes when opened and ended after " + std::to_string(error.bytes);
    case ReadError::Kind::kWindowTooLarge: {
      const int log = error.window_log;
      const std::string window = log >= 30   ? std::to_string(uint64_t{1} << (log - 30)) + " GiB"
                                 : log >= 20 ? std::to_string(1u << (log - 20)) + " MiB"
                                             : std::to_string(1u << std::max(log - 10, 0)) + " KiB";
      const std::string long_option = "--long=" + std::to_string(log);
      return "it was compressed with zstd " + long_option + ", whose window (" + window +
             ") is larger than zstd reads without being asked; if that much memory is fine: "
             "zstd -dc " +
             long_option + through;
    }
    case ReadError::Kind::kNone:
      break;
  }
  return "unknown error";
}

// Ends the run, reporting a standard output that could not be written as a failure.
int finish(int status) {
  if (std::fflush(stdout) != 0 && stdout_error == 0) {
    stdout_error = errno;
  }
  if (stdout_error != 0) {
    complain(std::string("tavrin: standard output: ") + std::strerror(stdout_error));
    return status == kExitSuccess ? kExitFailure : status;
  }
  return status;
}

// What the aspect files told of the run: every text about them is worded here.
struct FileReports {
  bool line_lost = false;                       // a selected line was not written
  std::vector<AspectRatio> table_file_ratios;   // names told to lead to the table, once each
  uint64_t lines_taken_back = 0;                // after a read error, from unverified text
  uint64_t files_taken_back = 0;                // the files they were taken back from
  std::vector<AspectRatio> taken_back_blocked;  // files left holding such lines
  std::vector<AspectRatio> reasons_told;        // names whose reason for not opening was told
};
FileReports file_reports;

// Tells, while the run waits, that another process holds an aspect file's lock: a run stopped
// with Ctrl-Z in the middle of a write, say. Called from the thread that waits.
void tell_lock_wait(const FileEvent& event) {
  complain("tavrin: " + aspect_file_name(event.ratio) +
           ": waiting for a lock another process holds on this file");
}

// Tells the events of a batch on standard error. The classic text about a file that cannot be
// opened comes once per line lost, as it always did; the table's own name is told once.
void tell_file_events(std::span<const FileEvent> events) {
  for (const FileEvent& event : events) {
    const std::string name = aspect_file_name(event.ratio);
    uint64_t times = 1;
    std::string text;
    bool lost = true;
    switch (event.kind) {
      case FileEvent::Kind::kCannotOpen: {
        // The classic text once per line; why, once per file and run.
        for (uint64_t i = 0; i < event.lines; ++i) {
          complain("Cannot open file " + name + " for output.");
        }
        std::vector<AspectRatio>& told = file_reports.reasons_told;
        if (event.error != 0 && std::find(told.begin(), told.end(), event.ratio) == told.end()) {
          told.push_back(event.ratio);
          complain("tavrin: " + name + ": " + std::strerror(event.error));
        }
        file_reports.line_lost = true;
        continue;
      }
      case FileEvent::Kind::kCannotWrite:
        text = "Cannot write to file " + name + ": " + std::strerror(event.error);
        times = event.lines;
        break;
      case FileEvent::Kind::kCannotClose:
        text = "Cannot write to file " + name + ": " + std::strerror(event.error);
        break;
      case FileEvent::Kind::kTableFile: {
        std::vector<AspectRatio>& told = file_reports.table_file_ratios;
        if (std::find(told.begin(), told.end(), event.ratio) != told.end()) {
          times = 0;
        } else {
          told.push_back(event.ratio);
        }
        text = "Cannot write to file " + name + ": it is the table file";
        break;
      }
      case FileEvent::Kind::kPartialLineLeft:
        text = "tavrin: " + name + ": a partial line is left at the end of a failed write";
        break;
      case FileEvent::Kind::kTailRemoved:
        text = "tavrin: " + name + ": a partial line left by an interrupted run was removed (" +
               std::to_string(event.bytes) + " bytes)";
        lost = false;
        break;
      case FileEvent::Kind::kTakenBack:
        file_reports.lines_taken_back += event.lines;
        ++file_reports.files_taken_back;
        continue;  // told after the read error
      case FileEvent::Kind::kTakeBackBlocked:
        file_reports.taken_back_blocked.push_back(event.ratio);
        continue;
      case FileEvent::Kind::kLockWait:
        tell_lock_wait(event);
        continue;
      case FileEvent::Kind::kInterrupted:
        text = "tavrin: " + name + ": " + std::to_string(event.lines) +
               " lines not written: the run was interrupted while it waited for the file";
        break;
    }
    file_reports.line_lost = file_reports.line_lost || lost;
    for (uint64_t i = 0; i < times; ++i) {
      complain(text);
    }
  }
}

// Tells, after a read error, what was done with the lines written from text that had not been
// verified when the table turned out damaged.
void tell_lines_taken_back(const std::string& table_name) {
  if (file_reports.lines_taken_back > 0) {
    complain("tavrin: " + table_name + ": " + std::to_string(file_reports.lines_taken_back) +
             " lines written from the damaged table were taken back from " +
             std::to_string(file_reports.files_taken_back) + " files");
  }
  for (const AspectRatio ratio : file_reports.taken_back_blocked) {
    complain("tavrin: " + aspect_file_name(ratio) +
             ": lines from the damaged table are left in this file; another run wrote after them");
  }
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

}  // namespace

int main(int argc, char** argv) {
  fill_standard_descriptors();
  run_as_batch_job();
  // A file-size limit or a reader gone from a pipe must fail the write, reported like any other
  // failure, not kill the run: SIGXFSZ and SIGPIPE would end it with a half-written line, or
  // before any work when standard output is a closed pipe.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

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
      for (size_t line = 1; line < std::size(kUsage); ++line) {
        say(kUsage[line]);
      }
      for (const char* line : kOptions) {
        say(line);
      }
      return finish(kExitSuccess);
    }
    if (option == "--version" || option == "-V") {
      say(std::string("tavrin ") + TAVRIN_VERSION);
      return finish(kExitSuccess);
    }
    struct stat named {};
    if (::stat(argv[first], &named) == 0) {
      break;
    }
    complain("tavrin: unknown option " + option);
    complain("Try 'tavrin --help' for more information.");
    return finish(kExitUsage);
  }
  const int operands = argc - first;
  if (operands < 1) {
    for (const char* line : kUsage) {
      say(line);
    }
    return finish(kExitUsage);
  }
  const std::string table_name = argv[first];
  const bool standard_input = table_name == "-";
  struct stat table_info {};
  const int table_fd = open_table(standard_input ? "/dev/stdin" : argv[first], &table_info);
  if (table_fd < 0) {
    const int error = errno;
    say("error; file " + table_name + " failed to load");
    say("check filename and if file is present in same directory as tavrin");
    complain("tavrin: " + table_name + ": " + std::strerror(error));
    return finish(kExitFailure);
  }
  if (operands != 2) {
    ::close(table_fd);
    say("you need to provide aspect integer x after filename");
    say("to find aspect ratios p:q where p, q < or = x ");
    return finish(kExitUsage);
  }
  const char* const limit_argument = argv[first + 1];
  say("Processing...");
  const AspectTest test = make_aspect_test(parse_table_field(limit_argument).value);
  catch_interrupts();

  const bool table_is_file = S_ISREG(table_info.st_mode);
  start_progress(progress, table_is_file ? static_cast<uint64_t>(table_info.st_size) : 0);
  raise_open_file_limit();
  AspectFilesOptions options;
  options.max_open_files = aspect_files_open_limit();
  // One thread reads the table while this one filters; both, and one more thread for each
  // further core, select lines, write files and decode a compressed table's units.
  const size_t cores = usable_cores();
  WorkPool pool(std::max<size_t>(cores, 2) - 1);
  ReadStatus status = ReadStatus::kMore;
  bool out_of_memory = false;
  FilterCounts counts;
  WriteTotals totals;
  {
    AspectFiles files(options, pool, tell_file_events, tell_lock_wait);
    files.protect_table(table_info);
    TableSource source(table_fd, table_info, &pool, cores);
    TableReader reader(source, test);
    try {
      status = filter_table(reader, test, files, pool, [&counts](const FilterCounts& so_far) {
        counts = so_far;
        update_progress(progress, so_far.bytes_read, so_far.lines_selected);
      });
    } catch (const std::bad_alloc&) {
      // The run ends like a read error: what is in hand is written, whole lines only.
      out_of_memory = true;
      status = ReadStatus::kError;
    }
    out_of_memory = out_of_memory || reader.error().kind == ReadError::Kind::kOutOfMemory;
    if (out_of_memory) {
      complain("tavrin: out of memory");
    } else if (status == ReadStatus::kError) {
      complain("Cannot read file " + table_name + ": " +
               read_error_reason(reader.error(), standard_input ? "/dev/stdin" : table_name,
                                 limit_argument));
      tell_lines_taken_back(table_name);
    }
    if (reader.lines_passed_over() > 0) {
      complain("tavrin: " + table_name + ": " + std::to_string(reader.lines_passed_over()) +
               " selected lines were not written: more than " +
               std::to_string(kMostLineHead >> 20) + " MiB came before their width and height");
      file_reports.line_lost = true;
    }
    try {
      files.close();
    } catch (const std::bad_alloc&) {
      if (!out_of_memory) {
        complain("tavrin: out of memory");
      }
      out_of_memory = true;
    }
    totals = files.totals();
  }
  ::close(table_fd);
  if (progress.enabled) {
    // On a terminal, every run ends with what it did, in place of the progress line.
    complain(summary_text(counts.lines_read, counts.lines_selected, totals.files_written,
                          totals.files_made, counts.bytes_read, seconds_since_start(progress)));
  }
  erase_progress(progress);
  if (interrupting_signal() != 0) {
    die_of(interrupting_signal());
  }
  const bool failed = status == ReadStatus::kError || out_of_memory || file_reports.line_lost;
  return finish(failed ? kExitFailure : kExitSuccess);
}
