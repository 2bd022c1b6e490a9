// tavrin: sorts the squared rectangles of Bouwkamp tables into one file per small aspect ratio.
// This is the start-up: the process made ready, the command line read and its classic checks
// made; the run itself, from the output directory to the exit status, is run/run.

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "base/interrupts.h"
#include "console/messages.h"
#include "run/command_line.h"
#include "run/run.h"
#include "table/line_fields.h"

namespace {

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

int print_and_exit(Console& console, const std::vector<std::string>& lines) {
  print_whole_product(console, [&] {
    for (const std::string& line : lines) {
      console.say(line);
    }
  });
  return finish(console, kExitSuccess);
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

  Command command = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  command.program = argc > 0 ? argv[0] : "tavrin";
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
  if (command.form == Command::Form::kClassic) {
    if (const int status = open_classic_table(command, tables.front(), console); status >= 0) {
      return status;
    }
  }
  const int64_t limit = parse_table_field(command.limit_argument).value;

  // The classic table is open already; with -x, the first that opens.
  const bool opened = command.form == Command::Form::kClassic || check_tables(tables, console);
  Run run(command, console, limit);
  return run.over(tables, opened);
}
