#include "filter.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "line_fields.h"

namespace {

// Selected lines longer than this are left where they lie in the block, not copied.
constexpr size_t kMostCopiedLine = size_t{64} << 10;

// The selected lines of a part of a block, copied as they are found, while in the cache: the
// filter then queues them all with one more copy.
struct PartSelection {
  std::string copied;            // the lines, each with its line feed, unless held_in_block
  std::vector<RatioLine> lines;  // their ratios and sizes, line feeds included
  std::vector<size_t> offsets;   // where each lies in the block
  bool held_in_block = false;    // a line too long to copy was selected: none is copied
};

// A block's lines are selected in this many parts, which either thread may take: the filter
// never waits long for a part the reader has begun, and the reader's spare time is used finely.
constexpr size_t kPartsPerBlock = 2;

// A block on its way from the reader to the filter, with the lines of its parts selected.
struct Handoff {
  TableBlock block;
  ReadStatus status = ReadStatus::kMore;
  uint64_t bytes_read = 0;
  size_t parts_taken = 0;                           // changed under the channel's lock
  size_t parts_done = 0;                            // changed under the channel's lock
  std::array<PartSelection, kPartsPerBlock> parts;  // in table order
};

// Finds the selected lines of one part of a block: the lines that start in its share of bytes.
void select_part(const AspectTest& test, Handoff& handoff, size_t part_number) {
  PartSelection& part = handoff.parts[part_number];
  part.copied.clear();
  part.lines.clear();
  part.offsets.clear();
  part.held_in_block = false;
  const TableBlock& block = handoff.block;
  const size_t begin = line_start_from(block, block.size * part_number / kPartsPerBlock);
  const size_t end = line_start_from(block, block.size * (part_number + 1) / kPartsPerBlock);
  for_each_line(block.data + begin, block.data + end, [&](std::string_view line) {
    if (const std::optional<AspectRatio> ratio =
            select_sides(test, scan_line_fields(line.data()))) {
      const size_t size = line.size() + 1;  // the line feed follows it in the block
      part.lines.push_back(RatioLine{*ratio, size});
      part.offsets.push_back(static_cast<size_t>(line.data() - block.data));
      part.held_in_block = part.held_in_block || size > kMostCopiedLine;
      if (!part.held_in_block) {
        part.copied.append(line.data(), size);
      }
    }
  });
}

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

// The blocks of a run: free ones for the reader to fill, and full ones waiting for the filter,
// in table order. A block belongs to one thread at a time, the one that took it, except for
// the selection of its parts, which either thread takes, one part at a time, under the lock.
class BlockChannel {
 public:
  BlockChannel(size_t blocks, const AspectTest& test) : test_(test) {
    for (size_t i = 0; i < blocks; ++i) {
      owned_.push_back(std::make_unique<Handoff>());
      free_.push_back(owned_.back().get());
    }
  }

  // A free block for the reader, once the filter has given one back. Meanwhile the reader
  // takes pieces of the work the filter shares, and then selects parts of the newest blocks,
  // which it has just read, so that both threads work when the filter is behind.
  Handoff* take_free() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (free_.empty()) {
      if (run_shared_piece(lock)) {
        continue;
      }
      if (unselected_.empty()) {
        changed_.wait(lock);
      } else {
        select_next_part(*unselected_.back(), lock);
      }
    }
    Handoff* handoff = free_.front();
    free_.pop_front();
    return handoff;
  }

  // Hands a filled block to the filter, its parts open to both threads.
  void send(Handoff* handoff) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      handoff->parts_taken = 0;
      handoff->parts_done = 0;
      full_.push_back(handoff);
      unselected_.push_back(handoff);
    }
    changed_.notify_all();
  }

  // The next filled block, in table order, its lines selected: the filter selects the parts
  // that no one has begun and waits for those the reader is at.
  Handoff* receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !full_.empty(); });
    Handoff* handoff = full_.front();
    full_.pop_front();
    while (handoff->parts_taken < kPartsPerBlock) {
      select_next_part(*handoff, lock);
    }
    changed_.wait(lock, [handoff] { return handoff->parts_done == kPartsPerBlock; });
    return handoff;
  }

  // Runs work(0) .. work(count - 1) on the filter's thread, the reader taking pieces while it
  // has nothing else to do, and returns once all are done.
  void share(size_t count, const std::function<void(size_t)>& work) {
    std::unique_lock<std::mutex> lock(mutex_);
    shared_ = SharedWork{&work, count};
    changed_.notify_all();
    while (run_shared_piece(lock)) {
    }
    changed_.wait(lock, [this] { return shared_.done == shared_.count; });
    shared_ = SharedWork{};
  }

  // Takes pieces of the work the filter shares until it closes the channel: what a reader
  // does once the table has ended, so that the last batch is written by both threads too.
  void help_until_closed() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!closed_) {
      if (!run_shared_piece(lock)) {
        changed_.wait(lock);
      }
    }
  }

  // Lets the reader go once the filter needs its help no more.
  void close() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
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
  // Work the filter shares out while it runs it.
  struct SharedWork {
    const std::function<void(size_t)>* work = nullptr;
    size_t count = 0;
    size_t taken = 0;
    size_t done = 0;
  };

  // Takes the next untaken piece of the shared work and runs it without the lock; false when
  // there is none.
  bool run_shared_piece(std::unique_lock<std::mutex>& lock) {
    if (shared_.taken == shared_.count) {
      return false;
    }
    const size_t piece = shared_.taken++;
    const std::function<void(size_t)>& work = *shared_.work;
    lock.unlock();
    work(piece);
    lock.lock();
    if (++shared_.done == shared_.count) {
      changed_.notify_all();
    }
    return true;
  }

  // Takes the next part of a block with parts left and selects its lines, without the lock.
  void select_next_part(Handoff& handoff, std::unique_lock<std::mutex>& lock) {
    const size_t part = handoff.parts_taken++;
    if (handoff.parts_taken == kPartsPerBlock) {
      unselected_.erase(std::find(unselected_.begin(), unselected_.end(), &handoff));
    }
    lock.unlock();
    select_part(test_, handoff, part);
    lock.lock();
    if (++handoff.parts_done == kPartsPerBlock) {
      changed_.notify_all();
    }
  }

  const AspectTest& test_;
  std::vector<std::unique_ptr<Handoff>> owned_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Handoff*> free_;
  std::deque<Handoff*> full_;
  std::deque<Handoff*> unselected_;  // blocks with parts no one has taken, in table order
  SharedWork shared_;                // while the filter shares work
  bool closed_ = false;              // the filter needs the reader no more
};

// Lets the aspect files share their work through the channel for as long as it lives.
class WorkSharing {
 public:
  WorkSharing(AspectFiles& files, BlockChannel& channel) : files_(files) {
    files_.share_work([&channel](size_t count, const std::function<void(size_t)>& work) {
      channel.share(count, work);
    });
  }
  ~WorkSharing() { files_.share_work(nullptr); }
  WorkSharing(const WorkSharing&) = delete;
  WorkSharing& operator=(const WorkSharing&) = delete;

 private:
  AspectFiles& files_;
};

// True for a block grown past its usual size by a long line.
bool is_grown(const TableBlock& block, const TableReader& reader) {
  return block.capacity > 2 * reader.block_size();
}

// Fills one block and sends it. False once the table has stopped. On its own thread, it waits
// after a block grown by a long line until the filter is done with it.
bool read_one_block(TableReader& reader, BlockChannel& channel, bool own_thread) {
  Handoff* handoff = channel.take_free();
  handoff->status = reader.fill(handoff->block);
  handoff->bytes_read = reader.bytes_read();
  const bool grown = is_grown(handoff->block, reader);
  const bool more = handoff->status == ReadStatus::kMore;
  channel.send(handoff);  // the filter's from here on
  if (grown && own_thread) {
    // A line longer than a block: read on only once it is done with, so that no two such
    // lines are held at once.
    channel.wait_until_all_free();
  }
  return more;
}

}  // namespace

ReadStatus filter_table(TableReader& reader, const AspectTest& test, AspectFiles& files,
                        const FilterProgress& progress, size_t blocks_in_flight) {
  BlockChannel channel(blocks_in_flight + 1, test);
  const WorkSharing sharing(files, channel);
  std::thread reading;
  try {
    reading = std::thread([&] {
      while (read_one_block(reader, channel, true)) {
      }
      channel.help_until_closed();
    });
  } catch (const std::system_error&) {
    // No second thread to be had: read each block here, before filtering it.
  }

  uint64_t lines_selected = 0;
  ReadStatus status = ReadStatus::kMore;
  while (status == ReadStatus::kMore) {
    if (!reading.joinable()) {
      read_one_block(reader, channel, false);
    }
    Handoff* handoff = channel.receive();
    for (const PartSelection& part : handoff->parts) {
      queue_part(part, handoff->block, files);
      lines_selected += part.lines.size();
    }
    if (progress) {
      progress(handoff->bytes_read, lines_selected);
    }
    status = handoff->status;
    if (is_grown(handoff->block, reader)) {
      handoff->block.release();
    }
    channel.give_back(handoff);
  }
  // The last batch, while the reader can still take a share of it.
  files.flush();
  channel.close();
  if (reading.joinable()) {
    reading.join();
  }
  return status;
}
