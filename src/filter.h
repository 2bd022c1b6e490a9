// The filter loop: read a block of table lines, select them, and queue them for their aspect
// files, block after block until the table stops.
#pragma once

#include <cstdint>
#include <functional>

#include "aspect_files.h"
#include "aspect_ratio.h"
#include "table_reader.h"

/// Called after each block with the bytes read and the lines selected so far.
using FilterProgress = std::function<void(uint64_t bytes_read, uint64_t lines_selected)>;

/// Sends every line of the table that the test selects to its aspect file, in table order, and
/// returns why the table stopped: kEnd, or kInterrupted or kError (the reader tells why). What
/// was selected before the stop is queued; files.close() writes it.
ReadStatus filter_table(TableReader& reader, const AspectTest& test, AspectFiles& files,
                        const FilterProgress& progress = nullptr);
