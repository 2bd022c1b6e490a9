// Selecting the lines of a chunk: each line's fields 2 and 3 scanned, its ratio tested, and the
// selected lines copied as they are found, while they are in the cache. A chunk is selected in
// parts, which any thread may take.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "table/aspect_ratio.h"
#include "table/line_place.h"
#include "table/table_chunk.h"

/// A chunk's lines are selected in this many parts: the filter never waits long for a part
/// another thread has begun, and a thread with time to spare finds work of a fitting size.
constexpr size_t kPartsPerChunk = 2;

/// Selected lines longer than this are left where they lie in the chunk, not copied.
constexpr size_t kMostCopiedLine = size_t{64} << 10;

/// The selected lines of a part of a chunk.
struct PartSelection {
  std::string copied;             ///< The lines, each with its line feed, unless held_in_chunk.
  std::vector<RatioLine> lines;   ///< Their ratios and sizes, line feeds included.
  std::vector<LinePlace> places;  ///< Where each lies in the chunk, and its number in the part.
  bool held_in_chunk = false;     ///< A line too long to copy was selected: none is copied.
  uint64_t lines_read = 0;        ///< The lines of the part, selected or not.
};

/// Selects the lines that start in the given part of the chunk, replacing what `selection`
/// held; copies them unless `copy` is false (then they are held in the chunk). The chunk ends
/// with a line feed.
void select_part(const AspectTest& test, const TableChunk& chunk, size_t part,
                 PartSelection* selection, bool copy = true);
