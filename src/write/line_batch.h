// Selected lines held until they are written: copied one after another in table order into a
// bounded buffer, and sorted into bins by ratio as extents of adjacent lines. The batch knows
// where its lines lie in the table's text and how much of that text is verified, so that it
// tells which of its lines come from verified text, and the table line its first line is.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "table/aspect_ratio.h"
#include "table/line_place.h"
#include "table/ratio_map.h"

/// The lines of a batch, by ratio.
class LineBatch {
 public:
  /// Marks no bin.
  static constexpr uint32_t kNoBin = UINT32_MAX;
  /// Marks no extent.
  static constexpr uint32_t kNoExtent = UINT32_MAX;

  /// The lines of one ratio, in table order.
  struct Bin {
    AspectRatio ratio;
    uint32_t extent_count = 0;         ///< How many extents hold its lines.
    uint32_t last_extent = kNoExtent;  ///< Its latest extent, which the next line may extend.
    uint32_t first_grouped = 0;        ///< Where its extents begin in the grouping, once grouped.
  };

  /// Whole lines, line feeds included, lying next to each other in memory.
  struct Extent {
    const char* data;
    uint32_t size;
    uint32_t bin;  ///< The bin whose lines these are.
  };

  /// A batch of `bytes`, which may grow to `most_bytes`, and of at most `max_extents` extents.
  LineBatch(size_t bytes, size_t most_bytes, size_t max_extents);

  /// True when a line of `size` bytes, line feed included, can be added by add() before the
  /// batch is written; a line larger than the whole batch never fits.
  bool fits(size_t size) const;

  /// True when `count` lines of `bytes` in all, line feeds included, can be added by
  /// add_lines() before the batch is written: each line takes an extent at most.
  bool fits_lines(size_t bytes, size_t count) const {
    return extents_.size() + count <= max_extents_ && bytes <= capacity_ - used_;
  }

  /// The lines added next come from a chunk of the table's text that begins at `start`; the
  /// text is verified up to `verified_end` (which never moves back within a table).
  void begin_chunk(uint64_t start, uint64_t verified_end);

  /// The lines added next come from another table, whose text begins again at 0. The batch is
  /// empty.
  void begin_table();

  /// Adds whole lines of the chunk, laid end to end, each with its line feed, in one copy;
  /// `lines` tells their ratios and sizes, `places` where they lie in the chunk, in order; the
  /// chunk's part they come from begins at table line `first_line` (counted from 1). They must
  /// fit_lines().
  void add_lines(std::string_view bytes, std::span<const RatioLine> lines,
                 std::span<const LinePlace> places, uint64_t first_line);

  /// Adds a line of the chunk, lying at `place`, with a line feed after it. It must fit().
  void add(AspectRatio ratio, std::string_view line, LinePlace place, uint64_t first_line);

  /// The bins, in the order of their first lines.
  const std::vector<Bin>& bins() const { return bins_; }

  /// Every extent, in table order.
  const std::vector<Extent>& extents() const { return extents_; }

  /// Puts the extents of each bin together, in one pass over them all: to be called once the
  /// batch is complete, before extents_of().
  void group_extents();

  /// The extents of a bin, in table order, as numbers in extents(); valid from group_extents()
  /// until the next add() or clear().
  std::span<const uint32_t> extents_of(uint32_t bin) const {
    assert(grouped_.size() == extents_.size() && "extents_of() before group_extents()");
    return {grouped_.data() + bins_[bin].first_grouped, bins_[bin].extent_count};
  }

  /// How many extents, from the first, hold only lines of verified text.
  size_t verified_extents() const;

  /// Drops the lines that end after `position` in the table's text, which is the verified end
  /// or after it: they are never written. Returns how many were dropped.
  uint64_t drop_after(uint64_t position);

  /// Where the batch's line that begins `offset` bytes into its buffer lies in the table.
  struct LineInTable {
    uint64_t position = 0;  ///< Where it begins in the table's text.
    uint64_t line = 0;      ///< Its number among the table's lines, from 1.
  };

  /// The place in the table of the batch's line that begins at `offset` in its buffer, which
  /// must be the start of a line added.
  LineInTable line_at(size_t offset) const;

  /// Where a byte of the batch's lines lies in its buffer.
  size_t offset_of(const char* data) const { return static_cast<size_t>(data - buffer_.get()); }

  /// The offset in the buffer of the first line that ends after the verified end; bytes() when
  /// none does.
  size_t offset_after_verified() const;

  /// The table line of the batch's first line, counted from 1; 0 when it is empty.
  uint64_t first_line() const { return first_line_; }

  /// Where in the table's text its last line ends.
  uint64_t lines_end() const { return lines_end_; }

  /// Bytes the buffer holds at most, for now.
  size_t capacity() const { return capacity_; }

  /// Bytes of lines held in the buffer.
  size_t bytes() const { return used_; }

  /// Empties the batch once its lines are written; `grow` doubles its buffer, up to most_bytes,
  /// for lines that spread thinly over many files.
  void clear(bool grow);

 private:
  // Ratios with both terms up to these are indexed directly, without hashing; the larger index
  // (4 MiB) is made only for extents with many ratios: a line's bin is found in a few
  // instructions, where hashing took several times as many, which a run at x = 1000 feels.
  static constexpr int64_t kMostSmallTerm = 64;
  static constexpr int64_t kMostMediumTerm = 1024;

  uint32_t* index_of(AspectRatio ratio);  // of a ratio indexed directly, else null

  // A ratio's bin in the map of the ratios that are not small.
  struct RatioBin {
    AspectRatio ratio;
    uint32_t bin;
  };

  uint32_t bin_of(AspectRatio ratio);  // made at its first line
  // Apart, so that the directly indexed ratios' path stays short.
  [[gnu::noinline]] uint32_t large_bin_of(AspectRatio ratio);
  char* room(size_t size);  // the next size bytes of the buffer, taken
  void append_extent(uint32_t bin, const char* data, size_t size);
  void copy_lines(std::string_view bytes, std::span<const RatioLine> lines);
  void mark_position(uint64_t position);  // lines added later never join earlier extents
  void note_added(uint64_t end, uint64_t line);
  void note_part(size_t offset, uint64_t first_line, std::span<const LinePlace> places);

  size_t base_bytes_;  // the size it starts at
  size_t most_bytes_;
  size_t max_extents_;
  std::unique_ptr<char[]> buffer_;  // made at the first line after the batch is made or grows
  size_t capacity_;
  size_t used_ = 0;
  size_t mapped_ = 0;  // bytes of the buffer whose pages are mapped in
  std::vector<Extent> extents_;
  std::vector<uint32_t> grouped_;  // extent numbers, bin by bin, each bin's in table order;
                                   // as many as extents_ only from group_extents() to the next add
  std::vector<Bin> bins_;
  // Each mark: the extents before it, whose lines all end at or before its position in the text.
  std::vector<std::pair<size_t, uint64_t>> marks_;
  size_t fence_ = 0;  // no line is added to an extent before this one
  uint64_t chunk_start_ = 0;
  uint64_t verified_end_ = 0;
  bool verified_end_ahead_ = false;  // the verified text ends after lines still to be added of
                                     // this chunk: a mark goes there when they cross it
  uint64_t lines_end_ = 0;
  uint64_t first_line_ = 0;
  // Where the lines added by each call lie in the table: the lines from `offset` in the buffer
  // on are those of `places` from `first_place` on, of a part beginning at table line
  // `first_line` in a chunk beginning at `chunk_start`. Read only to name the first line of a
  // cut-back, and never in the per-line loop but by one copy.
  struct PartLines {
    size_t offset;
    uint64_t chunk_start;
    uint64_t first_line;
    size_t first_place;
  };
  std::vector<PartLines> parts_;
  std::vector<LinePlace> places_;
  std::vector<uint32_t> small_index_;   // by p * (kMostSmallTerm + 1) + q
  std::vector<uint32_t> medium_index_;  // the same up to kMostMediumTerm, made when needed
  RatioMap<RatioBin> large_bins_;       // the others, its slots kept from batch to batch
};
