// The aspect files: one per aspect ratio, named p_q-psr.txt, each collecting the selected table
// lines of its ratio in the order of the table, appended across runs.
//
// Selected lines are queued, not copied, and written by flush() in one writev per file to a
// descriptor opened with O_APPEND, always whole lines, so concurrent runs never tear a line.
// Recently used descriptors stay open in a bounded cache.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aspect_ratio.h"

/// The name of the file that collects the lines of a ratio, such as "13_12-psr.txt".
std::string aspect_file_name(AspectRatio ratio);

/// How many aspect files may stay open at once, from the process's open-file limit.
size_t aspect_files_open_limit();

/// Where the aspect files go and how much is held before writing.
struct AspectFilesOptions {
  int directory_fd = AT_FDCWD;           ///< Directory that the names resolve against.
  size_t max_open_files = 16;            ///< Descriptors kept open at most.
  size_t max_pending = size_t{1} << 16;  ///< Queued runs of lines that force a flush.
};

/// The aspect files of a run: where they go, what stays open, and what waits to be written.
/// Owns its descriptors; destroying it writes what is queued and closes them.
class AspectFiles {
 public:
  /// Receives each error text, such as "Cannot open file 1_1-psr.txt for output.".
  using Report = std::function<void(const std::string&)>;

  AspectFiles(const AspectFilesOptions& options, Report report);
  ~AspectFiles();
  AspectFiles(const AspectFiles&) = delete;
  AspectFiles& operator=(const AspectFiles&) = delete;

  /// Records the table read from fd so that no line is ever appended to it.
  void protect_table(int fd);

  /// Queues a selected line for the file of its ratio, without copying it: the line must be
  /// followed in memory by a line feed, and both must stay put until the next flush. A file
  /// that cannot be opened is reported at once, for this line.
  void queue(AspectRatio ratio, std::string_view line);

  /// Writes every queued line; a line that cannot be written is reported, once per line, and no
  /// partial line is left in its file.
  void flush();

  /// Flushes and closes every aspect file.
  void close();

  /// True once any selected line could not be written.
  bool line_lost() const { return line_lost_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  // An open file in the cache, linked from the most to the least recently used.
  struct Slot {
    AspectRatio ratio;
    std::string name;
    int fd = -1;
    uint32_t newer = kNone;
    uint32_t older = kNone;
    uint32_t first_pending = kNone;  // its queued runs of lines, in table order
    uint32_t last_pending = kNone;
  };

  // Whole lines, line feeds included, that lie next to each other in memory and wait for one
  // file.
  struct PendingLines {
    const char* data;
    size_t size;
    uint32_t next;  // the next run of the same file, or kNone
  };

  struct RatioHash {
    size_t operator()(AspectRatio ratio) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(ratio.p) * 0x9E3779B97F4A7C15u ^
                                   static_cast<uint64_t>(ratio.q));
    }
  };

  void say(const std::string& text);
  void report_lost_lines(const std::string& name, int error, size_t lines);
  void write_pending(Slot& file);
  void unlink_slot(uint32_t slot);
  void make_newest(uint32_t slot);
  void close_slot(uint32_t slot);
  uint32_t open_slot(AspectRatio ratio);

  AspectFilesOptions options_;
  Report report_;
  bool line_lost_ = false;

  bool table_known_ = false;
  dev_t table_device_ = 0;
  ino_t table_inode_ = 0;
  std::vector<AspectRatio> ratios_of_table_file_;  // ratios whose file is the table itself

  std::vector<Slot> slots_;  // unused slots have fd -1
  std::vector<uint32_t> free_slots_;
  std::unordered_map<AspectRatio, uint32_t, RatioHash> slot_of_;
  uint32_t newest_ = kNone;
  uint32_t oldest_ = kNone;  // the first to be closed

  std::vector<PendingLines> pending_;  // queued runs of lines of all files
  std::vector<uint32_t> dirty_slots_;  // slots with queued lines, in order of their first
  std::vector<struct iovec> pieces_;   // reused for building one file's writev
};
