// Aspect files kept open between writes: at most a given number, the least recently used closed
// first; opening falls back on closing cached files when the process runs out of descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "select/aspect_ratio.h"
#include "write/aspect_file.h"

/// An aspect file opened for appending.
struct OpenAspectFile {
  int fd = -1;           ///< Open with O_APPEND; -1 when it could not be opened (errno says why).
  FileId id;             ///< The file it is.
  bool regular = false;  ///< Only a regular file is locked and cut back.
  bool created = false;  ///< This open made the file.
  bool tail_checked = false;  ///< The file's end was checked for a partial line left by a killed
                              ///< run, or needs no check: made now, or not a regular file.
};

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
  /// reused; otherwise the name is opened, and the file made when missing. A regular file that
  /// exists is opened for reading too, so that its end can be checked before the first append
  /// through the descriptor (one that cannot be read is not checked). fd -1 when it cannot be
  /// opened, or when no descriptor is left and none is cached here to close (errno EMFILE).
  OpenAspectFile open(AspectRatio ratio, const NameLookup& lookup);

  /// Records that the end of the ratio's open file was checked.
  void note_tail_checked(AspectRatio ratio);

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
