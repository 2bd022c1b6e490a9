// The filter: the reader reads (and decompresses) the table in chunks of whole lines on a thread
// of the work pool, and the calling thread takes them in order, has their lines selected (by
// whichever thread is free, a part at a time) and hands the selected lines to the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/work_pool.h"
#include "read/table_reader.h"
#include "select/line_output.h"
#include "table/aspect_ratio.h"

/// How far a run over a table has come.
struct FilterCounts {
  uint64_t bytes_read = 0;       ///< Bytes read from the table's descriptor.
  uint64_t bytes_handed_on = 0;  ///< Of those, the bytes whose text was handed to the filter.
  uint64_t lines_read = 0;       ///< Lines of the table read, selected or not.
  uint64_t lines_selected = 0;   ///< Lines selected.
  uint64_t text_end = 0;         ///< Where the lines handed on end in the table's text.
  bool text_checked = false;     ///< text_check is known.
  uint64_t text_check = 0;       ///< The check (TextCheck::sum) of the table's text up to text_end.
  uint64_t unended_line_start = kNoPlace;  ///< Where the table's last line begins, when it came
                                           ///< without its line feed (see TableChunk).
  uint64_t unended_line_check = 0;         ///< The check of the text before it.
  int64_t waiting_since_ms = -1;  ///< When the table fell silent while the reader waits on it
                                  ///< (monotonic_ms()); -1 while it does not wait.
};

/// Called after each chunk with the counts so far, and every kFilterTickMs while none comes.
using FilterProgress = std::function<void(const FilterCounts& counts)>;

/// How often the progress is called at least, while the table keeps the filter waiting.
constexpr int kFilterTickMs = 250;

/// How many chunks may be read ahead of the filter at most, besides the one it works on.
constexpr size_t kChunksInFlight = 6;

/// Hands every line of the table that the test selects to the output, in table order, and
/// returns why the table stopped: kEnd, or kInterrupted or kError (the reader tells why); kMore
/// when the output took no more lines first. Every line selected before the stop has gone out
/// when it returns; after kError, only those of verified text. The table is read on a thread of
/// the pool when it has one, else chunk by chunk on this thread; the output is driven from this
/// thread; progress, if given, is called from it.
ReadStatus filter_table(TableReader& reader, const AspectTest& test, LineOutput& output,
                        WorkPool& pool, const FilterProgress& progress = nullptr,
                        size_t chunks_in_flight = kChunksInFlight);
