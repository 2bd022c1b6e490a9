// The aspect files: one per aspect ratio, named p_q-psr.txt, each collecting the selected table
// lines of its ratio in the order of the table, appended across runs.
//
// Selected lines are copied into a batch, and the batch is written when it is full, in three
// stages with data flowing one way: a plan (each name looked up afresh, links grouped, each file
// given to a shard), the shards' writers on the work pool (each file's lines in one writev under
// an advisory lock, whole lines only), and a report of what went wrong, as plain records for the
// command line to word. A line too long to be held goes to its shard's writer in pieces.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/work_pool.h"
#include "table/aspect_ratio.h"
#include "table/ratio_map.h"
#include "write/append_ledger.h"
#include "write/aspect_file.h"
#include "write/file_events.h"
#include "write/line_batch.h"
#include "write/run_output.h"
#include "write/shard_writer.h"
#include "write/write_plan.h"

/// Where the aspect files go and how much is held before writing.
struct AspectFilesOptions {
  int directory_fd = AT_FDCWD;                 ///< Directory the names resolve against.
  size_t max_open_files = 16;                  ///< Descriptors kept open at most.
  size_t batch_bytes = size_t{2} << 20;        ///< Bytes of lines held before writing.
  size_t most_batch_bytes = size_t{24} << 20;  ///< What the batch grows to when lines spread
                                               ///< over many files, each getting few.
  size_t max_extents = size_t{1} << 20;        ///< Extents of lines held that force a write.
  size_t shards = 8;                           ///< Shards of the files, each written by one
                                               ///< thread at a time.
};

/// Receives the events of each batch written, in the order of their files' first lines.
using ReportSink = std::function<void(std::span<const FileEvent> events)>;

/// The aspect files of a run: what waits to be written, and what stays open. Owns its
/// descriptors and its batch; destroying it writes the batch and closes them. Driven from one
/// thread; the writing of a batch is shared out on the pool.
class AspectFiles final : public RunOutput {
 public:
  /// Writes on the pool; tells what went wrong with each batch to `report`, and long waits, while
  /// they last, to `notice` (which must be safe to call from any thread).
  AspectFiles(const AspectFilesOptions& options, WorkPool& pool, ReportSink report,
              NoticeSink notice = nullptr);
  ~AspectFiles() override;
  AspectFiles(const AspectFiles&) = delete;
  AspectFiles& operator=(const AspectFiles&) = delete;

  bool writes_files() const override { return true; }

  /// Records a table of the run, by its status, so that no line is ever appended to it.
  void protect_table(const struct stat& table) override;

  /// The lines added next come from another table, whose text begins again at 0; every line of
  /// the last one was written, or cut back.
  void begin_table() override;

  /// Tells where the lines added next lie in the table's text, and how much of it is verified
  /// (its checks passed). Lines of text not verified are written all the same, and remembered,
  /// so that they can be cut back.
  void begin_chunk(const ChunkPlace& place) override;

  /// Copies whole lines of the chunk, laid end to end, each with its line feed, to be written to
  /// the files of their ratios; `lines` tells their ratios and sizes, `places` where they lie in
  /// the chunk, whose part they come from begins at table line `first_line`.
  void add_lines(std::string_view bytes, std::span<const RatioLine> lines,
                 std::span<const LinePlace> places, uint64_t first_line);

  /// Copies a selected line lying at `place` in the chunk, to be written with a line feed after
  /// it to the file of its ratio.
  void add(AspectRatio ratio, std::string_view line, LinePlace place, uint64_t first_line);

  /// Writes every line added. A line that cannot be written is reported, and no partial line of
  /// this run is left in its file.
  void flush() override;

  /// Starts a selected line too long to be added, table line `line_number`, beginning at
  /// `position` in the table's text, which is written in pieces: the lines added before it are
  /// written first, then its file is opened and locked until end_long_line().
  void begin_long_line(AspectRatio ratio, uint64_t line_number, uint64_t position);

  /// Writes the next piece of the long line.
  void continue_long_line(std::string_view bytes);

  /// Ends the long line: `whole` once its last piece, with its line feed, was given, the line
  /// ending at `table_end` in the table's text; otherwise what was written of it is cut back.
  void end_long_line(bool whole, uint64_t table_end = 0);

  /// For a table that turned out damaged, or a run that ends before its end: writes the lines in
  /// hand from verified text and drops the others, which are never written.
  void drop_unverified_lines() override;

  /// Cuts back every line written from the first line not verified on, or from `read_end` (the
  /// place after the last line read) when that comes first: the run ends before the table's
  /// end, and nothing unverified may outlive it. Reports what was cut back, and the files where
  /// another run wrote after those lines or an interrupt ended the wait for them.
  void cut_back_unverified(const ResumePlace& read_end) override;

  /// Where the table can be taken up after the run ended early: where the last cut-back began,
  /// none when there was none. A stop in the middle of a batch of a table whose text is checked
  /// as it comes is cut back from the batch's first line, where that check is known.
  const std::optional<ResumePlace>& resume_place() const override { return resume_; }

  /// The failure of the directory or file system that stopped the writing, if one did: from its
  /// first_line on, no line of the table is in the files, and none will be written.
  const std::optional<WriteStop>& stopped() const override { return stop_; }

  bool needs_line_bytes() const override { return true; }
  bool takes_no_more_lines() const override { return stop_.has_value(); }

  /// Adds the part's selected lines: copied as the selection found them, or from where they lie
  /// in the chunk.
  void add_part(const PartSelection& part, const TableChunk& chunk, uint64_t first_line) override;

  /// Writes the piece to the long line's file, which is held from its first piece to its last;
  /// a line the table stopped in the middle of is cut back.
  void add_long_line_piece(const LongLinePiece& piece) override;

  /// Flushes and closes every aspect file.
  void close() override;

  /// What the run has written so far.
  OutputTotals totals() const override;

  /// The lines of text not verified were dropped before they were written, or cut back after.
  uint64_t lines_kept(uint64_t lines_selected) const override {
    return lines_selected - std::min(lines_selected, lines_dropped_ + lines_cut_back_);
  }

  /// Files print nothing.
  std::span<const RatioCount> sorted_counts() override { return {}; }

 private:
  // The ratios whose names received lines: a bit each for the small ones, which is cheaper than
  // hashing them for every bin of every batch, the map for the rest.
  class RatioSet {
   public:
    void insert(AspectRatio ratio);
    uint64_t size() const { return size_; }

   private:
    static constexpr int64_t kMostBitTerm = 1024;
    struct Ratio {
      AspectRatio ratio;
    };
    std::vector<bool> small_;
    RatioMap<Ratio> large_{RatioMapLoad::kSparse};
    uint64_t size_ = 0;
  };

  void make_shards();
  ShardWriter& shard_for(AspectRatio ratio);
  void write_batch();
  void collect_shard_records(std::vector<FileEvent>& events);
  void cut_back_after_stop(bool batch_in_hand);
  // Where a run that ends at `end` cuts back from: the first line not verified when that comes
  // first, so that nothing unverified outlives the run.
  ResumePlace cut_place(const ResumePlace& end) const;
  // The check of the text before `position` when it lies in the chunk in hand and its sums
  // is told.
  std::optional<uint64_t> check_before(uint64_t position) const;
  void note_batch_start(uint64_t position) {
    if (batch_.extents().empty()) {
      batch_start_check_ = chunk_checked_ ? check_before(position) : std::nullopt;
    }
  }
  void cut_back_from(const ResumePlace& from, size_t batch_offset, std::vector<FileEvent>* left);
  void report(std::vector<FileEvent> events);

  AspectFilesOptions options_;
  WorkPool& pool_;
  ReportSink report_;
  NoticeSink notice_;
  ShardContext context_;
  std::atomic<size_t> stop_offset_{SIZE_MAX};  // of the batch's first line a stop left unwritten
  std::optional<WriteStop> stop_;
  LineBatch batch_;
  WritePlan plan_;
  std::vector<std::unique_ptr<ShardWriter>> shards_;  // made at the first write
  AppendLedger ledger_;
  ShardWriter* long_line_shard_ = nullptr;  // from begin_long_line() to end_long_line()
  AspectRatio long_line_ratio_;
  uint64_t long_line_number_ = 0;
  uint64_t long_line_start_ = 0;
  uint64_t chunk_start_ = 0;
  uint64_t verified_end_ = 0;
  // The first line that ends after the verified end, when that lies in the text added so far;
  // else the verified end lies after every line added.
  std::optional<TablePlace> first_unverified_;
  std::optional<uint64_t> first_unverified_check_;
  // The chunk in hand, while its lines are added, and the check of the text before it.
  std::string_view chunk_text_;
  bool chunk_checked_ = false;
  TextSum chunk_sum_;
  std::optional<uint64_t> batch_start_check_;  // before the batch's first line
  std::optional<uint64_t> long_line_check_;    // before the long line
  std::optional<ResumePlace> resume_;
  std::vector<char> written_by_bin_;  // of the batch being written: its name received lines
  RatioSet names_written_;
  uint64_t files_made_ = 0;  // by links; the shards count their own
  uint64_t lines_dropped_ = 0;
  uint64_t lines_cut_back_ = 0;
};
