/*
 * Hands blocks between reader and filter through two fixed queues under one mutex. Each wait runs
 * through the pool's help_until, so the waiting thread runs pool tasks meanwhile, and each change
 * that could end a wait calls pool_.wake() after releasing mutex_.
 */
#include "block_channel.h"

BlockChannel::BlockChannel(size_t blocks, WorkPool& pool)
    : pool_(pool), free_(blocks), full_(blocks) {
  const MutexLock lock(mutex_);
  for (size_t i = 0; i < blocks; ++i) {
    owned_.push_back(std::make_unique<Handoff>());
    free_.push(owned_.back().get());
  }
}

Handoff* BlockChannel::take_free() {
  pool_.help_until([this] {
    const MutexLock lock(mutex_);
    return !free_.empty() || closed_;
  });
  const MutexLock lock(mutex_);
  // Checked before free_: once closed, the reader gets nullptr even when blocks are free.
  if (closed_) {
    return nullptr;
  }
  return free_.pop();
}

void BlockChannel::send(Handoff* handoff) {
  {
    const MutexLock lock(mutex_);
    full_.push(handoff);
  }
  pool_.wake();
}

Handoff* BlockChannel::receive() {
  pool_.help_until([this] {
    const MutexLock lock(mutex_);
    return !full_.empty();
  });
  return receive_if_any();  // the filter alone takes full blocks: the one seen is still there
}

Handoff* BlockChannel::receive_if_any() {
  const MutexLock lock(mutex_);
  if (full_.empty()) {
    return nullptr;
  }
  return full_.pop();
}

void BlockChannel::give_back(Handoff* handoff) {
  {
    const MutexLock lock(mutex_);
    free_.push(handoff);
  }
  pool_.wake();
}

void BlockChannel::close() {
  {
    const MutexLock lock(mutex_);
    closed_ = true;
  }
  pool_.wake();
}
