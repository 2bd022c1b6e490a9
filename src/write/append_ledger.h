// The ledger of this run's appends: the one place that knows which lines in the aspect files
// come from table text not verified yet, and the one operation that takes lines back out of the
// files, "cut back every line this run wrote from a place in the table on".
//
// Text not verified yet is the text of a compressed unit (a gzip member, a zstd frame...)
// decoded as it came, whose check passes or fails only at the unit's end. Its lines are written
// all the same, for speed and for live pipes, and recorded here, so that they can be cut back
// should the check fail, the run stop, be interrupted or run out of memory: nothing unverified
// outlives the run.
//
// Records are made by the shard writers as they append, one journal a shard, each touched by
// one thread at a time: an append that holds lines of unverified text is recorded with a
// descriptor the ledger owns from that moment (so that the file is found even once the writer's
// cache closed its own descriptor and the system gave that number to another file), within a
// budget of descriptors; past it, a file is found again by its name and its identity checked.
// Appends of verified text carry no descriptor: they matter only while their batch is written,
// should a write fail in it, and are forgotten at its end.
//
// The verified end only moves forward, and only to the end of the text decoded when it moves:
// so once it moves, every line of the chunks handed on before is verified. A file's unverified
// lines therefore lie together at its end, from the first of them to where this run's last
// append ended, unless another writer appended among them: then they cannot be cut without
// cutting another run's lines, and stay, told.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "table/aspect_ratio.h"
#include "write/append.h"
#include "write/aspect_file.h"
#include "write/file_events.h"
#include "write/line_batch.h"

/// A place in the table's text at the start of a line, with that line's number, from 1.
struct TablePlace {
  uint64_t position = 0;
  uint64_t line = 0;
  friend bool operator==(const TablePlace&, const TablePlace&) = default;
};

/// One append to a regular aspect file, as the writer made it.
struct AppendRecord {
  FileId id;                         ///< The file.
  AspectRatio ratio;                 ///< The name it was reached by.
  int fd = -1;                       ///< The ledger's own descriptor of it, or -1: found by name.
  uint64_t begin = 0;                ///< Where the append's bytes begin in the file.
  uint64_t unverified_begin = 0;     ///< Where its lines of unverified text begin.
  uint64_t end = 0;                  ///< Where they end: the file's end just after.
  uint64_t unverified_lines = 0;     ///< Lines of unverified text it holds.
  uint64_t table_begin = 0;          ///< For a long line: where it begins in the table's text.
  uint64_t table_end = 0;            ///< Where in the table's text its last line ends.
  uint32_t bin = LineBatch::kNoBin;  ///< An append of the batch being written: its file's first
                                     ///< bin, through which its lines are found in the batch.
  bool interleaved = false;          ///< Another writer wrote among its bytes.
};

/// The batch whose appends a cut-back may fall inside: for an append of the batch, how many of
/// its bytes hold lines that begin before the cut, and how many lines follow.
class BatchInHand {
 public:
  virtual ~BatchInHand() = default;
  /// Of the file whose first bin is `bin`: its bytes before the cut, and its lines from it on.
  virtual std::pair<uint64_t, uint64_t> split(uint32_t bin) const = 0;
};

/// Cuts the lines [begin, end) of one file back, under its lock, while the file still ends at
/// `end` and is the file written: through `fd` when given, else found by name in directory_fd
/// and its identity checked. The event tells what came of it (kCutBack, kCutBackBlocked,
/// kCutBackInterrupted), naming the file by its name now when it was moved; none when the file
/// was removed meanwhile and took the lines with it.
std::optional<FileEvent> cut_back_file(const AppendRecord& lines, uint64_t line_count,
                                       int directory_fd, const NoticeSink& notice);

/// What this run appended that may still have to be cut back.
class AppendLedger {
 public:
  /// Holds at most `most_descriptors` descriptors of its own.
  explicit AppendLedger(size_t most_descriptors) : most_descriptors_(most_descriptors) {}
  ~AppendLedger();
  AppendLedger(const AppendLedger&) = delete;
  AppendLedger& operator=(const AppendLedger&) = delete;

  /// The appends of one shard's writer during a batch: one thread at a time.
  class Journal {
   public:
    /// Records an append made through `fd`, just made: one holding lines of unverified text
    /// gets a descriptor of the ledger's own, unless the ledger holds one of the file already
    /// or its budget is spent.
    void record(const AppendRecord& record, int fd) {
      AppendRecord& made = records_.emplace_back(record);
      made.fd = -1;
      if (made.unverified_lines > 0) {
        hold_descriptor(made, fd);
        unverified_ = true;
      }
    }

    /// Records an append just made through `file`, when it left bytes in a regular file: its
    /// lines of unverified text are those after its first `verified_bytes`, `unverified_lines`
    /// of them; the rest as AppendRecord says.
    // Inlined: it runs once a file a batch, thousands of times at large x.
    void record_append(const OpenAspectFile& file, const AppendResult& result, AspectRatio ratio,
                       uint32_t bin, uint64_t verified_bytes, uint64_t unverified_lines,
                       uint64_t table_begin, uint64_t table_end) {
      if (!file.regular || result.interrupted || result.written == 0) {
        return;
      }
      // In room made before the append.
      record(
          AppendRecord{
              .id = file.id,
              .ratio = ratio,
              .fd = -1,
              .begin = result.start,
              .unverified_begin = result.start + std::min<uint64_t>(verified_bytes, result.written),
              .end = result.end,
              .unverified_lines = result.written > verified_bytes ? unverified_lines : 0,
              .table_begin = table_begin,
              .table_end = table_end,
              .bin = bin,
              .interleaved = result.interleaved},
          file.fd);
    }

    /// Makes room for `appends` more records before they are made, so that recording one never
    /// runs out of memory with its lines in a file: it is here that memory runs out, if anywhere.
    void reserve(size_t appends) { records_.reserve(records_.size() + appends); }

   private:
    friend class AppendLedger;
    explicit Journal(AppendLedger* ledger) : ledger_(ledger) {}
    // Gives the record a descriptor of its file, duplicated from the writer's `fd`.
    void hold_descriptor(AppendRecord& record, int fd);
    AppendLedger* ledger_;
    std::vector<AppendRecord> records_;
    bool unverified_ = false;  // a record holds lines of unverified text
  };

  /// The journal of shard `shard`; valid while the ledger lives.
  Journal& journal(size_t shard);

  /// The batch is written: the appends of verified text only are forgotten, the others kept.
  void end_batch();

  /// The table's text is verified up to `position`: lines ending there or before stay for good.
  void verified_to(uint64_t position);

  /// True when no line of unverified text is in a file.
  bool empty() const;

  /// The next appends come from another table, whose text begins again at 0.
  void begin_table();

  /// Cuts back every line this run wrote from `from` on: inside the appends of the batch in hand
  /// (`batch`, when one is), and every earlier line of unverified text that ends after it. Then
  /// forgets every append. Told by file, in the order of their names.
  std::vector<FileEvent> cut_back_from(const TablePlace& from, const BatchInHand* batch,
                                       int directory_fd, const NoticeSink& notice);

 private:
  bool take_descriptor();
  void give_back_descriptor(int fd);
  void forget(std::map<FileId, AppendRecord>::iterator entry);
  // Merges one record of a journal into the kept ones, taking its descriptor.
  void merge(AppendRecord& record);

  size_t most_descriptors_;
  std::atomic<size_t> descriptors_{0};
  // A file's unverified lines of earlier batches, merged into one record; read (never changed)
  // by the shards while a batch is written.
  std::map<FileId, AppendRecord> kept_;
  std::vector<std::unique_ptr<Journal>> journals_;
  uint64_t least_table_end_ = UINT64_MAX;  // of the kept records: none is forgotten before it
};
