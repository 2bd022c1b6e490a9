// tavrin: sorts the squared rectangles of a Bouwkamp table into one file per small aspect ratio.
//
// Exit status: 0 when every selected line was written; 1 when the table cannot be loaded or read,
// a line could not be written or standard output failed; 2 when the command line is incomplete.
// SIGINT, SIGTERM and SIGHUP end the run between writes and then the process by that signal.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aspect_files.h"
#include "progress.h"
#include "table_line.h"

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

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

// Writes one line to standard error, after what standard output holds, so both keep their order.
void complain(const std::string& text) {
  erase_progress(progress);
  std::fflush(stdout);
  const std::string whole = text + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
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

// Opens the table for reading and tells what it is; a directory is no table.
int open_table(const char* name, struct stat* info) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  if (::fstat(fd, info) != 0 || S_ISDIR(info->st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The signals that interrupt a run.
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

// The interrupting signal, 0 while none came.
volatile std::sig_atomic_t interrupting_signal = 0;

extern "C" void note_interrupt(int signal_number) {
  interrupting_signal = signal_number;
}

// Catches the interrupts so that the run stops between writes, never in the middle of one.
// Signals ignored by whoever started us (nohup) stay ignored.
void catch_interrupts() {
  for (const int signal_number : kInterrupts) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read waiting on a pipe returns to notice the signal
    ::sigaction(signal_number, &action, nullptr);
  }
}

// Waits until the table can be read without blocking, or an interrupt comes: the signals are
// let through only while waiting, so one cannot slip in between the check and the wait.
// Returns false when interrupted.
bool wait_for_table(int fd) {
  sigset_t interrupts;
  sigset_t before;
  sigemptyset(&interrupts);
  for (const int signal_number : kInterrupts) {
    sigaddset(&interrupts, signal_number);
  }
  ::sigprocmask(SIG_BLOCK, &interrupts, &before);
  struct pollfd table = {fd, POLLIN, 0};
  while (interrupting_signal == 0 && ::ppoll(&table, 1, nullptr, &before) < 0 && errno == EINTR) {
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  return interrupting_signal == 0;
}

// Ends the process by the signal that interrupted it, so the caller sees the interrupt.
[[noreturn]] void die_of(int signal_number) {
  std::fflush(stdout);
  std::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}

}  // namespace

int main(int argc, char** argv) {
  // A file-size limit must fail the write, not kill the run with a half-written line.
  std::signal(SIGXFSZ, SIG_IGN);

  if (argc < 2) {
    for (const char* line : kUsage) {
      say(line);
    }
    return finish(kExitUsage);
  }
  const std::string table_name = argv[1];
  struct stat table_info {};
  const int table_fd = open_table(argv[1], &table_info);
  if (table_fd < 0) {
    say("error; file " + table_name + " failed to load");
    say("check filename and if file is present in same directory as tavrin");
    return finish(kExitFailure);
  }
  if (argc != 3) {
    ::close(table_fd);
    say("you need to provide aspect integer x after filename");
    say("to find aspect ratios p:q where p, q < or = x ");
    return finish(kExitUsage);
  }
  say("Processing...");
  const int64_t limit = parse_table_field(argv[2]).value;
  catch_interrupts();

  AspectFiles files;
  files.max_open_files = aspect_files_open_limit();
  files.report = complain;
  protect_table_file(files, table_fd);
  // A regular file has a known size and never keeps a read waiting; a pipe or a terminal can,
  // for ever.
  const bool table_is_file = S_ISREG(table_info.st_mode);
  start_progress(progress, table_is_file ? static_cast<uint64_t>(table_info.st_size) : 0);
  TableReader reader(table_fd);
  bool read_failed = false;
  uint64_t lines_selected = 0;
  std::string_view line;
  AspectRatio ratio;
  for (;;) {
    while (take_selected_line(reader, limit, &line, &ratio)) {
      queue_aspect_line(files, ratio, line);
      ++lines_selected;
    }
    // The queued lines point into the block about to be replaced: write them first.
    flush_aspect_files(files);
    update_progress(progress, reader.bytes_read, lines_selected);
    if (interrupting_signal != 0 || (!table_is_file && !wait_for_table(table_fd))) {
      break;
    }
    const RefillResult refill = refill_table(reader);
    if (refill == RefillResult::kEndOfTable) {
      break;
    }
    if (refill == RefillResult::kError) {
      complain("Cannot read file " + table_name + ": " + std::strerror(errno));
      read_failed = true;
      break;
    }
  }
  close_aspect_files(files);
  ::close(table_fd);
  erase_progress(progress);
  if (interrupting_signal != 0) {
    die_of(interrupting_signal);
  }
  return finish(read_failed || files.line_lost ? kExitFailure : kExitSuccess);
}
