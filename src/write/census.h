// A census of the selected lines: how many of each aspect ratio, written to no file. The lines
// of text not verified yet are counted apart, so that a table that turns out damaged is
// counted up to its last verified line only, as its files would hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "select/selection.h"
#include "table/aspect_ratio.h"
#include "table/ratio_map.h"
#include "write/run_output.h"

/// The counts of a run's selected lines, by ratio.
class Census final : public RunOutput {
 public:
  Census();

  // As the filter's output: the lines' ratios are counted, their bytes never needed, and a
  // census never stops taking lines.
  bool needs_line_bytes() const override { return false; }
  void begin_chunk(const ChunkPlace& place) override {
    begin_chunk(place.start, place.verified_end);
  }
  void add_part(const PartSelection& part, const TableChunk& /*chunk*/,
                uint64_t /*first_line*/) override {
    count_part(part);
  }
  void add_long_line_piece(const LongLinePiece& piece) override {
    if (piece.chunk.kind == ChunkKind::kLongLineEnd) {
      count_long_line(piece.chunk.long_line_ratio, piece.chunk.lines_end);
    }
  }
  void flush() override {}
  bool takes_no_more_lines() const override { return false; }

  /// A census writes no file: it needs no directory, and is taken again rather than taken up.
  bool writes_files() const override { return false; }
  void protect_table(const struct stat& /*table*/) override {}
  void cut_back_unverified(const ResumePlace& /*read_end*/) override { drop_unverified_lines(); }
  const std::optional<ResumePlace>& resume_place() const override { return kNoResumePlace; }
  const std::optional<WriteStop>& stopped() const override { return kNoStop; }
  OutputTotals totals() const override { return OutputTotals{ratios(), 0}; }
  uint64_t lines_kept(uint64_t /*lines_selected*/) const override { return lines(); }
  void close() override {}

  /// The lines counted next come from a chunk of the table's text that begins at `start`; the
  /// text is verified up to `verified_end` (which never moves back within a table).
  void begin_chunk(uint64_t start, uint64_t verified_end);

  /// Counts the selected lines of a part of the chunk.
  void count_part(const PartSelection& part);

  /// Counts a selected line too long to be held, which ended at `table_end` in the text.
  void count_long_line(AspectRatio ratio, uint64_t table_end);

  /// The table turned out damaged: the lines of text not verified are not counted.
  void drop_unverified_lines() override;

  /// The next lines come from another table, whose text begins again at 0.
  void begin_table() override;

  /// The counts, sorted by p, then q, in place: the census counts no more lines after.
  /// Throws std::bad_alloc when there is no memory to gather them.
  std::span<const RatioCount> sorted_counts() override;

  /// How many ratios have lines counted, verified or not.
  size_t ratios() const;

  /// How many lines are counted as verified.
  uint64_t lines() const { return verified_.lines(); }

 private:
  static inline const std::optional<ResumePlace> kNoResumePlace;
  static inline const std::optional<WriteStop> kNoStop;

  // Counts by ratio: directly indexed for small terms, hashed for the others.
  class Tally {
   public:
    Tally();
    void add(AspectRatio ratio, uint64_t lines = 1);
    [[gnu::always_inline]] void prefetch(AspectRatio ratio) const {
      if (!is_small(ratio)) {
        large_.prefetch(ratio);
      }
    }
    /// More ratios than the caches hold slots for: their slots are worth fetching ahead.
    bool is_large() const { return large_.size() > (size_t{1} << 16); }
    void add_to(Tally& other) const;
    void clear();
    bool empty() const { return touched_.empty() && large_.empty(); }
    size_t size() const { return touched_.size() + large_.size(); }
    uint64_t lines() const { return lines_; }
    uint64_t lines_of(AspectRatio ratio) const;
    template <typename Each>
    void for_each(Each each) const;
    std::span<const RatioCount> sort();
    void swap(Tally& other) noexcept;

   private:
    static constexpr int64_t kMostSmallTerm = 64;
    static bool is_small(AspectRatio ratio);
    static uint32_t index_of(AspectRatio ratio);  // of a small ratio
    static AspectRatio ratio_at(uint32_t index);
    std::vector<uint64_t> small_;    // by p * (kMostSmallTerm + 1) + q
    std::vector<uint32_t> touched_;  // the small ratios counted, each once
    RatioMap<RatioCount> large_;     // the others, and the small ones too once sorted
    uint64_t lines_ = 0;
    bool sorted_ = false;  // large_ holds every count, gathered and sorted
  };

  // Counts every line counted so far as verified.
  void verify_pending();

  Tally verified_;
  Tally pending_;  // of text not verified yet
  uint64_t chunk_start_ = 0;
  uint64_t verified_end_ = 0;
};
