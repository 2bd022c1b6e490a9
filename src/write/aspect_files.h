// The aspect files: one per aspect ratio, named p_q-psr.txt, each collecting the selected table
// lines of its ratio in the order of the table, appended across runs.
//
// Selected lines are copied into a batch, and the batch is written when it is full, in three
// stages with data flowing one way: a plan (each name looked up afresh, links grouped, each file
// given to a shard), the shards' writers on the work pool (each file's lines in one writev under
// an advisory lock, whole lines only), and a report of what went wrong, as plain records for the
// command line to word.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/work_pool.h"
#include "select/aspect_ratio.h"
#include "write/aspect_file.h"
#include "write/file_events.h"
#include "write/line_batch.h"
#include "write/shard_writer.h"
#include "write/write_plan.h"

/// Where the aspect files go and how much is held before writing.
struct AspectFilesOptions {
  int directory_fd = AT_FDCWD;                 ///< Directory the names resolve against.
  size_t max_open_files = 16;                  ///< Descriptors kept open at most.
  size_t batch_bytes = size_t{2} << 20;        ///< Bytes of lines held before writing.
  size_t most_batch_bytes = size_t{24} << 20;  ///< What the batch grows to when lines spread
                                               ///< over many files, each getting few.
  size_t max_extents = size_t{1} << 20;        ///< Runs of lines held that force a write.
  size_t shards = 8;                           ///< Shards of the files, each written by one
                                               ///< thread at a time.
};

/// Receives the events of each batch written, in the order of their files' first lines.
using ReportSink = std::function<void(std::span<const FileEvent> events)>;

/// What a run wrote, told at its end.
struct WriteTotals {
  uint64_t files_written = 0;  ///< Aspect file names that received lines.
  uint64_t files_made = 0;     ///< Of those, files this run made.
};

/// The aspect files of a run: what waits to be written, and what stays open. Owns its
/// descriptors and its batch; destroying it writes the batch and closes them. Driven from one
/// thread; the writing of a batch is shared out on the pool.
class AspectFiles {
 public:
  /// Writes on the pool; tells what went wrong with each batch to `report`, and long waits, while
  /// they last, to `notice` (which must be safe to call from any thread).
  AspectFiles(const AspectFilesOptions& options, WorkPool& pool, ReportSink report,
              NoticeSink notice = nullptr);
  ~AspectFiles();
  AspectFiles(const AspectFiles&) = delete;
  AspectFiles& operator=(const AspectFiles&) = delete;

  /// Records the table, by the status taken when it was opened, so that no line is ever
  /// appended to it.
  void protect_table(const struct stat& table);

  /// Copies a selected line, to be written with a line feed after it to the file of its ratio.
  void add(AspectRatio ratio, std::string_view line);

  /// Copies whole lines laid end to end, each with its line feed, to be written to the files of
  /// their ratios; `lines` tells their ratios and sizes, in order.
  void add_lines(std::string_view bytes, std::span<const RatioLine> lines);

  /// Tells, before a chunk's lines are queued, how far into the table's text they reach at most
  /// and how much of that text is verified (its checks passed). Lines beyond the verified end
  /// are written all the same, and remembered, so that they can be taken back.
  void begin_block(uint64_t lines_end, uint64_t verified_end);

  /// Tells that the lines queued so far end at or before `position` in the table's text.
  void mark_lines_end(uint64_t position);

  /// Writes every queued line. A line that cannot be written is reported, and no partial line of
  /// this run is left in its file.
  void flush();

  /// Starts a selected line too long to be queued, which is written in pieces: the lines queued
  /// before it are written first, then its file is opened and locked until end_long_line().
  void begin_long_line(AspectRatio ratio);

  /// Writes the next piece of the long line.
  void continue_long_line(std::string_view bytes);

  /// Ends the long line: `whole` once its last piece, with its line feed, was given; otherwise
  /// what was written of it is cut back off the file.
  void end_long_line(bool whole);

  /// For a table that failed to read: writes the queued lines if they are verified, and
  /// otherwise drops them and takes back every line written from text not verified, reporting
  /// what was taken back, and the files where another run wrote after those lines.
  void take_back_unverified();

  /// Flushes and closes every aspect file.
  void close();

  /// What the run has written so far.
  WriteTotals totals() const;

 private:
  // The lines this run appended to one file from text not yet verified: they lie from `begin`
  // to `end`, unless another writer appended between two of them (`interleaved`).
  struct UnverifiedSpan {
    FileId id;
    AspectRatio ratio;
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t lines = 0;
    uint64_t table_position = 0;  // how far into the table's text its lines may reach
    bool interleaved = false;
  };

  struct LongLine;

  // The ratios whose names received lines: a bit each for the small ones, a table for the rest.
  class RatioSet {
   public:
    void insert(AspectRatio ratio);
    uint64_t size() const { return size_; }

   private:
    static constexpr int64_t kMostBitTerm = 1024;
    std::vector<bool> small_;
    std::unordered_set<AspectRatio, AspectRatioHash> large_;
    uint64_t size_ = 0;
  };

  void make_shards();
  void write_batch();
  void remember_unverified(const std::vector<AppendRecord>& appends);
  void forget_verified_spans();
  FileEvent take_back(const UnverifiedSpan& span) const;
  void report(std::vector<FileEvent> events);

  AspectFilesOptions options_;
  WorkPool& pool_;
  ReportSink report_;
  NoticeSink notice_;
  std::optional<FileId> table_;
  LineBatch batch_;
  WritePlan plan_;
  std::vector<std::unique_ptr<ShardWriter>> shards_;  // made at the first flush
  std::vector<UnverifiedSpan> spans_;                 // sorted by file
  uint64_t queued_end_ = 0;              // how far into the table's text queued lines may reach
  uint64_t verified_end_ = UINT64_MAX;   // how much of the table's text is verified
  std::unique_ptr<LongLine> long_line_;  // from begin_long_line() to end_long_line()
  std::vector<char> written_by_bin_;     // of the batch being written: its name received lines
  RatioSet names_written_;
  uint64_t files_made_ = 0;  // by long lines and links; the shards count their own
};
