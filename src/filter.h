// The filter loop: read a block of table lines, select them, queue them for their aspect
// files, write them out, and go on to the next block until the table stops.
#pragma once

#include <cstdint>
#include <functional>

#include "aspect_files.h"
#include "aspect_ratio.h"
#include "table_reader.h"

/// Called after each block with the bytes read and the lines selected so far.
using FilterProgress = std::function<void(uint64_t bytes_read, uint64_t lines_selected)>;

/// Sends every line of the table that the test selects to its aspect file, in table order, and
/// returns why the table stopped: kEnd, or kInterrupted or kError (the reader tells why) after
/// writing what was selected before. Every queued line is written before its block is reused.
ReadStatus filter_table(TableReader& reader, const AspectTest& test, AspectFiles& files,
                        const FilterProgress& progress = nullptr);
