// The filter: the reader reads (and decompresses) the table in chunks of whole lines on a thread
// of the work pool, and the calling thread takes them in order, has their lines selected (by
// whichever thread is free, a part at a time) and adds the selected lines to their files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/work_pool.h"
#include "read/table_reader.h"
#include "select/census.h"
#include "table/aspect_ratio.h"
#include "write/aspect_files.h"

/// How far a run over a table has come.
struct FilterCounts {
  uint64_t bytes_read = 0;      ///< Bytes read from the table's descriptor.
  uint64_t lines_read = 0;      ///< Lines of the table read, selected or not.
  uint64_t lines_selected = 0;  ///< Lines selected.
  uint64_t text_end = 0;        ///< Where the lines handed on end in the table's text.
};

/// Called after each chunk with the counts so far, and every kFilterTickMs while none comes.
using FilterProgress = std::function<void(const FilterCounts& counts)>;

/// How often the progress is called at least, while the table keeps the filter waiting.
constexpr int kFilterTickMs = 250;

/// Where the selected lines go: to their aspect files, or counted by a census.
struct FilterOutput {
  FilterOutput(AspectFiles& aspect_files) : files(&aspect_files) {}  // NOLINT: either converts
  FilterOutput(Census& lines_census) : census(&lines_census) {}      // NOLINT
  AspectFiles* files = nullptr;
  Census* census = nullptr;
};

/// How many chunks may be read ahead of the filter at most, besides the one it works on.
constexpr size_t kChunksInFlight = 6;

/// Sends every line of the table that the test selects to its aspect file, in table order, and
/// returns why the table stopped: kEnd, or kInterrupted or kError (the reader tells why); kMore
/// when the aspect files stopped taking lines first (files.stopped()). Every line selected before
/// the stop is written before it returns; after kError, only those of verified text, the
/// others to be cut back by files.cut_back_unverified(). The table is read on a thread
/// of the pool when it has one, else chunk by chunk on this thread; files is driven from this
/// thread; progress, if given, is called from it.
ReadStatus filter_table(TableReader& reader, const AspectTest& test, const FilterOutput& output,
                        WorkPool& pool, const FilterProgress& progress = nullptr,
                        size_t chunks_in_flight = kChunksInFlight);
