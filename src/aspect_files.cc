#include "aspect_files.h"

#include <sys/file.h>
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
  // Leave room for the standard streams, the table, the interrupt pipe and a few descriptors of
  // the C library; opening falls back on closing cached files when the room was not enough.
  constexpr rlim_t kReserved = 16;
  constexpr size_t kMost = size_t{1} << 20;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return 64;
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    return kMost;
  }
  return limit.rlim_cur <= kReserved + 1 ? 1 : std::min<size_t>(limit.rlim_cur - kReserved, kMost);
}

namespace {

// Descriptor results that are not descriptors.
constexpr int kCannotOpen = -1;
constexpr int kIsTheTable = -2;

size_t count_lines(const char* data, size_t size) {
  return static_cast<size_t>(std::count(data, data + size, '\n'));
}

// Takes or drops the advisory lock that runs appending to one file share, so that a run cutting
// back a failed write never cuts what another run wrote. A file system without locks is
// written all the same.
void lock_file(int fd, int operation) {
  while (::flock(fd, operation) != 0 && errno == EINTR) {
  }
}

}  // namespace

AspectFiles::AspectFiles(const AspectFilesOptions& options, Report report)
    : options_(options),
      report_(std::move(report)),
      small_queue_of_((kMostSmallTerm + 1) * (kMostSmallTerm + 1), kNone) {}

AspectFiles::~AspectFiles() {
  close();
}

void AspectFiles::protect_table(int fd) {
  struct stat table {};
  if (::fstat(fd, &table) == 0) {
    table_known_ = true;
    table_id_ = FileId{table.st_dev, table.st_ino};
  }
}

uint32_t AspectFiles::queue_index(AspectRatio ratio) {
  uint32_t* index = nullptr;
  if (ratio.p >= 1 && ratio.p <= kMostSmallTerm && ratio.q >= 1 && ratio.q <= kMostSmallTerm) {
    index = &small_queue_of_[static_cast<size_t>(ratio.p * (kMostSmallTerm + 1) + ratio.q)];
  } else {
    index = &queue_of_.try_emplace(ratio, kNone).first->second;
  }
  if (*index == kNone) {
    *index = static_cast<uint32_t>(queues_.size());
    queues_.push_back(Queue{ratio});
  }
  return *index;
}

void AspectFiles::append_run(uint32_t queue_number, const char* data, size_t size) {
  Queue& queue = queues_[queue_number];
  if (queue.last_run != kNone) {
    Run& last = runs_[queue.last_run];
    if (last.data + last.size == data) {
      last.size += size;  // the line right after the last one of this ratio: one piece for both
      return;
    }
  }
  const auto index = static_cast<uint32_t>(runs_.size());
  runs_.push_back(Run{data, size, kNone});
  (queue.last_run == kNone ? queue.first_run : runs_[queue.last_run].next) = index;
  queue.last_run = index;
}

void AspectFiles::queue(AspectRatio ratio, std::string_view line) {
  if (!batch_) {
    batch_capacity_ = std::max<size_t>(options_.batch_bytes, 1);
    batch_.reset(new char[batch_capacity_]);
  }
  const size_t size = line.size() + 1;
  if (size > batch_capacity_ - batch_used_ || runs_.size() + 2 > options_.max_pending) {
    flush();
  }
  const uint32_t queue_number = queue_index(ratio);
  if (size > batch_capacity_) {
    // A line longer than the batch is written from where it lies, on its own.
    append_run(queue_number, line.data(), line.size());
    append_run(queue_number, "\n", 1);
    flush();
    return;
  }
  char* copy = batch_.get() + batch_used_;
  std::memcpy(copy, line.data(), line.size());
  copy[line.size()] = '\n';
  batch_used_ += size;
  append_run(queue_number, copy, size);
}

void AspectFiles::flush() {
  // Look each name up first: names that lead to one file (links) share its writes, in table
  // order, and a name that leads elsewhere than its cached descriptor is opened again.
  struct File {
    uint32_t first_queue;
    uint32_t last_queue;
    FileId id;
    bool exists;
  };
  std::vector<File> files;
  std::unordered_map<FileId, size_t, FileIdHash> file_of;
  for (uint32_t number = 0; number < queues_.size(); ++number) {
    struct stat info {};
    const std::string name = aspect_file_name(queues_[number].ratio);
    if (::fstatat(options_.directory_fd, name.c_str(), &info, 0) != 0) {
      files.push_back(File{number, number, FileId{}, false});  // made anew when opened
      continue;
    }
    const FileId id{info.st_dev, info.st_ino};
    const auto [found, inserted] = file_of.try_emplace(id, files.size());
    if (inserted) {
      files.push_back(File{number, number, id, true});
    } else {
      File& file = files[found->second];
      queues_[file.last_queue].next_alias = number;
      file.last_queue = number;
    }
  }
  for (const File& file : files) {
    write_file(file.first_queue, file.exists ? file.id : FileId{}, file.exists);
  }

  // Lines spread thinly over many files make for many small writes: a larger batch gathers
  // more of each file's lines into one.
  const bool thin = !files.empty() && batch_used_ / files.size() < (size_t{16} << 10) &&
                    batch_used_ * 2 > batch_capacity_;
  for (const Queue& queue : queues_) {
    const AspectRatio ratio = queue.ratio;
    if (ratio.p >= 1 && ratio.p <= kMostSmallTerm && ratio.q >= 1 && ratio.q <= kMostSmallTerm) {
      small_queue_of_[static_cast<size_t>(ratio.p * (kMostSmallTerm + 1) + ratio.q)] = kNone;
    }
  }
  queue_of_.clear();
  queues_.clear();
  runs_.clear();
  batch_used_ = 0;
  if (thin && batch_capacity_ < options_.most_batch_bytes) {
    batch_capacity_ = std::min(batch_capacity_ * 2, options_.most_batch_bytes);
    batch_.reset(new char[batch_capacity_]);
  }
}

void AspectFiles::report_lost_lines(uint32_t queue_number, const std::string& text) {
  line_lost_ = true;
  for (uint32_t run = queues_[queue_number].first_run; run != kNone; run = runs_[run].next) {
    for (size_t i = count_lines(runs_[run].data, runs_[run].size); i > 0; --i) {
      if (report_) {
        report_(text);
      }
    }
  }
}

void AspectFiles::write_file(uint32_t first_queue, FileId id, bool exists) {
  const AspectRatio ratio = queues_[first_queue].ratio;
  bool regular = false;
  const int fd = table_known_ && exists && id == table_id_
                     ? kIsTheTable
                     : descriptor_for(ratio, id, exists, &regular);
  if (fd < 0) {
    for (uint32_t q = first_queue; q != kNone; q = queues_[q].next_alias) {
      const AspectRatio alias = queues_[q].ratio;
      const std::string name = aspect_file_name(alias);
      if (fd == kCannotOpen) {
        report_lost_lines(q, "Cannot open file " + name + " for output.");
      } else if (std::find(ratios_of_table_file_.begin(), ratios_of_table_file_.end(), alias) ==
                 ratios_of_table_file_.end()) {
        ratios_of_table_file_.push_back(alias);
        line_lost_ = true;
        if (report_) {
          report_("Cannot write to file " + name + ": it is the table file");
        }
      } else {
        line_lost_ = true;
      }
    }
    return;
  }

  // The runs of all the names of this file, merged back into table order: the batch holds the
  // lines in table order, so their addresses tell it.
  pieces_.clear();
  owners_.clear();
  std::vector<uint32_t> next_run;
  for (uint32_t q = first_queue; q != kNone; q = queues_[q].next_alias) {
    next_run.push_back(queues_[q].first_run);
  }
  for (;;) {
    size_t earliest = next_run.size();
    for (size_t i = 0; i < next_run.size(); ++i) {
      if (next_run[i] != kNone && (earliest == next_run.size() ||
                                   runs_[next_run[i]].data < runs_[next_run[earliest]].data)) {
        earliest = i;
      }
    }
    if (earliest == next_run.size()) {
      break;
    }
    const Run& run = runs_[next_run[earliest]];
    pieces_.push_back({const_cast<char*>(run.data), run.size});
    uint32_t owner = first_queue;
    for (size_t i = 0; i < earliest; ++i) {
      owner = queues_[owner].next_alias;
    }
    owners_.push_back(owner);
    next_run[earliest] = run.next;
  }
  write_pieces(fd, regular, aspect_file_name(ratio));
}

void AspectFiles::write_pieces(int fd, bool regular, const std::string& name) {
  if (regular) {
    lock_file(fd, LOCK_EX);
  }
  // Write in as few writev calls as the system allows, each of whole lines.
  std::vector<struct iovec>& left = writing_;
  left.assign(pieces_.begin(), pieces_.end());
  size_t written = 0;
  int error = 0;
  size_t next = 0;
  while (next < left.size()) {
    const int count = static_cast<int>(std::min<size_t>(left.size() - next, IOV_MAX));
    const ssize_t got = ::writev(fd, &left[next], count);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      error = got < 0 ? errno : EIO;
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

  if (error != 0) {
    // Lines wholly within the first `written` bytes stay; each other line is reported, by the
    // name it was queued for, and the bytes of a line cut short are removed again.
    line_lost_ = true;
    const std::string reason = std::strerror(error);
    size_t partial_bytes = 0;
    size_t offset = 0;
    for (size_t i = 0; i < pieces_.size(); ++i) {
      const char* data = static_cast<const char*>(pieces_[i].iov_base);
      const size_t size = pieces_[i].iov_len;
      if (offset + size > written) {
        const size_t inside = written > offset ? written - offset : 0;
        const void* last_feed = inside > 0 ? ::memrchr(data, '\n', inside) : nullptr;
        const size_t kept =
            last_feed ? static_cast<size_t>(static_cast<const char*>(last_feed) - data) + 1 : 0;
        partial_bytes += inside - kept;
        const std::string text =
            "Cannot write to file " + aspect_file_name(queues_[owners_[i]].ratio) + ": " + reason;
        for (size_t lost = count_lines(data + kept, size - kept); lost > 0; --lost) {
          if (report_) {
            report_(text);
          }
        }
      }
      offset += size;
    }
    if (partial_bytes > 0) {
      cut_partial_line(fd, regular, partial_bytes, name);
    }
  }
  if (regular) {
    lock_file(fd, LOCK_UN);
  }
}

void AspectFiles::cut_partial_line(int fd, bool regular, size_t partial_bytes,
                                   const std::string& name) {
  // O_APPEND left the offset at the end of what this run wrote. Cut only when the file still
  // ends there: bytes after it are another writer's, which did not take the lock.
  struct stat info {};
  const off_t end = regular ? ::lseek(fd, 0, SEEK_CUR) : -1;
  if (end >= static_cast<off_t>(partial_bytes) && ::fstat(fd, &info) == 0 && info.st_size == end &&
      ::ftruncate(fd, end - static_cast<off_t>(partial_bytes)) == 0) {
    return;
  }
  if (report_) {
    report_("tavrin: " + name + ": a partial line is left at the end of a failed write");
  }
}

int AspectFiles::descriptor_for(AspectRatio ratio, FileId expected, bool exists, bool* regular) {
  if (const auto found = slot_of_.find(ratio); found != slot_of_.end()) {
    const uint32_t slot = found->second;
    if (exists && slots_[slot].id == expected) {
      if (newest_ != slot) {
        unlink_slot(slot);
        make_newest(slot);
      }
      *regular = slots_[slot].regular;
      return slots_[slot].fd;
    }
    close_slot(slot);  // the name leads elsewhere now: the file was moved or removed
  }

  const std::string name = aspect_file_name(ratio);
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
    return kCannotOpen;
  }
  ::fcntl(fd, F_SETFL, O_APPEND);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    ::close(fd);
    return kCannotOpen;
  }
  const FileId id{info.st_dev, info.st_ino};
  if (table_known_ && id == table_id_) {
    ::close(fd);
    return kIsTheTable;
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
  slots_[slot] = Slot{ratio, id, fd, S_ISREG(info.st_mode), kNone, kNone};
  slot_of_.emplace(ratio, slot);
  make_newest(slot);
  *regular = slots_[slot].regular;
  return fd;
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
  if (::close(file.fd) != 0 && errno != EINTR) {
    line_lost_ = true;
    if (report_) {
      report_("Cannot write to file " + aspect_file_name(file.ratio) + ": " + std::strerror(errno));
    }
  }
  file.fd = -1;
  slot_of_.erase(file.ratio);
  unlink_slot(slot);
  free_slots_.push_back(slot);
}

void AspectFiles::close() {
  flush();
  while (oldest_ != kNone) {
    close_slot(oldest_);
  }
}
