#include "aspect_files.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

std::string aspect_file_name(AspectRatio ratio) {
  return std::to_string(ratio.p) + "_" + std::to_string(ratio.q) + "-psr.txt";
}

size_t aspect_files_open_limit() {
  // Leave room for the standard streams, the table and a few descriptors of the C library; the
  // open itself falls back on closing cached files when the room was not enough.
  constexpr rlim_t kReserved = 8;
  constexpr rlim_t kMost = 1024;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMost;
  }
  return limit.rlim_cur <= kReserved + 1 ? 1 : std::min(limit.rlim_cur - kReserved, kMost);
}

AspectFiles::AspectFiles(const AspectFilesOptions& options, Report report)
    : options_(options), report_(std::move(report)) {}

AspectFiles::~AspectFiles() {
  close();
}

void AspectFiles::protect_table(int fd) {
  struct stat table {};
  if (::fstat(fd, &table) == 0) {
    table_known_ = true;
    table_device_ = table.st_dev;
    table_inode_ = table.st_ino;
  }
}

void AspectFiles::say(const std::string& text) {
  if (report_) {
    report_(text);
  }
}

void AspectFiles::report_lost_lines(const std::string& name, int error, size_t lines) {
  line_lost_ = true;
  const std::string text = "Cannot write to file " + name + ": " + std::strerror(error);
  for (size_t i = 0; i < lines; ++i) {
    say(text);
  }
}

// Writes the queued lines of one file in as few writev calls as the system allows, each of whole
// lines. When a write fails, the bytes of a line that only partly reached the file are cut off
// again, and each line that is not wholly in the file is reported.
void AspectFiles::write_pending(Slot& file) {
  std::vector<struct iovec>& pieces = pieces_;
  pieces.clear();
  for (uint32_t i = file.first_pending; i != kNone; i = pending_[i].next) {
    pieces.push_back({const_cast<char*>(pending_[i].data), pending_[i].size});
  }
  size_t written = 0;
  int error = 0;
  size_t next = 0;
  while (next < pieces.size()) {
    const int count = static_cast<int>(std::min<size_t>(pieces.size() - next, IOV_MAX));
    const ssize_t got = ::writev(file.fd, &pieces[next], count);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      error = got < 0 ? errno : EIO;
      break;
    }
    written += static_cast<size_t>(got);
    auto left = static_cast<size_t>(got);
    while (next < pieces.size() && left >= pieces[next].iov_len) {
      left -= pieces[next].iov_len;
      ++next;
    }
    if (left > 0) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }

  if (error != 0) {
    // Lines wholly within the first `written` bytes stay; a line cut short is removed again.
    size_t lost_lines = 0;
    size_t partial_bytes = 0;
    size_t offset = 0;
    for (uint32_t i = file.first_pending; i != kNone; i = pending_[i].next) {
      const PendingLines& run = pending_[i];
      if (offset + run.size > written) {
        const size_t inside = written > offset ? written - offset : 0;
        const void* last_feed = inside > 0 ? ::memrchr(run.data, '\n', inside) : nullptr;
        const size_t kept =
            last_feed ? static_cast<size_t>(static_cast<const char*>(last_feed) - run.data) + 1 : 0;
        partial_bytes += inside - kept;
        lost_lines += static_cast<size_t>(std::count(run.data + kept, run.data + run.size, '\n'));
      }
      offset += run.size;
    }
    if (partial_bytes > 0) {
      // O_APPEND left the offset at the end of what was written.
      const off_t end = ::lseek(file.fd, 0, SEEK_CUR);
      if (end >= static_cast<off_t>(partial_bytes)) {
        (void)::ftruncate(file.fd, end - static_cast<off_t>(partial_bytes));
      }
    }
    report_lost_lines(file.name, error, lost_lines);
  }
  file.first_pending = kNone;
  file.last_pending = kNone;
}

void AspectFiles::unlink_slot(uint32_t slot) {
  Slot& file = slots_[slot];
  (file.newer == kNone ? newest_ : slots_[file.newer].older) = file.older;
  (file.older == kNone ? oldest_ : slots_[file.older].newer) = file.newer;
  file.newer = kNone;
  file.older = kNone;
}

void AspectFiles::make_newest(uint32_t slot) {
  Slot& file = slots_[slot];
  file.older = newest_;
  file.newer = kNone;
  (newest_ == kNone ? oldest_ : slots_[newest_].newer) = slot;
  newest_ = slot;
}

void AspectFiles::close_slot(uint32_t slot) {
  Slot& file = slots_[slot];
  if (file.first_pending != kNone) {
    write_pending(file);
  }
  if (::close(file.fd) != 0 && errno != EINTR) {
    line_lost_ = true;
    say("Cannot write to file " + file.name + ": " + std::strerror(errno));
  }
  file.fd = -1;
  slot_of_.erase(file.ratio);
  unlink_slot(slot);
  free_slots_.push_back(slot);
}

// Opens the file of a ratio into the cache, closing the least recently used file to make room.
// Returns kNone, having said why, when the line cannot go to that file.
uint32_t AspectFiles::open_slot(AspectRatio ratio) {
  if (std::find(ratios_of_table_file_.begin(), ratios_of_table_file_.end(), ratio) !=
      ratios_of_table_file_.end()) {
    line_lost_ = true;
    return kNone;
  }
  std::string name = aspect_file_name(ratio);
  int fd = -1;
  for (;;) {
    // Non-blocking so that a FIFO without a reader fails at once instead of hanging the run.
    fd = ::openat(options_.directory_fd, name.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) {
      break;
    }
    if ((errno == EMFILE || errno == ENFILE) && oldest_ != kNone) {
      close_slot(oldest_);
      continue;
    }
    line_lost_ = true;
    say("Cannot open file " + name + " for output.");
    return kNone;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);

  struct stat target {};
  if (table_known_ && ::fstat(fd, &target) == 0 && target.st_dev == table_device_ &&
      target.st_ino == table_inode_) {
    ::close(fd);
    ratios_of_table_file_.push_back(ratio);
    line_lost_ = true;
    say("Cannot write to file " + name + ": it is the table file");
    return kNone;
  }

  if (slot_of_.size() >= options_.max_open_files && oldest_ != kNone) {
    close_slot(oldest_);
  }
  uint32_t slot = 0;
  if (free_slots_.empty()) {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    slot = free_slots_.back();
    free_slots_.pop_back();
  }
  Slot& file = slots_[slot];
  file.ratio = ratio;
  file.name = std::move(name);
  file.fd = fd;
  slot_of_.emplace(ratio, slot);
  make_newest(slot);
  return slot;
}

void AspectFiles::queue(AspectRatio ratio, std::string_view line) {
  uint32_t slot = kNone;
  if (const auto found = slot_of_.find(ratio); found != slot_of_.end()) {
    slot = found->second;
    if (newest_ != slot) {
      unlink_slot(slot);
      make_newest(slot);
    }
  } else {
    slot = open_slot(ratio);
    if (slot == kNone) {
      return;
    }
  }

  const char* data = line.data();
  const size_t size = line.size() + 1;  // with the line feed after it
  Slot& file = slots_[slot];
  if (file.last_pending != kNone) {
    PendingLines& last = pending_[file.last_pending];
    if (last.data + last.size == data) {
      last.size += size;  // the line right after the last one queued: one piece for both
      return;
    }
  }
  const auto index = static_cast<uint32_t>(pending_.size());
  pending_.push_back({data, size, kNone});
  if (file.last_pending == kNone) {
    file.first_pending = index;
    dirty_slots_.push_back(slot);
  } else {
    pending_[file.last_pending].next = index;
  }
  file.last_pending = index;
  if (pending_.size() >= options_.max_pending) {
    flush();
  }
}

void AspectFiles::flush() {
  for (const uint32_t slot : dirty_slots_) {
    Slot& file = slots_[slot];
    if (file.first_pending != kNone) {
      write_pending(file);
    }
  }
  dirty_slots_.clear();
  pending_.clear();
}

void AspectFiles::close() {
  flush();
  while (oldest_ != kNone) {
    close_slot(oldest_);
  }
}
