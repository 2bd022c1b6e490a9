#include "base/interrupts.h"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"

namespace {

constexpr int kInterrupts[] = {SIGINT,  SIGTERM, SIGHUP,    SIGUSR2,
                               SIGALRM, SIGPROF, SIGVTALRM, SIGXCPU};

// Asks for the run's status, as it asks dd for its own.
constexpr int kStatusRequest = SIGUSR1;

// Without a wake-up descriptor, how often a wait looks at the flag.
constexpr int kFlagPollMs = 100;

std::atomic<int> noted_signal{0};
std::atomic<bool> stop_requested{false};
std::atomic<bool> status_requested{false};

// An eventfd the handler signals, so that a wait in poll() wakes up even when the signal came
// just before it, or was delivered to another thread. One descriptor, not a pipe's two, so that
// a tight open-file limit still leaves one for an aspect file. Made once, before any handler;
// never read, so it stays readable once signalled.
int wake_fd = -1;

extern "C" void note_interrupt(int signal_number) {
  noted_signal.store(signal_number, std::memory_order_relaxed);
  const int saved_errno = errno;
  const uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
  errno = saved_errno;
}

extern "C" void note_status_request(int /*signal_number*/) {
  status_requested.store(true, std::memory_order_relaxed);
}

// Installs the handler unless whoever started tavrin ignores the signal.
void catch_signal(int signal_number, void (*handler)(int)) {
  struct sigaction previous {};
  if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // the wake-up descriptor, not EINTR, ends a wait
  ::sigaction(signal_number, &action, nullptr);
}

}  // namespace

void catch_interrupts() {
  // Without it, waits rely on the flag alone, looked at every kFlagPollMs.
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (const int signal_number : kInterrupts) {
    catch_signal(signal_number, note_interrupt);
  }
  catch_status_requests();
}

void catch_status_requests() {
  catch_signal(kStatusRequest, note_status_request);
}

bool take_status_request() {
  return status_requested.exchange(false, std::memory_order_relaxed);
}

int interrupting_signal() {
  return noted_signal.load(std::memory_order_relaxed);
}

void stop_waiting() {
  stop_requested.store(true, std::memory_order_relaxed);
  const uint64_t one = 1;
  (void)!::write(wake_fd, &one, sizeof one);
}

namespace {

// Waits until fd has one of the events (none when fd is -1), timeout_ms pass or an interrupt
// comes, or stop_waiting() is called, unless `until_stopped` is false.
WaitResult wait_for(int fd, short events, int timeout_ms, bool until_stopped = true) {
  const int64_t deadline = monotonic_ms() + timeout_ms;
  // poll() passes over an entry whose descriptor is negative.
  struct pollfd waits[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  while (interrupting_signal() == 0 &&
         !(until_stopped && stop_requested.load(std::memory_order_relaxed))) {
    // Once stop_waiting() has signalled the wake-up descriptor, a wait that goes on past it
    // looks at the flag instead.
    const bool watch_wake_fd =
        wake_fd >= 0 && (until_stopped || !stop_requested.load(std::memory_order_relaxed));
    const nfds_t count = watch_wake_fd ? 2 : 1;
    int slice = -1;
    if (timeout_ms >= 0) {
      slice = static_cast<int>(std::max<int64_t>(deadline - monotonic_ms(), 0));
    }
    if (count == 1) {
      slice = slice < 0 ? kFlagPollMs : std::min(slice, kFlagPollMs);
    }
    const int ready = ::poll(waits, count, slice);
    if (ready > 0 && waits[0].revents != 0) {
      return WaitResult::kReady;
    }
    if (ready == 0 && timeout_ms >= 0 && monotonic_ms() >= deadline) {
      return WaitResult::kTimedOut;
    }
  }
  return WaitResult::kInterrupted;
}

}  // namespace

WaitResult wait_until_readable(int fd, int timeout_ms) {
  return wait_for(fd, POLLIN, timeout_ms);
}

WaitResult wait_until_writable(int fd, int timeout_ms) {
  return wait_for(fd, POLLOUT, timeout_ms);
}

WaitResult sleep_unless_interrupted(int timeout_ms) {
  return wait_for(-1, 0, timeout_ms);
}

namespace {

// Writes up to `most` of the bytes once, dropping what went from `bytes`: 0, also when the write
// was interrupted or would block and is to be tried again; else errno.
int write_piece(int fd, std::string_view& bytes, size_t most) {
  const ssize_t got = ::write(fd, bytes.data(), std::min(bytes.size(), most));
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
    return 0;
  }
  if (got <= 0) {
    return got < 0 ? errno : EIO;
  }
  bytes.remove_prefix(static_cast<size_t>(got));
  return 0;
}

}  // namespace

int write_unless_interrupted(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A descriptor that can take something now takes a piece of up to PIPE_BUF without waiting:
    // a pipe says so when it has a free page.
    struct pollfd room = {fd, POLLOUT, 0};
    if (::poll(&room, 1, 0) == 0 && wait_for(fd, POLLOUT, -1, false) != WaitResult::kReady) {
      return EINTR;
    }
    if (const int error = write_piece(fd, bytes, PIPE_BUF); error != 0) {
      return error;
    }
  }
  return 0;
}

namespace {

// True when fd is a regular file or the null device, whose writes never wait for a reader.
bool takes_writes_at_once(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return false;
  }
  if (S_ISREG(info.st_mode)) {
    return true;
  }
  struct stat null {};
  return S_ISCHR(info.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         info.st_rdev == null.st_rdev;
}

}  // namespace

int write_long_unless_interrupted(int fd, std::string_view bytes) {
  if (!takes_writes_at_once(fd)) {
    return write_unless_interrupted(fd, bytes);
  }
  constexpr size_t kPiece = size_t{1} << 20;
  while (!bytes.empty()) {
    if (const int error = write_piece(fd, bytes, kPiece); error != 0) {
      return error;
    }
  }
  return 0;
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
