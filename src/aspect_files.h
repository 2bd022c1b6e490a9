// The aspect files: one per aspect ratio, named p_q-psr.txt, each collecting the selected table
// lines of its ratio in the order of the table, appended across runs.
//
// Selected lines are queued, not copied: they stay in the table reader's buffer until
// flush_aspect_files writes each file's lines in one writev to a descriptor opened with O_APPEND,
// always whole lines, so concurrent runs never tear a line. Recently used descriptors stay open
// in a bounded cache.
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

#include "table_line.h"

/// The name of the file that collects the lines of a ratio, such as "13_12-psr.txt".
std::string aspect_file_name(AspectRatio ratio);

/// How many aspect files may stay open at once, from the process's open-file limit.
size_t aspect_files_open_limit();

/// Marks the end of a list of slots or pending lines.
constexpr uint32_t kNoIndex = UINT32_MAX;

/// An open aspect file in the cache.
struct OpenAspectFile {
  AspectRatio ratio;
  std::string name;
  int fd = -1;
  uint32_t newer = kNoIndex;          ///< Next more recently used slot.
  uint32_t older = kNoIndex;          ///< Next less recently used slot.
  uint32_t first_pending = kNoIndex;  ///< First queued run of lines, in table order.
  uint32_t last_pending = kNoIndex;   ///< Last queued run of lines.
};

/// Whole lines, line feeds included, that lie next to each other in memory and wait for one file.
struct PendingLines {
  const char* data;
  size_t size;
  uint32_t next;  ///< Next run of the same file, or kNoIndex.
};

/// Hash of an aspect ratio for the cache's index.
struct AspectRatioHash {
  size_t operator()(AspectRatio ratio) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(ratio.p) * 0x9E3779B97F4A7C15u ^
                                 static_cast<uint64_t>(ratio.q));
  }
};

/// The aspect files of a run: where they go, what stays open, and what waits to be written.
struct AspectFiles {
  int directory_fd = AT_FDCWD;                     ///< Directory that the names resolve against.
  size_t max_open_files = 16;                      ///< Descriptors kept open at most.
  size_t max_pending = size_t{1} << 16;            ///< Queued runs of lines that force a flush.
  std::function<void(const std::string&)> report;  ///< Receives each error text.
  bool line_lost = false;  ///< True once any selected line could not be written.

  bool table_known = false;               ///< True when the table's identity below is set.
  dev_t table_device = 0;                 ///< Device of the table being read.
  ino_t table_inode = 0;                  ///< Inode of the table being read.
  std::vector<AspectRatio> table_ratios;  ///< Ratios whose file is the table itself.

  std::vector<OpenAspectFile> slots;  ///< The cache; unused slots have fd -1.
  std::vector<uint32_t> free_slots;   ///< Slots that can be reused.
  std::unordered_map<AspectRatio, uint32_t, AspectRatioHash> slot_of;  ///< Open files by ratio.
  uint32_t newest = kNoIndex;                                          ///< Most recently used slot.
  uint32_t oldest = kNoIndex;  ///< Least recently used slot, the first to be closed.

  std::vector<PendingLines> pending;  ///< Queued runs of lines of all files.
  std::vector<uint32_t> dirty_slots;  ///< Slots with queued lines, in order of their first.
  std::vector<struct iovec> scratch;  ///< Reused for building one file's writev.
};

/// Records the table read from fd so that no line is ever appended to it.
void protect_table_file(AspectFiles& files, int fd);

/// Queues a selected line for the file of its ratio, without copying it: the line must be
/// followed in memory by a line feed, and both must stay put until the next flush. A file that
/// cannot be opened is reported at once, for this line.
void queue_aspect_line(AspectFiles& files, AspectRatio ratio, std::string_view line);

/// Writes every queued line; a line that cannot be written is reported, once per line, and no
/// partial line is left in its file.
void flush_aspect_files(AspectFiles& files);

/// Flushes and closes every aspect file.
void close_aspect_files(AspectFiles& files);
