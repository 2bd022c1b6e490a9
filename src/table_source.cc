#include "table_source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "interrupts.h"

int open_table(const char* name, struct stat* info) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return -1;
  }
  if (::fstat(fd, info) != 0 || S_ISDIR(info->st_mode)) {
    const int error = S_ISDIR(info->st_mode) ? EISDIR : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

TableSource::TableSource(int fd, bool regular_file) : fd_(fd), regular_file_(regular_file) {}

SourceStatus TableSource::read(char* to, size_t size, size_t* got) {
  *got = 0;
  for (;;) {
    if (interrupting_signal() != 0) {
      return SourceStatus::kInterrupted;
    }
    // A regular file never keeps a read waiting; a pipe or a terminal can, for ever.
    if (!regular_file_ && !wait_until_readable(fd_)) {
      return SourceStatus::kInterrupted;
    }
    const ssize_t count = ::read(fd_, to, size);
    if (count > 0) {
      *got = static_cast<size_t>(count);
      return SourceStatus::kData;
    }
    if (count == 0) {
      return SourceStatus::kEnd;
    }
    if (errno != EINTR && errno != EAGAIN) {
      error_ = std::strerror(errno);
      return SourceStatus::kError;
    }
  }
}
