#include "write/append.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "base/interrupts.h"
#include "write/aspect_file.h"

bool FileLock::take_waiting(const LockWaitNotice* notice) const {
  const auto held_by_another = [] { return errno == EWOULDBLOCK || errno == EINTR; };
  if (!held_by_another()) {
    return true;  // a file system without locks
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
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 || !held_by_another()) {
      return true;
    }
    if (!told && waited_ms >= kLockNoticeMs && notice != nullptr && *notice) {
      (*notice)();
      told = true;
    }
    delay_ms = std::min(delay_ms * 2, 50);
  }
}

void FileLock::release() {
  if (held_) {
    while (::flock(fd_, LOCK_UN) != 0 && errno == EINTR) {
    }
    held_ = false;
  }
}

bool cut_back(int fd, uint64_t end, uint64_t to) {
  struct stat info {};
  return to <= end && ::fstat(fd, &info) == 0 && static_cast<uint64_t>(info.st_size) == end &&
         ::ftruncate(fd, static_cast<off_t>(to)) == 0;
}

namespace {

// The offset just past the last line feed of the file's first `size` bytes, 0 when it has none;
// -1 when it cannot be read.
off_t end_of_last_line(int fd, off_t size) {
  constexpr off_t kWindow = 64 << 10;
  auto window = std::make_unique_for_overwrite<char[]>(kWindow);
  for (off_t end = size; end > 0;) {
    const off_t begin = std::max<off_t>(0, end - kWindow);
    const ssize_t got = ::pread(fd, window.get(), static_cast<size_t>(end - begin), begin);
    if (got != end - begin) {
      return -1;
    }
    if (const void* feed = ::memrchr(window.get(), '\n', static_cast<size_t>(got))) {
      return begin + (static_cast<const char*>(feed) - window.get()) + 1;
    }
    end = begin;
  }
  return 0;
}

// Writes all the bytes to a descriptor opened without O_NONBLOCK; errno, or 0.
int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::write(fd, data, size);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return got < 0 ? errno : EIO;
    }
    data += got;
    size -= static_cast<size_t>(got);
  }
  return 0;
}

// Copies the file's bytes from `from` to `to` to the end of `partial`, made durable before the
// caller cuts them off the file: errno, or 0.
int copy_to_partial(int fd, off_t from, off_t to, int partial) {
  constexpr size_t kWindow = 64 << 10;
  auto window = std::make_unique_for_overwrite<char[]>(kWindow);
  while (from < to) {
    const size_t size = static_cast<size_t>(std::min<off_t>(to - from, kWindow));
    const ssize_t got = ::pread(fd, window.get(), size, from);
    if (got <= 0) {
      return got < 0 ? errno : EIO;
    }
    if (const int error = write_all(partial, window.get(), static_cast<size_t>(got)); error != 0) {
      return error;
    }
    from += got;
  }
  return ::fdatasync(partial) == 0 || errno == EINVAL ? 0 : errno;
}

// Moves the bytes of the file from `from` to its end, `size`, to the end of NAME.partial: the
// file is cut back only once they are safely there. errno, or 0 when moved.
int move_to_partial(int fd, off_t from, off_t size, const FilePlace& place) {
  // A file that cannot be cut (append-only, say) must not have its bytes copied: they would be
  // in two places.
  if (::ftruncate(fd, size) != 0) {
    return errno;
  }
  const std::string name = partial_line_file_name(aspect_file_name(place.ratio));
  // Not blocking: a FIFO under that name would else hold the open, and the lock, for good.
  const int partial =
      ::openat(place.directory_fd, name.c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
  if (partial < 0) {
    return errno == ENXIO ? kPartialFileNotRegular : errno;  // ENXIO: a FIFO no one reads
  }
  struct stat before {};
  int error = ::fstat(partial, &before) == 0 ? 0 : errno;
  if (error == 0 && !S_ISREG(before.st_mode)) {
    ::close(partial);
    return kPartialFileNotRegular;
  }
  if (error == 0) {
    error = copy_to_partial(fd, from, size, partial);
  }
  if (error == 0 && !cut_back(fd, static_cast<uint64_t>(size), static_cast<uint64_t>(from))) {
    error = errno != 0 ? errno : EAGAIN;
  }
  if (error != 0 && before.st_size >= 0) {
    // What was copied is taken off the .partial again: the bytes stay where they were. The
    // .partial is written only under its aspect file's lock, which is held.
    struct stat after {};
    if (::fstat(partial, &after) == 0) {
      cut_back(partial, static_cast<uint64_t>(after.st_size),
               static_cast<uint64_t>(before.st_size));
    }
  }
  ::close(partial);
  return error;
}

// Under the lock: moves the file's partial last line, if it has one, out of the way of the lines
// about to be appended. `size` is the file's size now. Where it cannot be moved, it is ended with
// a line feed, so that no line is glued onto it, and why is told.
PartialLine set_aside_partial_line(int fd, off_t size, const FilePlace& place) {
  PartialLine found;
  char last = '\n';
  if (size == 0 || ::pread(fd, &last, 1, size - 1) != 1 || last == '\n') {
    return found;
  }
  const off_t whole = end_of_last_line(fd, size);
  if (whole < 0) {
    return found;  // its end cannot be read after all: appended to as it is
  }
  found.bytes = static_cast<uint64_t>(size - whole);
  found.error = move_to_partial(fd, whole, size, place);
  found.moved = found.error == 0;
  if (!found.moved) {
    (void)write_all(fd, "\n", 1);  // should it fail, so will the append, and it is told
  }
  return found;
}

// The bytes after the last line feed among the first `written` bytes of the pieces.
size_t bytes_after_line_feed(std::span<const struct iovec> pieces, size_t written,
                             size_t since_before) {
  size_t since = since_before;
  size_t offset = 0;
  for (const struct iovec& piece : pieces) {
    if (offset >= written) {
      break;
    }
    const auto* data = static_cast<const char*>(piece.iov_base);
    const size_t inside = std::min(piece.iov_len, written - offset);
    const void* feed = ::memrchr(data, '\n', inside);
    since = feed == nullptr
                ? since + inside
                : inside - (static_cast<size_t>(static_cast<const char*>(feed) - data) + 1);
    offset += inside;
  }
  return since;
}

// Writes the bytes to a FIFO or a device opened non-blocking, waiting for room in a way an
// interrupt can end. Whole lines of up to PIPE_BUF bytes go in one write, which a pipe takes
// whole or not at all, so that an interrupt leaves whole lines in it; a longer line may be cut.
void write_to_fifo_or_device(int fd, const char* data, size_t size, AppendResult* result) {
  while (size > 0 && result->error == 0) {
    size_t piece = std::min<size_t>(size, PIPE_BUF);
    if (piece < size) {
      const void* feed = ::memrchr(data, '\n', piece);
      if (feed == nullptr) {
        feed = std::memchr(data + piece, '\n', size - piece);
      }
      piece =
          feed == nullptr ? size : static_cast<size_t>(static_cast<const char*>(feed) - data) + 1;
    }
    while (piece > 0) {
      const ssize_t got = ::write(fd, data, piece);
      if (got > 0) {
        const auto count = static_cast<size_t>(got);
        result->written += count;
        data += count;
        size -= count;
        piece -= count;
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

}  // namespace

namespace {

// Takes the lock of a regular file and sets a partial last line aside, so that the bytes to come
// go at its end after whole lines: false when the append cannot go on (the result says why).
[[gnu::always_inline]] inline bool start_append(int fd, const AppendOptions& options,
                                                FileLock& lock, AppendResult& result) {
  if (!lock.take(options.on_long_lock_wait)) {
    result.error = EINTR;
    result.interrupted = true;
    return false;
  }
  // The file's size, from the cheapest call that tells it: O_APPEND writes at the end anyway.
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size >= 0 && options.readable && options.place != nullptr &&
      static_cast<uint64_t>(size) != options.known_end) {
    result.found = set_aside_partial_line(fd, size, *options.place);
    if (result.found.bytes > 0) {
      size = ::lseek(fd, 0, SEEK_END);
    }
  }
  if (size < 0) {
    result.error = errno;
    return false;
  }
  result.start = result.end = static_cast<uint64_t>(size);
  return true;
}

// Writes the pieces to a regular file, in as few writev calls as the system allows: the bytes
// written, the result's error set when a write failed.
[[gnu::always_inline]] inline size_t write_pieces(int fd, std::span<const struct iovec> pieces,
                                                  std::vector<struct iovec>& left,
                                                  AppendResult& result) {
  left.assign(pieces.begin(), pieces.end());
  size_t next = 0;
  size_t written = 0;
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
    written += static_cast<size_t>(got);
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
  result.written += written;
  result.end += written;
  return written;
}

// Ends an append: `unfinished` bytes at the end of what it wrote (a line without its line feed)
// are cut back, where they can be; the lock is released.
[[gnu::always_inline]] inline void end_append(int fd, const AppendOptions& options, bool failed,
                                              size_t unfinished, FileLock& lock,
                                              AppendResult& result) {
  if (options.regular && result.written > 0 && (options.exact || failed)) {
    // O_APPEND put this run's bytes at the end, where no other run (all take the lock) can have
    // written meanwhile; a writer that does not lock may have, and then they are not known to
    // lie together.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    result.interleaved = at < 0 || static_cast<uint64_t>(at) != result.end;
  }
  if (unfinished > 0) {
    result.partial_left = !options.regular || result.interleaved ||
                          !cut_back(fd, result.end, result.end - unfinished);
    if (!result.partial_left) {
      result.written -= unfinished;
      result.end -= unfinished;
    }
  }
  lock.release();
}

}  // namespace

Append::Append(int fd, const AppendOptions& options) : fd_(fd), options_(options), lock_(fd) {
  if (options_.regular) {
    start_append(fd_, options_, lock_, result_);
  }
}

Append::~Append() {
  if (!finished_) {
    finish(false);
  }
}

void Append::note_written(const char* data, size_t size) {
  const void* feed = ::memrchr(data, '\n', size);
  since_line_feed_ = feed == nullptr
                         ? since_line_feed_ + size
                         : size - (static_cast<size_t>(static_cast<const char*>(feed) - data) + 1);
  result_.written += size;
  result_.end += size;
}

bool Append::write(std::span<const struct iovec> pieces, std::vector<struct iovec>& scratch) {
  if (result_.error != 0) {
    return false;
  }
  if (!options_.regular) {
    for (const struct iovec& piece : pieces) {
      const size_t before = result_.written;
      write_to_fifo_or_device(fd_, static_cast<const char*>(piece.iov_base), piece.iov_len,
                              &result_);
      since_line_feed_ =
          bytes_after_line_feed(std::span(&piece, 1), result_.written - before, since_line_feed_);
      if (result_.error != 0) {
        return false;
      }
    }
    return true;
  }
  const size_t written = write_pieces(fd_, pieces, scratch, result_);
  if (result_.error != 0) {
    since_line_feed_ = bytes_after_line_feed(pieces, written, since_line_feed_);
  }
  return result_.error == 0;
}

bool Append::write(std::string_view bytes) {
  if (result_.error != 0) {
    return false;
  }
  if (!options_.regular) {
    const size_t before = result_.written;
    write_to_fifo_or_device(fd_, bytes.data(), bytes.size(), &result_);
    const size_t got = result_.written - before;
    result_.written = before;  // counted again by note_written
    note_written(bytes.data(), got);
    return result_.error == 0;
  }
  while (!bytes.empty()) {
    const ssize_t got = ::write(fd_, bytes.data(), bytes.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      result_.error = got < 0 ? errno : EIO;
      return false;
    }
    note_written(bytes.data(), static_cast<size_t>(got));
    bytes.remove_prefix(static_cast<size_t>(got));
  }
  return true;
}

AppendResult Append::finish(bool whole) {
  finished_ = true;
  const bool failed = result_.error != 0 || !whole;
  const size_t unfinished = !failed ? 0 : whole ? since_line_feed_ : result_.written;
  end_append(fd_, options_, failed, unfinished, lock_, result_);
  return result_;
}

namespace {

AppendResult append_to_fifo_or_device(int fd, const AppendOptions& options,
                                      std::span<const struct iovec> pieces,
                                      std::vector<struct iovec>& scratch) {
  Append append(fd, options);
  append.write(pieces, scratch);
  return append.finish(true);
}

}  // namespace

AppendResult append_whole_lines(int fd, const AppendOptions& options,
                                std::span<const struct iovec> pieces,
                                std::vector<struct iovec>& scratch) {
  if (!options.regular) {
    return append_to_fifo_or_device(fd, options, pieces, scratch);
  }
  // The usual case, a regular file, without the class's bookkeeping.
  AppendResult result;
  FileLock lock(fd);
  if (!start_append(fd, options, lock, result)) {
    return result;
  }
  const size_t written = write_pieces(fd, pieces, scratch, result);
  const bool failed = result.error != 0;
  // Whole lines are given: only a failure leaves one without its line feed.
  end_append(fd, options, failed, failed ? bytes_after_line_feed(pieces, written, 0) : 0, lock,
             result);
  return result;
}
