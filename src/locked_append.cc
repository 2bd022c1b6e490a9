#include "locked_append.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Takes or drops the advisory lock that runs appending to one file share. A file system
// without locks is written all the same.
void lock_file(int fd, int operation) {
  while (::flock(fd, operation) != 0 && errno == EINTR) {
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

}  // namespace

AppendResult append_whole_lines(int fd, bool regular, const std::vector<struct iovec>& runs,
                                std::vector<struct iovec>& scratch) {
  if (regular) {
    lock_file(fd, LOCK_EX);
  }
  AppendResult result;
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

  const size_t partial = result.error != 0 ? partial_line_bytes(runs, result.written) : 0;
  if (partial > 0) {
    // O_APPEND left the offset at the end of what this run wrote. Bytes after it are another
    // writer's, one that did not take the lock: then the file is left alone.
    struct stat info {};
    const off_t end = regular ? ::lseek(fd, 0, SEEK_CUR) : -1;
    result.partial_left =
        !(end >= static_cast<off_t>(partial) && ::fstat(fd, &info) == 0 && info.st_size == end &&
          ::ftruncate(fd, end - static_cast<off_t>(partial)) == 0);
    if (!result.partial_left) {
      result.written -= partial;
    }
  }
  if (regular) {
    lock_file(fd, LOCK_UN);
  }
  return result;
}
