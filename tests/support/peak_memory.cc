// peak_memory FILE PROGRAM [ARG]...: runs the program and writes its peak resident memory, in
// KiB, to FILE, then ends as it did (its exit status, or its signal).
//
// The program is started from this small process, so that the figure is the program's own: a
// process made by fork starts with the memory of the one it was made from counted as its peak,
// and a test process that has run other tests is large.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: peak_memory FILE PROGRAM [ARG]...\n", stderr);
    return 125;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    return 125;
  }
  if (child == 0) {
    ::execvp(argv[2], argv + 2);
    ::_exit(127);
  }
  // Signals meant for the program reach it: this process only waits.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    std::signal(signal_number, SIG_IGN);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (std::FILE* out = std::fopen(argv[1], "w")) {
    std::fprintf(out, "%ld\n", usage.ru_maxrss);
    std::fclose(out);
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    std::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
