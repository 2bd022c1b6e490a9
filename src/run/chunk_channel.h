// Chunks of the table on their way from the reader to the filter: free ones for the reader to
// fill, full ones waiting for the filter, in table order. A chunk belongs to one thread at a
// time: the reader from take_free() to send(), the filter from receive() to give_back().
#pragma once

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "base/work_pool.h"
#include "read/table_reader.h"
#include "select/selection.h"

/// A chunk of whole lines handed from the reader to the filter, with what the filter must know
/// of it: the filter never reads the reader's own state.
struct Handoff {
  TableChunk chunk;                       ///< The lines.
  ReadStatus status = ReadStatus::kMore;  ///< Why the fill stopped: only kMore has more after.
  uint64_t bytes_read = 0;                ///< Table bytes read when the chunk was filled.
  bool grown = false;                     ///< A long line grew it past the usual size.
  bool filled = false;  ///< The reader filled it, and its places are this fill's: not when the
                        ///< fill failed for want of memory, which leaves them from an earlier one.
  std::array<PartSelection, kPartsPerChunk> parts;  ///< Each written by the thread that took
                                                    ///< its task; read once the job is finished.
  WorkPool::Task select_part;                       ///< Selects one part: the job's task.
  WorkPool::JobId selection = 0;  ///< The job selecting the parts, posted at send().
};

/// The chunks of a run, passed between the reader and the filter. A thread that would wait for
/// a chunk helps with the pool's work meanwhile.
class ChunkChannel {
 public:
  /// A channel of `chunks` chunks, whose waits help with the pool's work.
  ChunkChannel(size_t chunks, WorkPool& pool);
  ChunkChannel(const ChunkChannel&) = delete;
  ChunkChannel& operator=(const ChunkChannel&) = delete;

  /// A free chunk for the reader, once the filter has given one back; nullptr once closed.
  Handoff* take_free() EXCLUDES(mutex_);

  /// Hands a filled chunk to the filter.
  void send(Handoff* handoff) EXCLUDES(mutex_);

  /// The next filled chunk, in table order; nullptr when none came within wait_ms (-1: no
  /// bound).
  Handoff* receive(int wait_ms = -1) EXCLUDES(mutex_);

  /// The next filled chunk if one is waiting, else nullptr: for emptying the channel.
  Handoff* receive_if_any() EXCLUDES(mutex_);

  /// Gives a chunk the filter is done with back to the reader.
  void give_back(Handoff* handoff) EXCLUDES(mutex_);

  /// Ends the reader's waits: take_free() gives nullptr from now on.
  void close() EXCLUDES(mutex_);

 private:
  // Chunks first in, first out, in room made once: handing a chunk over never allocates, and so
  // cannot fail for want of memory.
  class Ring {
   public:
    explicit Ring(size_t capacity) : slots_(capacity) {}
    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    void push(Handoff* handoff) {
      assert(size_ < slots_.size() && "more chunks than were made");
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
  std::vector<std::unique_ptr<Handoff>> owned_;  // every chunk, made once
  // Taken within the pool's lock by the conditions the pool checks, never the other way round.
  Mutex mutex_;
  Ring free_ GUARDED_BY(mutex_);
  Ring full_ GUARDED_BY(mutex_);  // in table order
  bool closed_ GUARDED_BY(mutex_) = false;
};
