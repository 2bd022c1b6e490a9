// Lines put in a write batch as the filter puts them, for the tests of what writes a batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "table/aspect_ratio.h"
#include "table/line_place.h"
#include "write/line_batch.h"

/// A line of the table, in order, as a batch holds it.
struct BatchLine {
  AspectRatio ratio;
  std::string text;  ///< Without its line feed.
};

/// Adds the lines to the batch, one chunk of verified text laid end to end, and groups them.
inline void add_lines(LineBatch& batch, const std::vector<BatchLine>& lines) {
  batch.begin_chunk(0, UINT64_MAX);
  uint32_t offset = 0;
  uint32_t index = 0;
  for (const BatchLine& line : lines) {
    batch.add(line.ratio, line.text, LinePlace{offset, index++}, 1);
    offset += static_cast<uint32_t>(line.text.size() + 1);
  }
  batch.group_extents();
}

/// The bin of the ratio in the batch; a failure when it has none.
inline uint32_t bin_of(const LineBatch& batch, AspectRatio ratio) {
  for (uint32_t bin = 0; bin < batch.bins().size(); ++bin) {
    if (batch.bins()[bin].ratio == ratio) {
      return bin;
    }
  }
  ADD_FAILURE() << "no bin of " << ratio.p << ":" << ratio.q;
  return LineBatch::kNoBin;
}
