#include "write/descriptor_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

DescriptorCache::DescriptorCache(int directory_fd, size_t max_open)
    : directory_fd_(directory_fd), max_open_(max_open == 0 ? 1 : max_open) {}

DescriptorCache::~DescriptorCache() {
  close_all();
}

OpenAspectFile* DescriptorCache::open(AspectRatio ratio, const NameLookup& lookup, bool* created) {
  *created = false;
  if (const auto found = slot_of_.find(ratio); found != slot_of_.end()) {
    const uint32_t slot = found->second;
    if (lookup.exists && slots_[slot].file.id == lookup.id) {
      if (newest_ != slot) {
        unlink_slot(slot);
        make_newest(slot);
      }
      return &slots_[slot].file;
    }
    close_slot(slot);  // the name leads elsewhere now: the file was moved or removed
  }

  const AspectFileName name(ratio);
  OpenAspectFile file{-1, lookup.id, lookup.regular};
  bool made_anew = !lookup.exists;
  bool exclusive = made_anew;  // so as to know whether this open made the file
  // Only a regular file is opened for reading too: a FIFO opened so would have a reader, this
  // run, and swallow the lines.
  bool read_too = !lookup.exists || lookup.regular;
  for (;;) {
    // A file known to exist is opened without O_CREAT, which would lock the directory against
    // other runs for the lookup; one removed meanwhile is made anew. Non-blocking, so that a
    // FIFO without a reader fails at once instead of hanging the run.
    const int access = read_too ? O_RDWR : O_WRONLY;
    file.fd = ::openat(directory_fd_, name.c_str(),
                       access | O_APPEND | O_CLOEXEC | O_NONBLOCK | (made_anew ? O_CREAT : 0) |
                           (exclusive ? O_EXCL : 0),
                       0666);
    if (file.fd >= 0) {
      break;
    }
    if (exclusive && errno == EEXIST) {
      // Made by another run meanwhile, or a link to a file not made yet; of what kind is not
      // known, so not opened for reading: its end is checked from the next open on.
      exclusive = false;
      read_too = false;
      continue;
    }
    if (!made_anew && errno == ENOENT) {
      made_anew = exclusive = true;
      continue;
    }
    if (read_too && errno == EACCES) {
      read_too = false;  // may be written, not read: appended to unchecked
      continue;
    }
    if ((errno == EMFILE || errno == ENFILE) && oldest_ != kNoSlot) {
      close_slot(oldest_);
      continue;
    }
    return nullptr;
  }
  if (made_anew || read_too) {
    // A file made now, or one opened for reading too, which must be a regular file.
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
      const int error = errno;
      ::close(file.fd);
      errno = error;
      return nullptr;
    }
    if (read_too && !S_ISREG(info.st_mode)) {
      // The regular file looked up was replaced by another kind meanwhile.
      ::close(file.fd);
      return open(ratio, NameLookup{true, file_id_of(info), false}, created);
    }
    file.id = file_id_of(info);
    file.regular = S_ISREG(info.st_mode);
    *created = exclusive;
    if (exclusive) {
      file.known_end = 0;  // empty, and so ending where a line would
    }
  }
  file.readable = read_too && file.regular;
  // A FIFO or a device stays non-blocking: a write that would wait for a FIFO's reader waits in
  // a way an interrupt can end.

  if (slot_of_.size() >= max_open_ && oldest_ != kNoSlot) {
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
  slots_[slot] = Slot{ratio, file, kNoSlot, kNoSlot};
  slot_of_.emplace(ratio, slot);
  make_newest(slot);
  return &slots_[slot].file;
}

void DescriptorCache::close_all() {
  while (oldest_ != kNoSlot) {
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
  (file.newer == kNoSlot ? newest_ : slots_[file.newer].older) = file.older;
  (file.older == kNoSlot ? oldest_ : slots_[file.older].newer) = file.newer;
  file.newer = kNoSlot;
  file.older = kNoSlot;
}

void DescriptorCache::make_newest(uint32_t slot) {
  Slot& file = slots_[slot];
  file.older = newest_;
  file.newer = kNoSlot;
  (newest_ == kNoSlot ? oldest_ : slots_[newest_].newer) = slot;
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
