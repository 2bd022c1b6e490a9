#include "filter.h"

#include <string_view>

#include "block_channel.h"
#include "selection.h"

namespace {

// Queues the selected lines of a part for their files.
void queue_part(const PartSelection& part, const TableBlock& block, AspectFiles& files) {
  if (!part.held_in_block) {
    files.queue_lines(part.copied, part.lines);
    return;
  }
  for (size_t i = 0; i < part.lines.size(); ++i) {
    files.queue(part.lines[i].ratio,
                std::string_view(block.data + part.offsets[i], part.lines[i].size - 1));
  }
}

// Fills one block and sends it, its parts posted for selection. False once the table has
// stopped or the channel is closed. On a thread of its own, it waits after a block grown by a
// long line until the filter is done with it, so that no two such lines are held at once.
bool read_one_block(TableReader& reader, const AspectTest& test, BlockChannel& channel,
                    WorkPool& pool, bool own_thread) {
  Handoff* handoff = channel.take_free();
  if (handoff == nullptr) {
    return false;
  }
  handoff->status = reader.fill(handoff->block);
  handoff->bytes_read = reader.bytes_read();
  handoff->grown = handoff->block.capacity > 2 * reader.block_size();
  const bool more = handoff->status == ReadStatus::kMore;
  const bool wait_for_filter = handoff->grown && own_thread;
  handoff->select_part = [handoff, &test](size_t part) {
    select_part(test, handoff->block, part, &handoff->parts[part]);
  };
  handoff->selection = pool.post(kPartsPerBlock, handoff->select_part);
  channel.send(handoff);  // the filter's from here on
  if (wait_for_filter) {
    channel.wait_until_all_free();
  }
  return more;
}

// Ends the reading however the filter leaves: the reader is let go and waited for, and the
// selection of blocks the filter never took is finished, so that no work is left in the pool.
class ReadingGuard {
 public:
  ReadingGuard(BlockChannel& channel, WorkPool& pool) : channel_(channel), pool_(pool) {}
  ~ReadingGuard() {
    channel_.close();
    try {
      if (reading_ != WorkPool::kNoJob) {
        pool_.finish(reading_);
      }
      while (Handoff* handoff = channel_.receive_if_any()) {
        pool_.finish(handoff->selection);
      }
    } catch (...) {
      // Only a failure the filter is already leaving by can come here.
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
    while (read_one_block(reader, test, channel, pool, true)) {
    }
  };
  ReadingGuard guard(channel, pool);
  if (own_thread) {
    guard.reading(pool.start(read_table));
  }

  uint64_t lines_selected = 0;
  ReadStatus status = ReadStatus::kMore;
  while (status == ReadStatus::kMore) {
    if (!own_thread) {
      read_one_block(reader, test, channel, pool, false);
    }
    Handoff* handoff = channel.receive();
    pool.finish(handoff->selection);
    for (const PartSelection& part : handoff->parts) {
      queue_part(part, handoff->block, files);
      lines_selected += part.lines.size();
    }
    if (progress) {
      progress(handoff->bytes_read, lines_selected);
    }
    status = handoff->status;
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
