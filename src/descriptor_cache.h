// The names of the aspect files, and their descriptors kept open between writes: at most a given
// number, the least recently used closed first; opening falls back on closing cached files when
// the process runs out of descriptors.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "aspect_ratio.h"

/// The name of the file that collects the lines of a ratio, such as "13_12-psr.txt".
std::string aspect_file_name(AspectRatio ratio);

/// Raises the process's soft open-file limit to its hard limit, so that more aspect files can
/// stay open; the limit stays as it was when that fails.
void raise_open_file_limit();

/// How many aspect files may stay open at once, from the process's open-file limit.
size_t aspect_files_open_limit();

/// The identity of a file, which every name that leads to it shares.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

/// Hash of an aspect ratio.
struct AspectRatioHash {
  size_t operator()(AspectRatio ratio) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(ratio.p) * 0x9E3779B97F4A7C15u ^
                                 static_cast<uint64_t>(ratio.q));
  }
};

/// An aspect file opened for appending.
struct OpenAspectFile {
  int fd = -1;           ///< Open with O_APPEND; -1 when it could not be opened (errno says why).
  FileId id;             ///< The file it is.
  bool regular = false;  ///< Only a regular file is locked and cut back.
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

  /// The ratio's file, where its name was just found to lead (exists, id, regular) or found
  /// missing. A cached descriptor of that file is reused; otherwise the name is opened, and the
  /// file created when missing. fd -1 when it cannot be opened, or when no descriptor is left
  /// and none is cached here to close (errno EMFILE).
  OpenAspectFile open(AspectRatio ratio, bool exists, FileId id, bool regular);

  /// Closes every cached file.
  void close_all();

  /// The ratios whose descriptors failed to close (lines may be lost), with errno; taken once.
  std::vector<std::pair<AspectRatio, int>> take_close_errors();

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Slot {
    AspectRatio ratio;
    OpenAspectFile file;
    uint32_t newer = kNone;
    uint32_t older = kNone;
  };

  void unlink_slot(uint32_t slot);
  void make_newest(uint32_t slot);
  void close_slot(uint32_t slot);

  int directory_fd_;
  size_t max_open_;
  std::vector<Slot> slots_;  // unused slots have fd -1
  std::vector<uint32_t> free_slots_;
  std::unordered_map<AspectRatio, uint32_t, AspectRatioHash> slot_of_;
  uint32_t newest_ = kNone;
  uint32_t oldest_ = kNone;  // the first to be closed
  std::vector<std::pair<AspectRatio, int>> close_errors_;
};
