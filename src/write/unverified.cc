#include "write/unverified.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <tuple>

namespace {

// The path a descriptor's file has now, as the system tells it; empty when it does not.
std::string path_of(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t size = ::readlink(link.c_str(), path, sizeof path - 1);
  return size > 0 ? std::string(path, static_cast<size_t>(size)) : std::string();
}

// The name to tell for a file moved during the run: its name in the directory of the aspect
// files when it is still there, else its whole path; empty when it still bears its own name.
std::string name_now(int fd, int directory_fd, const std::string& own_name) {
  const std::string path = path_of(fd);
  if (path.empty()) {
    return {};
  }
  const std::string directory = directory_fd == AT_FDCWD ? [] {
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string();
  }()
                                                         : path_of(directory_fd);
  const size_t slash = path.rfind('/');
  const bool in_directory = slash != std::string::npos && path.substr(0, slash) == directory;
  const std::string name = in_directory ? path.substr(slash + 1) : path;
  return name == own_name ? std::string() : name;
}

}  // namespace

std::optional<FileEvent> cut_back_lines(const AppendedLines& lines, int directory_fd,
                                        const NoticeSink& notice) {
  const std::string own_name = aspect_file_name(lines.ratio);
  FileEvent event{FileEvent::Kind::kCutBackBlocked, lines.ratio, 0, lines.lines};
  int fd = lines.fd;
  if (fd < 0) {
    // No descriptor was held: the file is looked for by its name, and must still be the one.
    fd = ::openat(directory_fd, own_name.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
    struct stat status {};
    if (fd >= 0 && (::fstat(fd, &status) != 0 || file_id_of(status) != lines.id)) {
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) {
      event.error = ENOENT;  // moved or removed: not to be found
      return event;
    }
  }
  struct stat status {};
  std::optional<FileEvent> told = event;
  if (::fstat(fd, &status) == 0 && status.st_nlink == 0) {
    told.reset();  // removed: the lines went with it
  } else if (!lines.interleaved) {
    const FileEvent waiting{FileEvent::Kind::kLockWait, lines.ratio};
    const LockWaitNotice tell_wait = [&] {
      if (notice) {
        notice(waiting);
      }
    };
    FileLock lock(fd);
    if (!lock.take(&tell_wait)) {
      told->kind = FileEvent::Kind::kCutBackInterrupted;
    } else if (cut_back(fd, lines.end, lines.begin)) {
      told->kind = FileEvent::Kind::kCutBack;
    }
  }
  if (told) {
    told->name = name_now(fd, directory_fd, own_name);
  }
  if (fd != lines.fd) {
    ::close(fd);
  }
  return told;
}

UnverifiedLines::~UnverifiedLines() {
  for (auto& [id, entry] : files_) {
    if (entry.lines.fd >= 0) {
      ::close(entry.lines.fd);
    }
  }
}

void UnverifiedLines::forget(std::map<FileId, Entry>::iterator entry) {
  if (entry->second.lines.fd >= 0) {
    ::close(entry->second.lines.fd);
    --descriptors_;
  }
  files_.erase(entry);
}

void UnverifiedLines::verified_to(uint64_t position) {
  verified_end_ = std::max(verified_end_, position);
  if (verified_end_ < least_table_end_) {
    return;
  }
  least_table_end_ = UINT64_MAX;
  for (auto entry = files_.begin(); entry != files_.end();) {
    const auto next = std::next(entry);
    if (entry->second.table_end <= verified_end_) {
      forget(entry);
    } else {
      least_table_end_ = std::min(least_table_end_, entry->second.table_end);
    }
    entry = next;
  }
}

void UnverifiedLines::begin_table() {
  while (!files_.empty()) {
    forget(files_.begin());
  }
  verified_end_ = 0;
  least_table_end_ = UINT64_MAX;
}

void UnverifiedLines::note(const AppendNote& append) {
  if (files_.empty() && append.lines == 0) {
    return;  // the usual case: verified text only
  }
  const auto found = files_.find(append.id);
  if (found == files_.end()) {
    if (append.lines == 0) {
      return;
    }
    Entry entry;
    entry.lines =
        AppendedLines{append.id,    append.ratio,      -1, append.unverified_start, append.end,
                      append.lines, append.interleaved};
    entry.table_end = append.table_end;
    // A descriptor of its own, so that the lines are found even if the file is moved; past the
    // budget, or out of descriptors, the file is looked for by name.
    if (descriptors_ < most_descriptors_ && append.fd >= 0) {
      entry.lines.fd = ::fcntl(append.fd, F_DUPFD_CLOEXEC, 0);
      descriptors_ += entry.lines.fd >= 0 ? 1 : 0;
    }
    least_table_end_ = std::min(least_table_end_, entry.table_end);
    files_.emplace(append.id, entry);
    return;
  }
  // The lines noted before lie at the file's end, unless another writer appended after them.
  Entry& entry = found->second;
  entry.lines.interleaved =
      entry.lines.interleaved || append.interleaved || append.start != entry.lines.end;
  entry.lines.end = append.end;
  entry.lines.lines += append.lines;
  entry.table_end = std::max(entry.table_end, append.table_end);
}

std::vector<FileEvent> UnverifiedLines::cut_back_all(int directory_fd, const NoticeSink& notice) {
  std::vector<const Entry*> entries;
  entries.reserve(files_.size());
  for (const auto& [id, entry] : files_) {
    entries.push_back(&entry);
  }
  // Told in the order a user sees the files listed, not that of their identities.
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) {
    return std::tie(a->lines.ratio.p, a->lines.ratio.q) <
           std::tie(b->lines.ratio.p, b->lines.ratio.q);
  });
  std::vector<FileEvent> events;
  for (const Entry* entry : entries) {
    if (std::optional<FileEvent> event = cut_back_lines(entry->lines, directory_fd, notice)) {
      events.push_back(std::move(*event));
    }
  }
  while (!files_.empty()) {
    forget(files_.begin());
  }
  least_table_end_ = UINT64_MAX;
  return events;
}
