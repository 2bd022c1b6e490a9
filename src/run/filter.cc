#include "run/filter.h"

#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string_view>

#include "base/interrupts.h"
#include "run/chunk_channel.h"
#include "select/selection.h"

namespace {

// How far the table's text is verified with this chunk: all of it once the table ended cleanly,
// but a last line without its line feed, verified only once the run has gone on past the
// table's end (see TableChunk::unended_line_start).
uint64_t verified_end(const Handoff& handoff) {
  return handoff.status == ReadStatus::kEnd ? handoff.chunk.unended_line_start
                                            : handoff.chunk.verified_end;
}

// Adds the selected lines of a chunk of lines that starts at `chunk_start` in the table's text
// and at table line `first_line`.
void add_chunk(const Handoff& handoff, uint64_t chunk_start, uint64_t first_line,
               LineOutput& output) {
  const TableChunk& chunk = handoff.chunk;
  output.begin_chunk(ChunkPlace{chunk_start, verified_end(handoff), first_line,
                                std::string_view(chunk.data, chunk.size), kNoPlace,
                                chunk.text_checked, chunk.text_sum});
  for (const PartSelection& part : handoff.parts) {
    output.add_part(part, chunk, first_line);
    first_line += part.lines_read;
  }
}

// Fills one chunk and sends it, the parts of a chunk of lines posted for selection. False once
// the table has stopped or the channel is closed.
bool read_one_chunk(TableReader& reader, const AspectTest& test, bool copy, ChunkChannel& channel,
                    WorkPool& pool) {
  Handoff* handoff = channel.take_free();
  if (handoff == nullptr) {
    return false;
  }
  handoff->selection = WorkPool::kNoJob;
  handoff->filled = false;
  try {
    handoff->status = reader.fill(handoff->chunk);
    handoff->filled = true;
    handoff->bytes_read = reader.bytes_read();
    handoff->grown = handoff->chunk.capacity > 2 * reader.chunk_size();
    if (handoff->chunk.kind == ChunkKind::kLines) {
      handoff->select_part = [handoff, &test, copy](size_t part) {
        select_part(test, handoff->chunk, part, &handoff->parts[part], copy);
      };
      handoff->selection = pool.post(kPartsPerChunk, handoff->select_part);
    }
  } catch (const std::bad_alloc&) {
    // The table ends here, as at a read error; the lines of this chunk are not read.
    reader.note_out_of_memory();
    handoff->status = ReadStatus::kError;
    handoff->chunk.size = 0;
    handoff->chunk.kind = ChunkKind::kLines;
  }
  const bool more = handoff->status == ReadStatus::kMore;
  channel.send(handoff);  // the filter's from here on
  return more;
}

// Hands on a piece of a long selected line, table line `line_number`.
void add_long_line_piece(const Handoff& handoff, uint64_t chunk_start, uint64_t line_number,
                         uint64_t& long_line_start, LineOutput& output) {
  const TableChunk& chunk = handoff.chunk;
  if (chunk.kind == ChunkKind::kLongLineStart) {
    long_line_start = chunk_start;
  }
  // A piece of a long line holds no line feed but, in its last, the one that ends the line.
  const ChunkPlace place{chunk_start,     verified_end(handoff),
                         line_number,     std::string_view(chunk.data, chunk.size),
                         long_line_start, chunk.text_checked,
                         chunk.text_sum};
  output.begin_chunk(place);
  output.add_long_line_piece(LongLinePiece{chunk, place, handoff.status == ReadStatus::kMore});
}

// Ends the reading however the filter leaves: the reader is let go and waited for, and the
// selection of chunks the filter never took is finished, so that no work is left in the pool.
class ReadingGuard {
 public:
  ReadingGuard(ChunkChannel& channel, WorkPool& pool) : channel_(channel), pool_(pool) {}
  ~ReadingGuard() {
    if (std::uncaught_exceptions() > 0) {
      stop_waiting();  // a reader waiting on a silent pipe must not hold the way out
    }
    channel_.close();
    // Failures the filter is already leaving by, or the reading ended on, are known: the waits
    // here only make sure that no task of the pool is left with the channel's chunks.
    if (reading_ != WorkPool::kNoJob) {
      try {
        pool_.finish(reading_);
      } catch (...) {
      }
    }
    while (Handoff* handoff = channel_.receive_if_any()) {
      if (handoff->selection != WorkPool::kNoJob) {
        try {
          pool_.finish(handoff->selection);
        } catch (...) {
        }
      }
    }
  }
  ReadingGuard(const ReadingGuard&) = delete;
  ReadingGuard& operator=(const ReadingGuard&) = delete;

  // Records the job that reads the table on a thread of the pool.
  void reading(WorkPool::JobId job) { reading_ = job; }

 private:
  ChunkChannel& channel_;
  WorkPool& pool_;
  WorkPool::JobId reading_ = WorkPool::kNoJob;
};

}  // namespace

ReadStatus filter_table(TableReader& reader, const AspectTest& test, LineOutput& output,
                        WorkPool& pool, const FilterProgress& progress, size_t chunks_in_flight) {
  ChunkChannel channel(chunks_in_flight + 1, pool);
  const bool own_thread = pool.threads() > 0;
  const bool copy = output.needs_line_bytes();
  const WorkPool::Task read_table = [&](size_t /*task*/) {
    while (read_one_chunk(reader, test, copy, channel, pool)) {
    }
  };  // read_one_chunk ends the table on a failure of its own: it never throws
  ReadingGuard guard(channel, pool);
  if (own_thread) {
    guard.reading(pool.start(read_table));
  }
  const auto stopped = [&output] { return output.takes_no_more_lines(); };

  FilterCounts counts;
  uint64_t long_line_start = 0;  // where the long line being handed on in pieces begins
  ReadStatus status = ReadStatus::kMore;
  while (status == ReadStatus::kMore && !stopped()) {
    if (!own_thread) {
      read_one_chunk(reader, test, copy, channel, pool);
    }
    Handoff* handoff = channel.receive(progress ? kFilterTickMs : -1);
    if (handoff == nullptr) {
      counts.waiting_since_ms = reader.waiting_since_ms();
      progress(counts);  // no chunk came: told as the run goes on
      continue;
    }
    // Long lines skipped since the last chunk came before its lines.
    counts.lines_read += handoff->filled ? handoff->chunk.lines_skipped : 0;
    const uint64_t chunk_start = handoff->chunk.text_start;
    const uint64_t first_line = counts.lines_read + 1;
    if (handoff->selection != WorkPool::kNoJob) {
      pool.finish(handoff->selection);
      add_chunk(*handoff, chunk_start, first_line, output);
      for (const PartSelection& part : handoff->parts) {
        counts.lines_selected += part.lines.size();
        counts.lines_read += part.lines_read;
      }
    } else if (handoff->chunk.kind != ChunkKind::kLines) {
      add_long_line_piece(*handoff, chunk_start, first_line, long_line_start, output);
      const uint64_t ended = handoff->chunk.kind == ChunkKind::kLongLineEnd ? 1 : 0;
      counts.lines_selected += ended;
      counts.lines_read += ended;
    }
    counts.bytes_read = handoff->bytes_read;
    // Told with the lines of the chunk: the place after them is where a stop now goes on from;
    // in a long line, the place where it begins. A chunk whose fill failed tells nothing.
    const TableChunk& chunk = handoff->chunk;
    if (handoff->filled) {
      counts.bytes_handed_on = chunk.input_end;
      if (chunk.kind == ChunkKind::kLongLineStart) {
        counts.text_end = chunk.text_start;
        counts.text_check = chunk.text_sum.check().sum;
      } else if (chunk.kind != ChunkKind::kLongLinePart) {
        counts.text_end = chunk.lines_end;
        counts.text_check = chunk.text_check_end;
      }
      counts.text_checked = chunk.text_checked;
      counts.unended_line_start = chunk.unended_line_start;
      counts.unended_line_check = chunk.unended_line_check;
    }
    if (handoff->chunk.table_paused) {
      output.flush();  // the table is silent: what is in hand goes out now
    }
    if (progress) {
      counts.waiting_since_ms = reader.waiting_since_ms();
      progress(counts);
    }
    status = handoff->status;
    if (handoff->grown) {
      handoff->chunk.release();
    }
    channel.give_back(handoff);
  }
  if (stopped()) {
    // The output takes no more lines: the reader is not waited for, on a silent pipe, say.
    stop_waiting();
    return ReadStatus::kMore;
  }
  // The last batch, while the reader's thread, done with the table, can take shards of it;
  // after a read error, only the lines from verified text.
  if (status == ReadStatus::kError) {
    output.drop_unverified_lines();
  } else {
    output.flush();
  }
  return status;
}
