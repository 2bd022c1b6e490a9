// The second stage of writing: the files of one shard, written by one thread at a time with the
// shard's own descriptors and scratch space. A shard touches nothing of the others: its files
// are its own by the plan, and what went wrong is kept in its own list of events. Every append
// to an aspect file goes through here: a batch's lines, and a line too long to be held, written
// in pieces as it comes.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "write/append.h"
#include "write/append_ledger.h"
#include "write/aspect_file.h"
#include "write/descriptor_cache.h"
#include "write/file_events.h"
#include "write/line_batch.h"
#include "write/write_plan.h"

/// What the shards share: where the files are, and what no shard may do.
struct ShardContext {
  int directory_fd = -1;               ///< Names resolve against it.
  dev_t directory_device = 0;          ///< The file system of that directory.
  std::vector<FileId> tables;          ///< No line is ever written to these files.
  const NoticeSink* notice = nullptr;  ///< Hears of long waits, when given.
  /// The least offset in the batch's buffer of a line not written for a stop, SIZE_MAX while
  /// none: a file whose lines all lie after it is not written, its lines being cut back anyway.
  std::atomic<size_t>* stop_offset = nullptr;
};

/// Writes the files of one shard.
class ShardWriter {
 public:
  /// At most max_open descriptors stay open.
  ShardWriter(const ShardContext& context, size_t max_open, AppendLedger::Journal& journal);
  ~ShardWriter();
  ShardWriter(const ShardWriter&) = delete;
  ShardWriter& operator=(const ShardWriter&) = delete;

  /// Writes the files the plan gives this shard, and sets written[bin] for each name that
  /// received lines. Those it finds no descriptor for, the other shards holding them all, are
  /// kept for write_deferred().
  void write(const LineBatch& batch, const WritePlan& plan, std::span<const uint32_t> files,
             char* written);

  /// True when files were kept back for want of descriptors.
  bool has_deferred() const { return !deferred_.empty(); }

  /// Writes the files kept back, once the other shards have closed their descriptors.
  void write_deferred(const LineBatch& batch, const WritePlan& plan, char* written);

  /// Starts a line written in pieces, too long to be held: its file is opened and, when regular,
  /// locked from now to end_long_line(). False when no line can go to it (told as events).
  bool begin_long_line(AspectRatio ratio, const NameLookup& lookup);

  /// Writes the next piece of the long line.
  void continue_long_line(std::string_view bytes);

  /// Ends the long line: `whole` once its last piece, with its line feed, was written; else
  /// what was written of it is cut back. `unverified`: it comes from text not yet verified; it
  /// lies from `table_begin` to `table_end` in the table's text. True when the line is in its
  /// file.
  bool end_long_line(bool whole, bool unverified, uint64_t table_begin, uint64_t table_end);

  /// How many files this shard made so far: their names led nowhere before.
  uint64_t files_made() const { return files_made_; }

  /// Closes the shard's descriptors.
  void close_all();

  /// What went wrong since the last call, in the order it happened.
  std::vector<FileEvent> take_events();

  /// Forgets the stop this shard met: the next batch starts afresh.
  void forget_stop() { stop_.reset(); }

  /// The stop this shard met, if any: of a batch, the one whose line comes first in table order.
  const std::optional<WriteStop>& stop() const { return stop_; }

 private:
  // What came of one file of a batch.
  enum class FileWrite { kWritten, kLost, kNeedsDescriptor };

  FileWrite write_file(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin,
                       bool may_wait, char* written);
  OpenAspectFile* open_file(AspectRatio ratio, const NameLookup& lookup, int* error);
  bool lost_to_open(AspectRatio ratio, const NameLookup& lookup, int error, size_t offset);
  // The options of an append to the file, whose name and bin a long lock wait's notice tells.
  AppendOptions options_for(AspectRatio ratio, uint32_t bin, const OpenAspectFile& file,
                            bool exact);
  inline void tell_append(const AppendResult& result, AspectRatio ratio, uint32_t bin);
  void note_stop(AspectRatio ratio, int error, bool opening, bool interrupted, size_t offset);
  static size_t first_offset(const LineBatch& batch, uint32_t first_bin);
  bool append_extents(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin,
                      OpenAspectFile& file);
  bool stopped_before(const LineBatch& batch, uint32_t first_bin) const;
  void note_lost_lines(const LineBatch& batch, const WritePlan& plan, uint32_t first_bin,
                       FileEvent::Kind kind, int error = 0);
  void take_close_errors();

  // A line being written in pieces, from begin_long_line() to end_long_line().
  struct LongLine {
    AspectRatio ratio;
    OpenAspectFile* file;  // the cache's: no other file is opened meanwhile
    std::unique_ptr<Append> append;
  };

  ShardContext context_;
  DescriptorCache cache_;
  FilePlace place_;  // of the file being written, for its .partial and notices
  uint32_t writing_bin_ = LineBatch::kNoBin;  // and its bin
  LockWaitNotice tell_lock_wait_;  // tells of a long wait for it, made once: not a copy per file
  std::optional<LongLine> long_line_;     // the line being written in pieces
  std::vector<uint32_t> deferred_;        // first bins of files found no descriptor for
  std::vector<uint32_t> extent_numbers_;  // one file's extents, of all its names, in table order
  std::vector<struct iovec> pieces_;      // those extents' lines, an iovec an extent
  std::vector<struct iovec> unwritten_;   // what of pieces_ is still to be written
  std::vector<FileEvent> events_;
  AppendLedger::Journal& journal_;  // where every append to a regular file is recorded
  std::optional<WriteStop> stop_;
  uint64_t files_made_ = 0;
};
