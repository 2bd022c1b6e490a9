// tavrin: sorts the squared rectangles of a Bouwkamp table into one file per small aspect ratio.
//
// Exit status: 0 when every selected line was written; 1 when the table cannot be loaded or read,
// or a line could not be written; 2 when the command line is incomplete.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "aspect_files.h"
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

// Writes one line to standard error, after what standard output holds, so both keep their order.
void complain(const std::string& text) {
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

// Opens the table for reading; a directory is no table.
int open_table(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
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
  const int table_fd = open_table(argv[1]);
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

  AspectFiles files;
  protect_table_file(files, table_fd);
  TableReader reader(table_fd);
  int status = kExitSuccess;
  std::string_view line;
  for (;;) {
    const ReadResult result = read_table_line(reader, &line);
    if (result == ReadResult::kEndOfTable) {
      break;
    }
    if (result == ReadResult::kError) {
      complain("Cannot read file " + table_name + ": " + std::strerror(errno));
      status = kExitFailure;
      break;
    }
    const std::optional<AspectRatio> ratio = select_table_line(line, limit);
    if (!ratio) {
      continue;
    }
    const AppendOutcome outcome = append_line_to_aspect_file(files, *ratio, line);
    if (!outcome.written) {
      status = kExitFailure;
    }
    if (!outcome.error.empty()) {
      complain(outcome.error);
    }
  }
  ::close(table_fd);
  return finish(status);
}
