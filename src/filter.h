// The filter: one thread reads (and decompresses) the table in blocks of whole lines, another
// selects their lines and queues them for their aspect files. Whichever thread is idle selects
// lines, part of a block at a time, and the reader takes shares of the writing when it has
// nothing else to do, so both cores work whatever the table costs to read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "aspect_files.h"
#include "aspect_ratio.h"
#include "table_reader.h"

/// Called after each block with the bytes read and the lines selected so far.
using FilterProgress = std::function<void(uint64_t bytes_read, uint64_t lines_selected)>;

/// How many blocks may be read ahead of the filter at most, besides the one it works on.
constexpr size_t kBlocksInFlight = 6;

/// Sends every line of the table that the test selects to its aspect file, in table order, and
/// returns why the table stopped: kEnd, or kInterrupted or kError (the reader tells why). What
/// was selected before the stop is written too, before it returns. progress, if given, is
/// called from the calling thread only; files is driven from it, while the reading thread may
/// take shares of its writing.
ReadStatus filter_table(TableReader& reader, const AspectTest& test, AspectFiles& files,
                        const FilterProgress& progress = nullptr,
                        size_t blocks_in_flight = kBlocksInFlight);
