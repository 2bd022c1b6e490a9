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

void protect_table_file(AspectFiles& files, int fd) {
  struct stat table {};
  if (::fstat(fd, &table) == 0) {
    files.table_known = true;
    files.table_device = table.st_dev;
    files.table_inode = table.st_ino;
  }
}

namespace {

void report(AspectFiles& files, const std::string& text) {
  if (files.report) {
    files.report(text);
  }
}

void report_lost_lines(AspectFiles& files, const std::string& name, int error, size_t lines) {
  files.line_lost = true;
  const std::string text = "Cannot write to file " + name + ": " + std::strerror(error);
  for (size_t i = 0; i < lines; ++i) {
    report(files, text);
  }
}

// Writes the queued lines of one file in as few writev calls as the system allows, each of whole
// lines. When a write fails, the bytes of a line that only partly reached the file are cut off
// again, and each line that is not wholly in the file is reported.
void write_pending(AspectFiles& files, OpenAspectFile& file) {
  std::vector<struct iovec>& pieces = files.scratch;
  pieces.clear();
  for (uint32_t i = file.first_pending; i != kNoIndex; i = files.pending[i].next) {
    pieces.push_back({const_cast<char*>(files.pending[i].data), files.pending[i].size});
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
    for (uint32_t i = file.first_pending; i != kNoIndex; i = files.pending[i].next) {
      const PendingLines& run = files.pending[i];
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
    report_lost_lines(files, file.name, error, lost_lines);
  }
  file.first_pending = kNoIndex;
  file.last_pending = kNoIndex;
}

void unlink_slot(AspectFiles& files, uint32_t slot) {
  OpenAspectFile& file = files.slots[slot];
  (file.newer == kNoIndex ? files.newest : files.slots[file.newer].older) = file.older;
  (file.older == kNoIndex ? files.oldest : files.slots[file.older].newer) = file.newer;
  file.newer = kNoIndex;
  file.older = kNoIndex;
}

void make_newest(AspectFiles& files, uint32_t slot) {
  OpenAspectFile& file = files.slots[slot];
  file.older = files.newest;
  file.newer = kNoIndex;
  (files.newest == kNoIndex ? files.oldest : files.slots[files.newest].newer) = slot;
  files.newest = slot;
}

void close_slot(AspectFiles& files, uint32_t slot) {
  OpenAspectFile& file = files.slots[slot];
  if (file.first_pending != kNoIndex) {
    write_pending(files, file);
  }
  if (::close(file.fd) != 0 && errno != EINTR) {
    files.line_lost = true;
    report(files, "Cannot write to file " + file.name + ": " + std::strerror(errno));
  }
  file.fd = -1;
  files.slot_of.erase(file.ratio);
  unlink_slot(files, slot);
  files.free_slots.push_back(slot);
}

// Opens the file of a ratio into the cache, closing the least recently used file to make room.
// Returns kNoIndex, having said why, when the line cannot go to that file.
uint32_t open_slot(AspectFiles& files, AspectRatio ratio) {
  if (std::find(files.table_ratios.begin(), files.table_ratios.end(), ratio) !=
      files.table_ratios.end()) {
    files.line_lost = true;
    return kNoIndex;
  }
  std::string name = aspect_file_name(ratio);
  int fd = -1;
  for (;;) {
    // Non-blocking so that a FIFO without a reader fails at once instead of hanging the run.
    fd = ::openat(files.directory_fd, name.c_str(),
                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0) {
      break;
    }
    if ((errno == EMFILE || errno == ENFILE) && files.oldest != kNoIndex) {
      close_slot(files, files.oldest);
      continue;
    }
    files.line_lost = true;
    report(files, "Cannot open file " + name + " for output.");
    return kNoIndex;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);

  struct stat target {};
  if (files.table_known && ::fstat(fd, &target) == 0 && target.st_dev == files.table_device &&
      target.st_ino == files.table_inode) {
    ::close(fd);
    files.table_ratios.push_back(ratio);
    files.line_lost = true;
    report(files, "Cannot write to file " + name + ": it is the table file");
    return kNoIndex;
  }

  if (files.slot_of.size() >= files.max_open_files && files.oldest != kNoIndex) {
    close_slot(files, files.oldest);
  }
  uint32_t slot = 0;
  if (files.free_slots.empty()) {
    slot = static_cast<uint32_t>(files.slots.size());
    files.slots.emplace_back();
  } else {
    slot = files.free_slots.back();
    files.free_slots.pop_back();
  }
  OpenAspectFile& file = files.slots[slot];
  file.ratio = ratio;
  file.name = std::move(name);
  file.fd = fd;
  files.slot_of.emplace(ratio, slot);
  make_newest(files, slot);
  return slot;
}

}  // namespace

void queue_aspect_line(AspectFiles& files, AspectRatio ratio, std::string_view line) {
  uint32_t slot = kNoIndex;
  if (const auto found = files.slot_of.find(ratio); found != files.slot_of.end()) {
    slot = found->second;
    if (files.newest != slot) {
      unlink_slot(files, slot);
      make_newest(files, slot);
    }
  } else {
    slot = open_slot(files, ratio);
    if (slot == kNoIndex) {
      return;
    }
  }

  const char* data = line.data();
  const size_t size = line.size() + 1;  // with the line feed after it
  OpenAspectFile& file = files.slots[slot];
  if (file.last_pending != kNoIndex) {
    PendingLines& last = files.pending[file.last_pending];
    if (last.data + last.size == data) {
      last.size += size;  // the line right after the last one queued: one piece for both
      return;
    }
  }
  const auto index = static_cast<uint32_t>(files.pending.size());
  files.pending.push_back({data, size, kNoIndex});
  if (file.last_pending == kNoIndex) {
    file.first_pending = index;
    files.dirty_slots.push_back(slot);
  } else {
    files.pending[file.last_pending].next = index;
  }
  file.last_pending = index;
  if (files.pending.size() >= files.max_pending) {
    flush_aspect_files(files);
  }
}

void flush_aspect_files(AspectFiles& files) {
  for (const uint32_t slot : files.dirty_slots) {
    OpenAspectFile& file = files.slots[slot];
    if (file.first_pending != kNoIndex) {
      write_pending(files, file);
    }
  }
  files.dirty_slots.clear();
  files.pending.clear();
}

void close_aspect_files(AspectFiles& files) {
  flush_aspect_files(files);
  while (files.oldest != kNoIndex) {
    close_slot(files, files.oldest);
  }
}
