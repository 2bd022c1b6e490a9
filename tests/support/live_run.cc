#include "live_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

bool wait_until(const std::function<bool()>& condition, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

size_t lines_in_file(const std::string& path) {
  // A file not made yet has no lines.
  const std::optional<std::string> bytes = read_file_if_any(path);
  return bytes ? static_cast<size_t>(std::count(bytes->begin(), bytes->end(), '\n')) : 0;
}

bool wait_for_lines(const std::string& path, size_t lines, int timeout_ms) {
  return wait_until([&] { return lines_in_file(path) >= lines; }, timeout_ms);
}

bool wait_for_end(const StartedProcess& process, int timeout_ms) {
  return wait_until(
      [&] {
        siginfo_t info{};
        // WNOWAIT leaves the ended process to be collected by wait_for().
        return ::waitid(P_PID, static_cast<id_t>(process.pid), &info,
                        WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == process.pid;
      },
      timeout_ms);
}

void kill_if_running(const StartedProcess& process) {
  if (!wait_for_end(process, 0)) {
    ::kill(process.pid, SIGKILL);
  }
}

TablePipe::TablePipe() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0) << "cannot make a pipe";
  read_end_ = ends[0];
  write_end_ = ends[1];
  // Written without blocking, so that a run that stops reading without leaving is seen.
  ::fcntl(write_end_, F_SETFL, ::fcntl(write_end_, F_GETFL) | O_NONBLOCK);
}

TablePipe::~TablePipe() {
  started();
  close();
}

void TablePipe::started() {
  if (read_end_ >= 0) {
    ::close(read_end_);
    read_end_ = -1;
  }
}

TablePipe::Fed TablePipe::feed(std::string_view bytes, int stuck_ms) {
  // A write to a pipe whose reader left raises SIGPIPE, which would end the tests: it is held
  // pending for this thread and taken back, and the write fails with EPIPE instead.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  Fed fed = Fed::kAll;
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(write_end_, bytes.data(), bytes.size());
    if (wrote > 0) {
      fed_ += static_cast<size_t>(wrote);
      bytes.remove_prefix(static_cast<size_t>(wrote));
      continue;
    }
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote < 0 && errno == EAGAIN) {
      struct pollfd room = {write_end_, POLLOUT, 0};
      if (::poll(&room, 1, stuck_ms) == 0) {
        fed = Fed::kStuck;
        break;
      }
      continue;
    }
    fed = Fed::kClosed;  // EPIPE, or the pipe is gone
    break;
  }
  const struct timespec no_wait = {0, 0};
  while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) == SIGPIPE) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return fed;
}

void TablePipe::close() {
  if (write_end_ >= 0) {
    ::close(write_end_);
    write_end_ = -1;
  }
}
