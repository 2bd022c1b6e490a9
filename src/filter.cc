#include "filter.h"

#include <cstdint>
#include <exception>
#include <new>
#include <span>
#include <string_view>

#include "block_channel.h"
#include "interrupts.h"
#include "selection.h"

namespace {

// Queues the selected lines of a part numbered from `first` to before `last` for their files.
void queue_lines(const PartSelection& part, size_t first, size_t last, const TableBlock& block,
                 AspectFiles& files) {
  if (first == last) {
    return;
  }
  if (!part.held_in_block) {
    size_t from = 0;
    for (size_t i = 0; i < first; ++i) {
      from += part.lines[i].size;
    }
    size_t bytes = 0;
    for (size_t i = first; i < last; ++i) {
      bytes += part.lines[i].size;
    }
    files.queue_lines(std::string_view(part.copied).substr(from, bytes),
                      std::span<const RatioLine>(part.lines).subspan(first, last - first));
    return;
  }
  for (size_t i = first; i < last; ++i) {
    files.queue(part.lines[i].ratio,
                std::string_view(block.data + part.offsets[i], part.lines[i].size - 1));
  }
}

// Queues the selected lines of a block of lines that starts at `block_start` in the table's
// text. When the verified text ends inside the block, the lines before that end are marked as
// such, so that a damaged table keeps them.
void queue_block(const Handoff& handoff, uint64_t block_start, AspectFiles& files) {
  const TableBlock& block = handoff.block;
  files.begin_block(block.lines_end, block.verified_end);
  const bool verified_inside =
      block_start < block.verified_end && block.verified_end < block.lines_end;
  const uint64_t verified_bytes = verified_inside ? block.verified_end - block_start : 0;
  bool marked = !verified_inside;  // the end of the verified text, between the lines
  for (const PartSelection& part : handoff.parts) {
    size_t split = part.lines.size();  // the lines before it end within the verified text
    if (!marked) {
      split = 0;
      while (split < part.lines.size() &&
             part.offsets[split] + part.lines[split].size <= verified_bytes) {
        ++split;
      }
    }
    queue_lines(part, 0, split, block, files);
    if (!marked && split < part.lines.size()) {
      files.mark_lines_end(block.verified_end);
      marked = true;
    }
    queue_lines(part, split, part.lines.size(), block, files);
  }
  if (!marked) {
    files.mark_lines_end(block.verified_end);
  }
  files.mark_lines_end(block.lines_end);
}

// Fills one block and sends it, the parts of a block of lines posted for selection. False once
// the table has stopped or the channel is closed.
bool read_one_block(TableReader& reader, const AspectTest& test, BlockChannel& channel,
                    WorkPool& pool) {
  Handoff* handoff = channel.take_free();
  if (handoff == nullptr) {
    return false;
  }
  handoff->selection = WorkPool::kNoJob;
  try {
    handoff->status = reader.fill(handoff->block);
    handoff->bytes_read = reader.bytes_read();
    handoff->grown = handoff->block.capacity > 2 * reader.block_size();
    if (handoff->block.kind == BlockKind::kLines) {
      handoff->select_part = [handoff, &test](size_t part) {
        select_part(test, handoff->block, part, &handoff->parts[part]);
      };
      handoff->selection = pool.post(kPartsPerBlock, handoff->select_part);
    }
  } catch (const std::bad_alloc&) {
    // The table ends here, as at a read error; the lines of this block are not read.
    reader.note_out_of_memory();
    handoff->status = ReadStatus::kError;
    handoff->block.size = 0;
    handoff->block.kind = BlockKind::kLines;
  }
  const bool more = handoff->status == ReadStatus::kMore;
  channel.send(handoff);  // the filter's from here on
  return more;
}

// Sends a piece of a long selected line to its file, which it holds from the first piece to
// the last; a line the table stopped in the middle of is taken back.
void write_long_line_piece(const Handoff& handoff, AspectFiles& files) {
  const TableBlock& block = handoff.block;
  files.begin_block(block.lines_end, block.verified_end);
  if (block.kind == BlockKind::kLongLineStart) {
    files.begin_long_line(block.long_line_ratio);
  }
  files.continue_long_line(std::string_view(block.data, block.size));
  if (block.kind == BlockKind::kLongLineEnd) {
    files.end_long_line(true);
    files.mark_lines_end(block.lines_end);
  } else if (handoff.status != ReadStatus::kMore) {
    files.end_long_line(false);
  }
}

// Ends the reading however the filter leaves: the reader is let go and waited for, and the
// selection of blocks the filter never took is finished, so that no work is left in the pool.
class ReadingGuard {
 public:
  ReadingGuard(BlockChannel& channel, WorkPool& pool) : channel_(channel), pool_(pool) {}
  ~ReadingGuard() {
    if (std::uncaught_exceptions() > 0) {
      stop_waiting();  // a reader waiting on a silent pipe must not hold the way out
    }
    channel_.close();
    // Failures the filter is already leaving by, or the reading ended on, are known: the waits
    // here only make sure that no task of the pool is left with the channel's blocks.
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
  BlockChannel& channel_;
  WorkPool& pool_;
  WorkPool::JobId reading_ = WorkPool::kNoJob;
};

}  // namespace

ReadStatus filter_table(TableReader& reader, const AspectTest& test, AspectFiles& files,
                        WorkPool& pool, const FilterProgress& progress, size_t blocks_in_flight) {
  BlockChannel channel(blocks_in_flight + 1, pool);
  const bool own_thread = pool.threads() > 0;
  const WorkPool::Task read_table = [&](size_t /*task*/) {
    while (read_one_block(reader, test, channel, pool)) {
    }
  };  // read_one_block ends the table on a failure of its own: it never throws
  ReadingGuard guard(channel, pool);
  if (own_thread) {
    guard.reading(pool.start(read_table));
  }

  FilterCounts counts;
  uint64_t block_start = 0;  // where the next block begins in the table's text
  ReadStatus status = ReadStatus::kMore;
  while (status == ReadStatus::kMore) {
    if (!own_thread) {
      read_one_block(reader, test, channel, pool);
    }
    Handoff* handoff = channel.receive();
    if (handoff->selection != WorkPool::kNoJob) {
      pool.finish(handoff->selection);
      queue_block(*handoff, block_start, files);
      for (const PartSelection& part : handoff->parts) {
        counts.lines_selected += part.lines.size();
        counts.lines_read += part.lines_read;
      }
    } else if (handoff->block.kind != BlockKind::kLines) {
      write_long_line_piece(*handoff, files);
      const uint64_t ended = handoff->block.kind == BlockKind::kLongLineEnd ? 1 : 0;
      counts.lines_selected += ended;
      counts.lines_read += ended;
    }
    counts.lines_read += handoff->block.lines_skipped;
    counts.bytes_read = handoff->bytes_read;
    if (handoff->block.table_paused) {
      files.flush();  // the table is silent: what is in hand goes to its files now
    }
    if (progress) {
      progress(counts);
    }
    status = handoff->status;
    block_start = handoff->block.lines_end;
    if (handoff->grown) {
      handoff->block.release();
    }
    channel.give_back(handoff);
  }
  // The last batch, while the reader's thread, done with the table, can take shards of it;
  // after a read error, lines from text that was not verified are taken back instead.
  if (status == ReadStatus::kError) {
    files.take_back_unverified();
  } else {
    files.flush();
  }
  return status;
}
