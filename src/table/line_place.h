// A selected line as the selection hands it to the outputs: its ratio and size, and where it lies
// in its chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "table/aspect_ratio.h"

/// One of lines laid end to end: its ratio and its size, line feed included.
struct RatioLine {
  AspectRatio ratio;
  size_t size;
};

/// Where a selected line lies: its offset in its chunk, and its number among the lines of its
/// part of the chunk, from 0.
struct LinePlace {
  uint32_t offset;
  uint32_t index;
};
