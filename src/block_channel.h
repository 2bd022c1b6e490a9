// Blocks of the table on their way from the reader to the filter: free ones for the reader to
// fill, full ones waiting for the filter, in table order. A block belongs to one thread at a
// time: the reader from take_free() to send(), the filter from receive() to give_back().
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "mutex.h"
#include "selection.h"
#include "table_reader.h"
#include "work_pool.h"

/// A block of whole lines handed from the reader to the filter, with what the filter must know
/// of it: the filter never reads the reader's own state.
struct Handoff {
  TableBlock block;                       ///< The lines.
  ReadStatus status = ReadStatus::kMore;  ///< Why the fill stopped: only kMore has more after.
  uint64_t bytes_read = 0;                ///< Table bytes read when the block was filled.
  bool grown = false;                     ///< A long line grew it past the usual size.
  std::array<PartSelection, kPartsPerBlock> parts;  ///< Each written by the thread that took
                                                    ///< its task; read once the job is finished.
  WorkPool::Task select_part;                       ///< Selects one part: the job's task.
  WorkPool::JobId selection = 0;  ///< The job selecting the parts, posted at send().
};

/// The blocks of a run, passed between the reader and the filter. A thread that would wait for
/// a block helps with the pool's work meanwhile.
class BlockChannel {
 public:
  /// A channel of `blocks` blocks, whose waits help with the pool's work.
  BlockChannel(size_t blocks, WorkPool& pool);
  BlockChannel(const BlockChannel&) = delete;
  BlockChannel& operator=(const BlockChannel&) = delete;

  /// A free block for the reader, once the filter has given one back; nullptr once closed.
  Handoff* take_free() EXCLUDES(mutex_);

  /// Hands a filled block to the filter.
  void send(Handoff* handoff) EXCLUDES(mutex_);

  /// The next filled block, in table order.
  Handoff* receive() EXCLUDES(mutex_);

  /// The next filled block if one is waiting, else nullptr: for emptying the channel.
  Handoff* receive_if_any() EXCLUDES(mutex_);

  /// Gives a block the filter is done with back to the reader.
  void give_back(Handoff* handoff) EXCLUDES(mutex_);

  /// Ends the reader's waits: take_free() gives nullptr from now on.
  void close() EXCLUDES(mutex_);

 private:
  // Blocks first in, first out, in room made once: handing a block over never allocates, and so
  // cannot fail for want of memory.
  class Queue {
   public:
    explicit Queue(size_t capacity) : slots_(capacity) {}
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    void push(Handoff* handoff) {
      assert(size_ < slots_.size() && "more blocks than were made");
      slots_[(first_ + size_++) % slots_.size()] = handoff;
    }
    Handoff* pop() {
      assert(size_ > 0);
      Handoff* handoff = slots_[first_];
      first_ = (first_ + 1) % slots_.size();
      --size_;
      return handoff;
    }

   private:
    std::vector<Handoff*> slots_;
    size_t first_ = 0;
    size_t size_ = 0;
  };

  WorkPool& pool_;
  std::vector<std::unique_ptr<Handoff>> owned_;  // every block, made once
  // Taken within the pool's lock by the conditions the pool checks, never the other way round.
  Mutex mutex_;
  Queue free_ GUARDED_BY(mutex_);
  Queue full_ GUARDED_BY(mutex_);  // in table order
  bool closed_ GUARDED_BY(mutex_) = false;
};
