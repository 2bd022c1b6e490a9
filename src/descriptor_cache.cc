#include "descriptor_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

std::string aspect_file_name(AspectRatio ratio) {
  return std::to_string(ratio.p) + "_" + std::to_string(ratio.q) + "-psr.txt";
}

void raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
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

DescriptorCache::DescriptorCache(int directory_fd, size_t max_open)
    : directory_fd_(directory_fd), max_open_(max_open == 0 ? 1 : max_open) {}

DescriptorCache::~DescriptorCache() {
  close_all();
}

OpenAspectFile DescriptorCache::open(AspectRatio ratio, bool exists, FileId id, bool regular) {
  if (const auto found = slot_of_.find(ratio); found != slot_of_.end()) {
    const uint32_t slot = found->second;
    if (exists && slots_[slot].file.id == id) {
      if (newest_ != slot) {
        unlink_slot(slot);
        make_newest(slot);
      }
      return slots_[slot].file;
    }
    close_slot(slot);  // the name leads elsewhere now: the file was moved or removed
  }

  const std::string name = aspect_file_name(ratio);
  OpenAspectFile file{-1, id, regular};
  bool made_anew = !exists;
  for (;;) {
    // A file known to exist is opened without O_CREAT, which would lock the directory against
    // other runs for the lookup; one removed meanwhile is made anew. Non-blocking, so that a
    // FIFO without a reader fails at once instead of hanging the run.
    file.fd =
        ::openat(directory_fd_, name.c_str(),
                 O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | (made_anew ? O_CREAT : 0), 0666);
    if (file.fd >= 0) {
      break;
    }
    if (!made_anew && errno == ENOENT) {
      made_anew = true;
      continue;
    }
    if ((errno == EMFILE || errno == ENFILE) && oldest_ != kNone) {
      close_slot(oldest_);
      continue;
    }
    return OpenAspectFile{};
  }
  if (made_anew) {
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
      const int error = errno;
      ::close(file.fd);
      errno = error;
      return OpenAspectFile{};
    }
    file.id = FileId{info.st_dev, info.st_ino};
    file.regular = S_ISREG(info.st_mode);
  }
  if (!file.regular) {
    ::fcntl(file.fd, F_SETFL, O_APPEND);  // writes to a FIFO wait for its reader
  }

  if (slot_of_.size() >= max_open_ && oldest_ != kNone) {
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
  slots_[slot] = Slot{ratio, file, kNone, kNone};
  slot_of_.emplace(ratio, slot);
  make_newest(slot);
  return file;
}

void DescriptorCache::close_all() {
  while (oldest_ != kNone) {
    close_slot(oldest_);
  }
}

std::vector<std::pair<AspectRatio, int>> DescriptorCache::take_close_errors() {
  std::vector<std::pair<AspectRatio, int>> errors;
  errors.swap(close_errors_);
  return errors;
}

void DescriptorCache::unlink_slot(uint32_t slot) {
  Slot& file = slots_[slot];
  (file.newer == kNone ? newest_ : slots_[file.newer].older) = file.older;
  (file.older == kNone ? oldest_ : slots_[file.older].newer) = file.newer;
  file.newer = kNone;
  file.older = kNone;
}

void DescriptorCache::make_newest(uint32_t slot) {
  Slot& file = slots_[slot];
  file.older = newest_;
  file.newer = kNone;
  (newest_ == kNone ? oldest_ : slots_[newest_].newer) = slot;
  newest_ = slot;
}

void DescriptorCache::close_slot(uint32_t slot) {
  Slot& file = slots_[slot];
  if (::close(file.file.fd) != 0 && errno != EINTR) {
    close_errors_.emplace_back(file.ratio, errno);
  }
  file.file.fd = -1;
  slot_of_.erase(file.ratio);
  unlink_slot(slot);
  free_slots_.push_back(slot);
}
