#include "interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> noted_signal{0};

// A pipe the handler writes a byte into, so that a wait in poll() wakes up even when the signal
// came just before it, or was delivered to another thread. Made once, before any handler.
int wake_read_fd = -1;
int wake_write_fd = -1;

extern "C" void note_interrupt(int signal_number) {
  noted_signal.store(signal_number, std::memory_order_relaxed);
  const int saved_errno = errno;
  const char byte = 1;
  (void)!::write(wake_write_fd, &byte, 1);
  errno = saved_errno;
}

}  // namespace

void catch_interrupts() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds[0] = fds[1] = -1;  // waits then rely on the flag alone, checked before each one
  }
  wake_read_fd = fds[0];
  wake_write_fd = fds[1];
  for (const int signal_number : kInterrupts) {
    struct sigaction previous {};
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the wake-up pipe, not EINTR, ends a wait
    ::sigaction(signal_number, &action, nullptr);
  }
}

int interrupting_signal() {
  return noted_signal.load(std::memory_order_relaxed);
}

bool wait_until_readable(int fd) {
  struct pollfd waits[2] = {{fd, POLLIN, 0}, {wake_read_fd, POLLIN, 0}};
  while (interrupting_signal() == 0) {
    const int ready = ::poll(waits, wake_read_fd >= 0 ? 2 : 1, wake_read_fd >= 0 ? -1 : 100);
    if (ready > 0 && waits[0].revents != 0) {
      return true;
    }
  }
  return false;
}

void die_of(int signal_number) {
  std::fflush(stdout);
  std::signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}
