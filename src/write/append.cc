#include "write/append.h"

#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/interrupts.h"

namespace {

// Takes the advisory lock that runs appending to one file share, waiting while another process
// holds it: false when an interrupt came meanwhile. A file system without locks is written all
// the same.
bool take_lock(int fd, const AppendOptions& options) {
  const auto held_by_another = [] { return errno == EWOULDBLOCK || errno == EINTR; };
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || !held_by_another()) {
    return true;
  }
  // Polled, not blocked on, so that an interrupt ends the wait: flock cannot wait for both.
  int delay_ms = 1;
  int waited_ms = 0;
  bool told = false;
  for (;;) {
    if (sleep_unless_interrupted(delay_ms) == WaitResult::kInterrupted) {
      return false;
    }
    waited_ms += delay_ms;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || !held_by_another()) {
      return true;
    }
    if (!told && waited_ms >= kLockNoticeMs && options.on_long_lock_wait != nullptr) {
      (*options.on_long_lock_wait)();
      told = true;
    }
    delay_ms = std::min(delay_ms * 2, 50);
  }
}

void release_lock(int fd) {
  while (::flock(fd, LOCK_UN) != 0 && errno == EINTR) {
  }
}

// The bytes of a line cut short among the first `written` bytes of the runs.
size_t partial_line_bytes(const std::vector<struct iovec>& runs, size_t written) {
  size_t since_line_end = 0;
  size_t offset = 0;
  for (const struct iovec& run : runs) {
    if (offset >= written) {
      break;
    }
    const auto* data = static_cast<const char*>(run.iov_base);
    const size_t inside = std::min(run.iov_len, written - offset);
    const void* last_feed = ::memrchr(data, '\n', inside);
    since_line_end =
        last_feed == nullptr
            ? since_line_end + inside
            : inside - (static_cast<size_t>(static_cast<const char*>(last_feed) - data) + 1);
    offset += inside;
  }
  return since_line_end;
}

// The offset just past the last line feed of the file's first `size` bytes, 0 when it has none;
// -1 when it cannot be read.
off_t end_of_last_line(int fd, off_t size) {
  constexpr off_t kChunk = 64 << 10;
  char chunk[kChunk];
  for (off_t end = size; end > 0;) {
    const off_t begin = std::max<off_t>(0, end - kChunk);
    const ssize_t got = ::pread(fd, chunk, static_cast<size_t>(end - begin), begin);
    if (got != end - begin) {
      return -1;
    }
    if (const void* feed = ::memrchr(chunk, '\n', static_cast<size_t>(got))) {
      return begin + (static_cast<const char*>(feed) - chunk) + 1;
    }
    end = begin;
  }
  return 0;
}

// Removes the partial line at the end of the file, left by a run killed in the middle of a
// write: what follows would be glued onto it. The bytes removed; 0 when the file ends with a
// line feed, is empty, or cannot be read.
uint64_t remove_partial_tail(int fd) {
  struct stat info {};
  char last = '\n';
  if (::fstat(fd, &info) != 0 || info.st_size == 0 ||
      ::pread(fd, &last, 1, info.st_size - 1) != 1 || last == '\n') {
    return 0;
  }
  const off_t whole = end_of_last_line(fd, info.st_size);
  if (whole < 0 || ::ftruncate(fd, whole) != 0) {
    return 0;
  }
  return static_cast<uint64_t>(info.st_size - whole);
}

// Writes the bytes to a FIFO or a device opened non-blocking, waiting for room in a way an
// interrupt can end. Whole lines of up to PIPE_BUF bytes go in one write, which a pipe takes
// whole or not at all, so that an interrupt leaves whole lines in it; a longer line may be cut.
void write_stream(int fd, const char* data, size_t size, AppendResult* result) {
  while (size > 0 && result->error == 0) {
    size_t chunk = std::min<size_t>(size, PIPE_BUF);
    if (chunk < size) {
      const void* feed = ::memrchr(data, '\n', chunk);
      if (feed == nullptr) {
        feed = std::memchr(data + chunk, '\n', size - chunk);
      }
      chunk =
          feed == nullptr ? size : static_cast<size_t>(static_cast<const char*>(feed) - data) + 1;
    }
    while (chunk > 0) {
      const ssize_t got = ::write(fd, data, chunk);
      if (got > 0) {
        const auto count = static_cast<size_t>(got);
        result->written += count;
        data += count;
        size -= count;
        chunk -= count;
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else if (got < 0 && errno == EAGAIN) {
        if (wait_until_writable(fd) == WaitResult::kInterrupted) {
          result->error = EINTR;
          result->interrupted = true;
          return;
        }
      } else {
        result->error = got < 0 ? errno : EIO;
        return;
      }
    }
  }
}

// Cuts the partial line of `partial` bytes that a failed append left at the end of a regular
// file, which the offset `end` says where this run's bytes end: only while nothing follows them,
// as another writer, one that did not take the lock, may have written after.
bool cut_back(int fd, off_t end, size_t partial) {
  struct stat info {};
  return end >= static_cast<off_t>(partial) && ::fstat(fd, &info) == 0 && info.st_size == end &&
         ::ftruncate(fd, end - static_cast<off_t>(partial)) == 0;
}

}  // namespace

AppendResult append_whole_lines(int fd, const AppendOptions& options,
                                const std::vector<struct iovec>& runs,
                                std::vector<struct iovec>& scratch) {
  AppendResult result;
  if (!options.regular) {
    for (const struct iovec& run : runs) {
      write_stream(fd, static_cast<const char*>(run.iov_base), run.iov_len, &result);
    }
    result.partial_left = result.error != 0 && partial_line_bytes(runs, result.written) > 0;
    return result;
  }
  if (!take_lock(fd, options)) {
    result.error = EINTR;
    result.interrupted = true;
    return result;
  }
  if (options.check_tail) {
    result.tail_removed = remove_partial_tail(fd);
  }
  std::vector<struct iovec>& left = scratch;
  left.assign(runs.begin(), runs.end());
  size_t next = 0;
  while (next < left.size()) {
    const int count = static_cast<int>(std::min<size_t>(left.size() - next, IOV_MAX));
    const ssize_t got = ::writev(fd, &left[next], count);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      result.error = got < 0 ? errno : EIO;
      break;
    }
    result.written += static_cast<size_t>(got);
    auto rest = static_cast<size_t>(got);
    while (next < left.size() && rest >= left[next].iov_len) {
      rest -= left[next].iov_len;
      ++next;
    }
    if (rest > 0) {
      left[next].iov_base = static_cast<char*>(left[next].iov_base) + rest;
      left[next].iov_len -= rest;
    }
  }

  // O_APPEND left the offset at the end of what this run wrote, which no other run (all take
  // the lock) can have moved since.
  const size_t partial = result.error != 0 ? partial_line_bytes(runs, result.written) : 0;
  const off_t end = options.want_start || partial > 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
  if (options.want_start && end >= static_cast<off_t>(result.written)) {
    result.start = end - static_cast<off_t>(result.written);
  }
  if (partial > 0) {
    result.partial_left = !cut_back(fd, end, partial);
    if (!result.partial_left) {
      result.written -= partial;
    }
  }
  release_lock(fd);
  return result;
}

LineStream::LineStream(int fd, const AppendOptions& options) : fd_(fd), options_(options) {
  if (!options_.regular) {
    return;
  }
  locked_ = take_lock(fd_, options_);
  if (!locked_) {
    result_.error = EINTR;
    result_.interrupted = true;
    return;
  }
  if (options_.check_tail) {
    result_.tail_removed = remove_partial_tail(fd_);
  }
  const off_t start = ::lseek(fd_, 0, SEEK_END);
  result_.start = start >= 0 ? start : -1;
}

LineStream::~LineStream() {
  if (!ended_) {
    abandon();
  }
}

bool LineStream::write(std::string_view bytes) {
  if (!options_.regular) {
    write_stream(fd_, bytes.data(), bytes.size(), &result_);
    return result_.error == 0;
  }
  while (result_.error == 0 && !bytes.empty()) {
    const ssize_t got = ::write(fd_, bytes.data(), bytes.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      result_.error = got < 0 ? errno : EIO;
      break;
    }
    result_.written += static_cast<size_t>(got);
    bytes.remove_prefix(static_cast<size_t>(got));
  }
  return result_.error == 0;
}

AppendResult LineStream::finish() {
  return end(true);
}

AppendResult LineStream::abandon() {
  return end(false);
}

AppendResult LineStream::end(bool whole) {
  ended_ = true;
  if ((!whole || result_.error != 0) && result_.written > 0) {
    const off_t end = locked_ ? ::lseek(fd_, 0, SEEK_CUR) : -1;
    result_.partial_left = !locked_ || result_.start < 0 ||
                           end != result_.start + static_cast<off_t>(result_.written) ||
                           !cut_back(fd_, end, result_.written);
    if (!result_.partial_left) {
      result_.written = 0;
    }
  }
  if (locked_) {
    release_lock(fd_);
  }
  return result_;
}
