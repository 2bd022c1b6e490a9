// Selecting the lines of a block: each line's fields 2 and 3 scanned, its ratio tested, and the
// selected lines copied as they are found, while they are in the cache. A block is selected in
// parts, which any thread may take.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "aspect_ratio.h"
#include "line_batch.h"
#include "table_reader.h"

/// A block's lines are selected in this many parts: the filter never waits long for a part
/// another thread has begun, and a thread with time to spare finds work of a fitting size.
constexpr size_t kPartsPerBlock = 2;

/// Selected lines longer than this are left where they lie in the block, not copied.
constexpr size_t kMostCopiedLine = size_t{64} << 10;

/// The selected lines of a part of a block.
struct PartSelection {
  std::string copied;            ///< The lines, each with its line feed, unless held_in_block.
  std::vector<RatioLine> lines;  ///< Their ratios and sizes, line feeds included.
  std::vector<size_t> offsets;   ///< Where each lies in the block.
  bool held_in_block = false;    ///< A line too long to copy was selected: none is copied.
  uint64_t lines_read = 0;       ///< The lines of the part, selected or not.
};

/// Selects the lines that start in the given part of the block, replacing what `selection`
/// held. The block ends with a line feed.
void select_part(const AspectTest& test, const TableBlock& block, size_t part,
                 PartSelection* selection);
