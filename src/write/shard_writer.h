// The second stage of writing a batch: the files of one shard, written by one thread at a time
// with the shard's own descriptors and scratch space. A shard touches nothing of the others: its
// files are its own by the plan, and what went wrong is kept in its own list of events.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "write/aspect_file.h"
#include "write/descriptor_cache.h"
#include "write/file_events.h"
#include "write/line_batch.h"
#include "write/write_plan.h"

/// Writes the files of one shard of each batch.
class ShardWriter {
 public:
  /// Names resolve against directory_fd; at most max_open descriptors stay open; no line is
  /// ever written to the file `table`, when given; `notice`, when given, hears of long waits.
  ShardWriter(int directory_fd, size_t max_open, std::optional<FileId> table,
              const NoticeSink* notice);

  /// Writes the files the plan gives this shard, and sets written[bin] for each name that
  /// received lines. Those it finds no descriptor for, the other shards holding them all, are
  /// kept for write_deferred().
  void write(const LineBatch& batch, const WritePlan& plan, std::span<const uint32_t> files,
             char* written);

  /// True when files were kept back for want of descriptors.
  bool has_deferred() const { return !deferred_.empty(); }

  /// Writes the files kept back, once the other shards have closed their descriptors.
  void write_deferred(const LineBatch& batch, const WritePlan& plan, char* written);

  /// How many files this shard made so far: their names led nowhere before.
  uint64_t files_made() const { return files_made_; }

  /// Closes the shard's descriptors.
  void close_all();

  /// What went wrong since the last call, in the order it happened.
  std::vector<FileEvent> take_events();

  /// The appends of lines from text not yet verified since the last call.
  std::vector<AppendRecord> take_unverified_appends();

 private:
  // What came of one file of a batch.
  enum class FileWrite { kWritten, kLost, kNeedsDescriptor };

  FileWrite write_file(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin,
                       bool may_wait, char* written);
  bool append_extents(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin,
                      const OpenAspectFile& file);
  void note_lost_lines(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin,
                       FileEvent::Kind kind, int error = 0);
  void take_close_errors();

  DescriptorCache cache_;
  std::optional<FileId> table_;
  const NoticeSink* notice_;
  FileEvent writing_;                     // the long wait's notice for the file being written
  std::function<void()> tell_lock_wait_;  // tells writing_, made once: not a copy per file
  std::vector<uint32_t> deferred_;        // first bins of files found no descriptor for
  std::vector<uint32_t> extent_numbers_;  // one file's runs, of all its names, in table order
  std::vector<struct iovec> runs_;        // those runs' lines, an iovec a run
  std::vector<struct iovec> unwritten_;   // what of runs_ is still to be written
  std::vector<FileEvent> events_;
  std::vector<AppendRecord> unverified_appends_;
  uint64_t files_made_ = 0;
};
