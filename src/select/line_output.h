// Where the filter sends the lines it selects: the aspect files, or a census that counts them.
// The filter drives one through this interface, from one thread, and never asks which it is.
#pragma once

#include <cstdint>
#include <string_view>

#include "select/selection.h"
#include "table/table_chunk.h"

/// Marks a place in the table that is not known.
constexpr uint64_t kNoPlace = UINT64_MAX;

/// Where the lines of a chunk of the table lie, told before they are added.
struct ChunkPlace {
  uint64_t start = 0;              ///< Where the chunk begins in the table's text.
  uint64_t verified_end = 0;       ///< How much of the table's text is verified now.
  uint64_t first_line = 0;         ///< The table line the chunk begins with, from 1.
  std::string_view text{};         ///< The chunk's text, whole lines: to name the line that holds
                                   ///< the verified end when it lies in the chunk.
  uint64_t line_start = kNoPlace;  ///< For a piece of a long line: where that line begins.
  bool text_checked = false;       ///< text_sum is known.
  TextSum text_sum{};              ///< The sums of the table's text before the chunk.
};

/// A piece of a selected line too long to be held in a chunk: its first, a later one, or its
/// last, with the line feed (chunk.kind tells which).
struct LongLinePiece {
  const TableChunk& chunk;  ///< The piece, and the line's ratio.
  ChunkPlace place;         ///< Where the piece lies; place.line_start, where the line begins.
  bool table_goes_on;       ///< False when the table stopped after this piece: a line whose last
                            ///< piece never came is not in the table.
};

/// Receives the selected lines of a table, in table order.
class LineOutput {
 public:
  virtual ~LineOutput() = default;

  /// Whether it needs the selected lines' bytes, or only their ratios: the selection copies the
  /// lines only when it does.
  virtual bool needs_line_bytes() const = 0;

  /// The lines added next lie in the chunk placed so; the text is verified up to
  /// place.verified_end, which never moves back within a table.
  virtual void begin_chunk(const ChunkPlace& place) = 0;

  /// The selected lines of a part of the chunk, which begins at table line `first_line`.
  virtual void add_part(const PartSelection& part, const TableChunk& chunk,
                        uint64_t first_line) = 0;

  /// A piece of a selected line too long for a chunk; its chunk was begun first.
  virtual void add_long_line_piece(const LongLinePiece& piece) = 0;

  /// The table is silent for now, or ended: what is in hand goes out.
  virtual void flush() = 0;

  /// The table turned out damaged: the lines in hand of text not verified are dropped, the
  /// others go out.
  virtual void drop_unverified_lines() = 0;

  /// True once it takes no more lines: the filter stops reading.
  virtual bool takes_no_more_lines() const = 0;

  /// The lines added next come from another table, whose text begins again at 0.
  virtual void begin_table() = 0;
};
