/*
 * Moves a fixed set of chunks, made once, between a free ring and a full ring under one mutex.
 * Every wait runs the pool's work until its condition holds, and every change that could end a
 * wait wakes the pool so waiters check again.
 */
#include "run/chunk_channel.h"

ChunkChannel::ChunkChannel(size_t chunks, WorkPool& pool)
    : pool_(pool), free_(chunks), full_(chunks) {
  const MutexLock lock(mutex_);
  for (size_t i = 0; i < chunks; ++i) {
    owned_.push_back(std::make_unique<Handoff>());
    free_.push(owned_.back().get());
  }
}

Handoff* ChunkChannel::take_free() {
  pool_.help_until([this] {
    const MutexLock lock(mutex_);
    return !free_.empty() || closed_;
  });
  const MutexLock lock(mutex_);
  // Once closed, the reader gets nullptr even if a chunk is free.
  if (closed_) {
    return nullptr;
  }
  return free_.pop();
}

void ChunkChannel::send(Handoff* handoff) {
  {
    const MutexLock lock(mutex_);
    full_.push(handoff);
  }
  // The wake comes after the lock is released.
  pool_.wake();
}

Handoff* ChunkChannel::receive(int wait_ms) {
  pool_.help_until(
      [this] {
        const MutexLock lock(mutex_);
        return !full_.empty();
      },
      wait_ms);
  return receive_if_any();  // the filter alone takes full chunks: the one seen is still there
}

Handoff* ChunkChannel::receive_if_any() {
  const MutexLock lock(mutex_);
  if (full_.empty()) {
    return nullptr;
  }
  return full_.pop();
}

void ChunkChannel::give_back(Handoff* handoff) {
  {
    const MutexLock lock(mutex_);
    free_.push(handoff);
  }
  pool_.wake();
}

void ChunkChannel::close() {
  {
    const MutexLock lock(mutex_);
    closed_ = true;
  }
  pool_.wake();
}
