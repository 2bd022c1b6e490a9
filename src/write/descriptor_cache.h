// Aspect files kept open between writes: at most a given number, the least recently used closed
// first; opening falls back on closing cached files when the process runs out of descriptors.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "table/aspect_ratio.h"
#include "write/aspect_file.h"

/// The open aspect files of one writer, by ratio.
class DescriptorCache {
 public:
  /// Names resolve against directory_fd; at most max_open files stay open.
  DescriptorCache(int directory_fd, size_t max_open);
  ~DescriptorCache();
  DescriptorCache(const DescriptorCache&) = delete;
  DescriptorCache& operator=(const DescriptorCache&) = delete;

  /// True when the ratio's file is open.
  bool contains(AspectRatio ratio) const { return slot_of_.contains(ratio); }

  /// The ratio's file, where its name was just found to lead. A cached descriptor of that file is
  /// reused; otherwise the name is opened, and the file made when missing. A regular file is
  /// opened for reading too, so that its end can be checked before each append (one that
  /// cannot be read is not checked). nullptr when it cannot be opened (errno says why), or when
  /// no descriptor is left and none is cached here to close (errno EMFILE). The file is the
  /// cache's, valid until the next open() or close_all(); `created` tells whether this open
  /// made it.
  OpenAspectFile* open(AspectRatio ratio, const NameLookup& lookup, bool* created);

  /// Closes every cached file.
  void close_all();

  /// The ratios whose descriptors failed to close (lines may be lost), with errno; taken once.
  std::vector<std::pair<AspectRatio, int>> take_close_errors();

 private:
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  // An open file in the list from the most to the least recently used.
  struct Slot {
    AspectRatio ratio;
    OpenAspectFile file;
    uint32_t newer = kNoSlot;
    uint32_t older = kNoSlot;
  };

  void unlink_slot(uint32_t slot);
  void make_newest(uint32_t slot);
  void close_slot(uint32_t slot);

  int directory_fd_;
  size_t max_open_;
  std::vector<Slot> slots_;  // unused slots have fd -1 and are listed in free_slots_
  std::vector<uint32_t> free_slots_;
  std::unordered_map<AspectRatio, uint32_t, AspectRatioHash> slot_of_;
  uint32_t newest_ = kNoSlot;
  uint32_t oldest_ = kNoSlot;  // the first to be closed
  std::vector<std::pair<AspectRatio, int>> close_errors_;
};

/// The error open_unless_table() gives for a name that leads to one of the run's tables.
inline constexpr int kTableFileError = -1;

/// Opens the ratio's file through the cache, as DescriptorCache::open() does, unless it is one of
/// `tables`, the run's tables, to which no line is ever written. nullptr when it is not to be
/// written, `error` telling why: errno, or kTableFileError; else `error` is 0.
// Inlined: it runs once a file a batch, thousands of times at large x.
inline OpenAspectFile* open_unless_table(DescriptorCache& cache, AspectRatio ratio,
                                         const NameLookup& lookup, std::span<const FileId> tables,
                                         bool* created, int* error) {
  const auto is_a_table = [tables](const FileId& id) {
    return std::find(tables.begin(), tables.end(), id) != tables.end();
  };
  *error = 0;
  *created = false;
  // The name is checked before it is opened, and the file opened after: a name found missing
  // may lead to the table by then.
  if (lookup.exists && is_a_table(lookup.id)) {
    *error = kTableFileError;
    return nullptr;
  }
  OpenAspectFile* const file = cache.open(ratio, lookup, created);
  if (file == nullptr) {
    *error = errno;
    return nullptr;
  }
  if (is_a_table(file->id)) {
    *error = kTableFileError;
    return nullptr;
  }
  return file;
}
