#include "filter.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "line_fields.h"

namespace {

// A selected line of a block: where it lies and its ratio.
struct Selection {
  size_t offset;
  size_t length;  // without its line feed
  AspectRatio ratio;
};

// Whose lines a handed-over block's selections are.
enum class Selecting { kNotYet, kUnderWay, kDone };

// A block on its way from the reader to the filter, with its lines selected or not yet.
struct Handoff {
  TableBlock block;
  ReadStatus status = ReadStatus::kMore;
  uint64_t bytes_read = 0;
  Selecting selecting = Selecting::kNotYet;  // changed under the channel's lock
  std::vector<Selection> selections;
};

// Finds the selected lines of a handed-over block.
void select_lines(const AspectTest& test, Handoff& handoff) {
  handoff.selections.clear();
  const TableBlock& block = handoff.block;
  for_each_block_line(block, [&](std::string_view line) {
    if (const std::optional<AspectRatio> ratio =
            select_sides(test, scan_line_fields(line.data()))) {
      handoff.selections.push_back(
          Selection{static_cast<size_t>(line.data() - block.data), line.size(), *ratio});
    }
  });
}

// The blocks of a run: free ones for the reader to fill, and full ones waiting for the filter,
// in table order. A block belongs to one thread at a time: the one that took it.
class BlockChannel {
 public:
  explicit BlockChannel(size_t blocks) {
    for (size_t i = 0; i < blocks; ++i) {
      owned_.push_back(std::make_unique<Handoff>());
      free_.push_back(owned_.back().get());
    }
  }

  // A free block for the reader, once the filter has given one back. Meanwhile the reader
  // selects the lines of the newest waiting block that no one has begun, so that both threads
  // work when the filter is behind.
  Handoff* take_free(const std::function<void(Handoff&)>& select) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (free_.empty()) {
      const auto waiting = std::find_if(full_.rbegin(), full_.rend(), [](const Handoff* handoff) {
        return handoff->selecting == Selecting::kNotYet;
      });
      if (waiting == full_.rend()) {
        changed_.wait(lock);
        continue;
      }
      Handoff* handoff = *waiting;
      handoff->selecting = Selecting::kUnderWay;
      lock.unlock();
      select(*handoff);
      lock.lock();
      handoff->selecting = Selecting::kDone;
      changed_.notify_all();
    }
    Handoff* handoff = free_.front();
    free_.pop_front();
    return handoff;
  }

  // True while the filter has blocks waiting: the reader then selects lines itself.
  bool filter_is_busy() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !full_.empty();
  }

  // Claims the selection of a received block for the filter: true when the filter is to select
  // its lines, false when they are selected, waiting for the reader to finish them.
  bool claim_selection(Handoff* handoff) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (handoff->selecting == Selecting::kNotYet) {
      handoff->selecting = Selecting::kUnderWay;
      return true;
    }
    changed_.wait(lock, [handoff] { return handoff->selecting == Selecting::kDone; });
    return false;
  }

  // Hands a filled block to the filter.
  void send(Handoff* handoff) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      full_.push_back(handoff);
    }
    changed_.notify_all();
  }

  // The next filled block, in table order.
  Handoff* receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty(); });
    Handoff* handoff = full_.front();
    full_.pop_front();
    return handoff;
  }

  // Waits until the filter has given back every block.
  void wait_until_all_free() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return free_.size() == owned_.size(); });
  }

  // Gives a block the filter is done with back to the reader.
  void give_back(Handoff* handoff) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(handoff);
    }
    changed_.notify_all();
  }

 private:
  std::vector<std::unique_ptr<Handoff>> owned_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Handoff*> free_;
  std::deque<Handoff*> full_;
};

// True for a block grown past its usual size by a long line.
bool is_grown(const TableBlock& block, const TableReader& reader) {
  return block.capacity > 2 * reader.block_size();
}

// Fills one block and sends it, its lines selected when the filter has work enough already.
// False once the table has stopped. On its own thread, it waits after a block grown by a long
// line until the filter is done with it.
bool read_one_block(TableReader& reader, const AspectTest& test, BlockChannel& channel,
                    bool own_thread) {
  Handoff* handoff = channel.take_free([&](Handoff& waiting) { select_lines(test, waiting); });
  handoff->status = reader.fill(handoff->block);
  handoff->bytes_read = reader.bytes_read();
  handoff->selecting = Selecting::kNotYet;
  if (channel.filter_is_busy()) {
    select_lines(test, *handoff);
    handoff->selecting = Selecting::kDone;  // not yet in the channel: no lock needed
  }
  const bool grown = is_grown(handoff->block, reader);
  channel.send(handoff);
  if (grown && own_thread) {
    // A line longer than a block: read on only once it is done with, so that no two such
    // lines are held at once.
    channel.wait_until_all_free();
  }
  return handoff->status == ReadStatus::kMore;
}

}  // namespace

ReadStatus filter_table(TableReader& reader, const AspectTest& test, AspectFiles& files,
                        const FilterProgress& progress, size_t blocks_in_flight) {
  BlockChannel channel(blocks_in_flight + 1);
  std::thread reading;
  try {
    reading = std::thread([&] {
      while (read_one_block(reader, test, channel, true)) {
      }
    });
  } catch (const std::system_error&) {
    // No second thread to be had: read each block here, before filtering it.
  }

  uint64_t lines_selected = 0;
  ReadStatus status = ReadStatus::kMore;
  while (status == ReadStatus::kMore) {
    if (!reading.joinable()) {
      read_one_block(reader, test, channel, false);
    }
    Handoff* handoff = channel.receive();
    if (channel.claim_selection(handoff)) {
      select_lines(test, *handoff);
    }
    for (const Selection& selection : handoff->selections) {
      files.queue(selection.ratio,
                  std::string_view(handoff->block.data + selection.offset, selection.length));
    }
    lines_selected += handoff->selections.size();
    if (progress) {
      progress(handoff->bytes_read, lines_selected);
    }
    status = handoff->status;
    if (is_grown(handoff->block, reader)) {
      handoff->block.release();
    }
    channel.give_back(handoff);
  }
  if (reading.joinable()) {
    reading.join();
  }
  return status;
}
