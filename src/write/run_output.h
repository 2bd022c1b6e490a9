// The output of a run: what the run asks of it beyond the lines the filter feeds it. The aspect
// files and the census are its two kinds; the run holds one and never asks which.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>

#include "select/line_output.h"
#include "table/aspect_ratio.h"
#include "write/append_ledger.h"
#include "write/file_events.h"

/// One ratio's count.
struct RatioCount {
  AspectRatio ratio;
  uint64_t lines = 0;
  friend bool operator==(const RatioCount&, const RatioCount&) = default;
};

/// Where a run that ended before its table's end can be taken up: the first line from which
/// the table's selected lines are not all in the output, every one before it being there.
struct ResumePlace {
  TablePlace place;
  std::optional<uint64_t> text_check;  ///< The check of the text before it, when the table's
                                       ///< chunks told it (ChunkPlace::text_checked).
  bool exact = true;  ///< False when lines from the place on may be in the output all the same,
                      ///< which could not take them back: memory ran out while a batch was
                      ///< being written. No run can then go on from the place exactly.
};

/// Why lines written were cut back.
enum class CutBackReason { kDamage, kWriteStop, kInterrupt, kOutOfMemory };

/// What an output holds, told while the run goes and at its end.
struct OutputTotals {
  uint64_t files = 0;       ///< Aspect files that received lines, or ratios counted.
  uint64_t files_made = 0;  ///< Of those files, the ones this run made.
};

/// Receives a run's selected lines, table after table, and keeps them.
class RunOutput : public LineOutput {
 public:
  /// Whether it writes files: it then needs the output directory and the classic
  /// "Processing...", guards the run's tables, and a run that ends early can be taken up where
  /// its files end.
  virtual bool writes_files() const = 0;

  /// Records a table of the run, by its status, so that no line is ever written to it.
  virtual void protect_table(const struct stat& table) = 0;

  /// The run ends before the table's end, having read up to `read_end`: nothing of text not
  /// verified may outlive it, whatever was kept of it is removed.
  virtual void cut_back_unverified(const ResumePlace& read_end) = 0;

  /// Where the table can be taken up after the run ended early, when it can.
  virtual const std::optional<ResumePlace>& resume_place() const = 0;

  /// The failure that stopped the writing, if one did (see WriteStop).
  virtual const std::optional<WriteStop>& stopped() const = 0;

  virtual OutputTotals totals() const = 0;

  /// Of the `lines_selected` lines fed to it, those it holds: not those of text not verified
  /// that it dropped or cut back.
  virtual uint64_t lines_kept(uint64_t lines_selected) const = 0;

  /// What goes to standard output at the end, one line a ratio, sorted: the census's counts;
  /// none for files.
  virtual std::span<const RatioCount> sorted_counts() = 0;

  /// Ends the output: what is in hand goes out, and what is open is closed.
  virtual void close() = 0;
};
