// The aspect files: one per aspect ratio, named p_q-psr.txt, each collecting the selected table
// lines of its ratio in the order of the table, appended across runs.
//
// Selected lines are copied into a batch and written when it is full, each file's lines in one
// writev to a descriptor opened with O_APPEND, under an advisory lock, always whole lines: runs
// appending to the same files at once never tear or lose each other's lines. Before each batch
// a file's name is looked up again, so a file moved or removed during the run is made anew.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <memory>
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
  int directory_fd = AT_FDCWD;                 ///< Directory that the names resolve against.
  size_t max_open_files = 16;                  ///< Descriptors kept open at most.
  size_t batch_bytes = size_t{2} << 20;        ///< Bytes of lines held before writing.
  size_t most_batch_bytes = size_t{32} << 20;  ///< What the batch grows to when lines spread
                                               ///< over many files, each getting few.
  size_t max_pending = size_t{1} << 20;        ///< Runs of lines held that force a write.
};

/// The aspect files of a run: what waits to be written, and what stays open. Owns its
/// descriptors and its batch; destroying it writes the batch and closes them.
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

  /// Copies a selected line, to be written with a line feed after it to the file of its ratio.
  void queue(AspectRatio ratio, std::string_view line);

  /// Writes every queued line. A line that cannot be written is reported, once per line, and no
  /// partial line of this run is left in its file.
  void flush();

  /// Flushes and closes every aspect file.
  void close();

  /// True once any selected line could not be written.
  bool line_lost() const { return line_lost_; }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr int64_t kMostSmallTerm = 64;  // ratios with both terms up to this are indexed
                                                 // directly, without hashing

  // The identity of a file, which every name that leads to it shares.
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  struct FileIdHash {
    size_t operator()(FileId id) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(id.inode) * 0x9E3779B97F4A7C15u ^
                                   static_cast<uint64_t>(id.device));
    }
  };
  struct RatioHash {
    size_t operator()(AspectRatio ratio) const {
      return std::hash<uint64_t>()(static_cast<uint64_t>(ratio.p) * 0x9E3779B97F4A7C15u ^
                                   static_cast<uint64_t>(ratio.q));
    }
  };

  // An open file in the cache, linked from the most to the least recently used.
  struct Slot {
    AspectRatio ratio;
    FileId id;
    int fd = -1;
    bool regular = false;  // only a regular file is locked and cut back
    uint32_t newer = kNone;
    uint32_t older = kNone;
  };

  // The lines of one ratio in the batch, and where they go.
  struct Queue {
    AspectRatio ratio;
    uint32_t first_run = kNone;  // its runs of lines, in table order
    uint32_t last_run = kNone;
    uint32_t next_alias = kNone;  // the next queue whose name leads to the same file
  };

  // Whole lines, line feeds included, lying next to each other in memory.
  struct Run {
    const char* data;
    size_t size;
    uint32_t next;  // the next run of the same queue, or kNone
  };

  uint32_t queue_index(AspectRatio ratio);
  void append_run(uint32_t queue, const char* data, size_t size);
  void report_lost_lines(uint32_t queue, const std::string& text);
  void write_file(uint32_t first_queue, FileId id, bool exists);
  void write_pieces(int fd, bool regular, const std::string& name);
  void cut_partial_line(int fd, bool regular, size_t partial_bytes, const std::string& name);
  int descriptor_for(AspectRatio ratio, FileId expected, bool exists, bool* regular);
  void unlink_slot(uint32_t slot);
  void make_newest(uint32_t slot);
  void close_slot(uint32_t slot);

  AspectFilesOptions options_;
  Report report_;
  bool line_lost_ = false;

  bool table_known_ = false;
  FileId table_id_;
  std::vector<AspectRatio> ratios_of_table_file_;  // said once each, then passed over

  // The batch: lines copied into one buffer in table order, queued by ratio.
  std::unique_ptr<char[]> batch_;
  size_t batch_capacity_ = 0;
  size_t batch_used_ = 0;
  std::vector<Run> runs_;
  std::vector<Queue> queues_;             // in order of their first line
  std::vector<uint32_t> small_queue_of_;  // by p * (kMostSmallTerm + 1) + q
  std::unordered_map<AspectRatio, uint32_t, RatioHash> queue_of_;  // the other ratios

  // The descriptor cache.
  std::vector<Slot> slots_;  // unused slots have fd -1
  std::vector<uint32_t> free_slots_;
  std::unordered_map<AspectRatio, uint32_t, RatioHash> slot_of_;
  uint32_t newest_ = kNone;
  uint32_t oldest_ = kNone;  // the first to be closed

  std::vector<struct iovec> pieces_;   // one file's lines, in table order
  std::vector<uint32_t> owners_;       // the queue of each piece
  std::vector<struct iovec> writing_;  // what of pieces_ is still to be written
};
