#include "aspect_files.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string aspect_file_name(AspectRatio ratio) {
  return std::to_string(ratio.p) + "_" + std::to_string(ratio.q) + "-psr.txt";
}

void protect_table_file(AspectFiles& files, int fd) {
  struct stat table {};
  if (::fstat(fd, &table) == 0) {
    files.table_known = true;
    files.table_device = table.st_dev;
    files.table_inode = table.st_ino;
  }
}

namespace {

// Writes all of the pieces at the end of fd, retrying short writes. Returns 0, or the errno of the
// write that failed with *written set to the bytes that did reach the file.
int write_all(int fd, struct iovec* pieces, int count, size_t* written) {
  *written = 0;
  while (count > 0) {
    const ssize_t got = ::writev(fd, pieces, count);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    auto left = static_cast<size_t>(got);
    *written += left;
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return 0;
}

std::string write_error(const std::string& name, int error) {
  return "Cannot write to file " + name + ": " + std::strerror(error);
}

}  // namespace

AppendOutcome append_line_to_aspect_file(AspectFiles& files, AspectRatio ratio,
                                         std::string_view line) {
  AppendOutcome outcome;
  const std::string name = aspect_file_name(ratio);
  // Non-blocking so that a FIFO without a reader fails at once instead of hanging the run.
  const int fd = ::openat(files.directory_fd, name.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    outcome.error = "Cannot open file " + name + " for output.";
    return outcome;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);

  struct stat target {};
  if (files.table_known && ::fstat(fd, &target) == 0 && target.st_dev == files.table_device &&
      target.st_ino == files.table_inode) {
    ::close(fd);
    if (files.table_names_reported.insert(name).second) {
      outcome.error = "Cannot write to file " + name + ": it is the table file";
    }
    return outcome;
  }

  char line_feed = '\n';
  struct iovec pieces[2] = {{const_cast<char*>(line.data()), line.size()}, {&line_feed, 1}};
  size_t written = 0;
  const int write_failure = write_all(fd, pieces, 2, &written);
  if (write_failure != 0) {
    // O_APPEND left the offset at the end of what did get written: cut exactly that back off.
    if (written > 0) {
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      if (end >= static_cast<off_t>(written)) {
        (void)::ftruncate(fd, end - static_cast<off_t>(written));
      }
    }
    ::close(fd);
    outcome.error = write_error(name, write_failure);
    return outcome;
  }
  if (::close(fd) != 0 && errno != EINTR) {
    outcome.error = write_error(name, errno);
    return outcome;
  }
  outcome.written = true;
  return outcome;
}
