#include "line_batch.h"

#include <algorithm>
#include <cstring>

#include "prefault.h"

namespace {

// The most bytes of a line larger than the batch that one run references.
constexpr size_t kMostRun = size_t{1} << 30;

}  // namespace

LineBatch::LineBatch(size_t bytes, size_t most_bytes, size_t max_runs)
    : most_bytes_(std::max(most_bytes, bytes)),
      max_runs_(std::max<size_t>(max_runs, 2)),
      capacity_(std::max<size_t>(bytes, 1)),
      small_index_((kMostSmallTerm + 1) * (kMostSmallTerm + 1), kNoQueue) {}

bool LineBatch::fits(size_t size) const {
  if (size <= capacity_) {
    return fits_lines(size, 1);
  }
  // Larger than the batch: only an empty batch takes it, as runs of at most kMostRun bytes and a
  // run for its line feed: two runs for any line up to a GiB (max_runs_ is at least 2).
  return queues_.empty();
}

uint32_t* LineBatch::index_of(AspectRatio ratio) {
  const auto within = [&](int64_t most) {
    return ratio.p >= 1 && ratio.p <= most && ratio.q >= 1 && ratio.q <= most;
  };
  if (within(kMostSmallTerm)) {
    return &small_index_[static_cast<size_t>(ratio.p * (kMostSmallTerm + 1) + ratio.q)];
  }
  if (within(kMostMediumTerm)) {
    if (medium_index_.empty()) {
      medium_index_.assign((kMostMediumTerm + 1) * (kMostMediumTerm + 1), kNoQueue);
    }
    return &medium_index_[static_cast<size_t>(ratio.p * (kMostMediumTerm + 1) + ratio.q)];
  }
  return &large_index_.try_emplace(ratio, kNoQueue).first->second;
}

void LineBatch::append_run(uint32_t queue_number, const char* data, size_t size) {
  Queue& queue = queues_[queue_number];
  if (queue.last_run != kNoRun) {
    Run& last = runs_[queue.last_run];
    if (last.data + last.size == data && size <= UINT32_MAX - last.size) {
      last.size += static_cast<uint32_t>(size);  // the line right after the last one of this
      return;                                    // ratio: one run for both
    }
  }
  queue.last_run = static_cast<uint32_t>(runs_.size());
  ++queue.run_count;
  runs_.push_back(Run{data, static_cast<uint32_t>(size), queue_number});
}

void LineBatch::group_runs() {
  // A counting sort: each queue's share is known, and runs are visited in table order. The
  // writes go to a cursor per queue; reading the runs in order costs far less than following
  // each queue's runs through the whole batch.
  uint32_t at = 0;
  for (Queue& queue : queues_) {
    queue.first_grouped = at;
    at += queue.run_count;
  }
  grouped_.resize(runs_.size());
  for (uint32_t run = 0; run < runs_.size(); ++run) {
    Queue& queue = queues_[runs_[run].queue];
    grouped_[queue.first_grouped++] = run;
  }
  for (Queue& queue : queues_) {
    queue.first_grouped -= queue.run_count;
  }
}

uint32_t LineBatch::queue_of(AspectRatio ratio) {
  uint32_t* index = index_of(ratio);
  if (*index == kNoQueue) {
    *index = static_cast<uint32_t>(queues_.size());
    queues_.push_back(Queue{ratio});
  }
  return *index;
}

char* LineBatch::room(size_t size) {
  if (!buffer_) {
    buffer_.reset(new char[capacity_]);
    mapped_ = 0;
  }
  if (used_ + size > mapped_) {
    // The buffer's pages are mapped in a step at a time, ahead of the lines, in one call each:
    // cheaper than a fault per page, and a short run maps in only the steps it uses.
    constexpr size_t kMapStep = size_t{256} << 10;
    const size_t upto = std::min(capacity_, std::max(used_ + size, mapped_ + kMapStep));
    prefault_pages(buffer_.get() + mapped_, upto - mapped_);
    mapped_ = upto;
  }
  char* at = buffer_.get() + used_;
  used_ += size;
  return at;
}

void LineBatch::add_lines(std::string_view bytes, std::span<const RatioLine> lines) {
  assert(fits_lines(bytes.size(), lines.size()) && "add_lines() of lines that do not fit");
  char* at = room(bytes.size());
  std::memcpy(at, bytes.data(), bytes.size());
  for (const RatioLine& line : lines) {
    append_run(queue_of(line.ratio), at, line.size);
    at += line.size;
  }
}

void LineBatch::add(AspectRatio ratio, std::string_view line) {
  assert(fits(line.size() + 1) && "add() of a line that does not fit");
  const uint32_t queue = queue_of(ratio);
  const size_t size = line.size() + 1;
  if (size > capacity_) {
    // Larger than the batch: referenced where it lies, in runs whose sizes fit 32 bits.
    for (size_t done = 0; done < line.size(); done += kMostRun) {
      append_run(queue, line.data() + done, std::min(kMostRun, line.size() - done));
    }
    append_run(queue, "\n", 1);
    holds_lines_in_place_ = true;
    return;
  }
  char* copy = room(size);
  std::memcpy(copy, line.data(), line.size());
  copy[line.size()] = '\n';
  append_run(queue, copy, size);
}

void LineBatch::clear(bool grow) {
  for (const Queue& queue : queues_) {
    *index_of(queue.ratio) = kNoQueue;
  }
  large_index_.clear();
  queues_.clear();
  runs_.clear();
  grouped_.clear();
  used_ = 0;
  holds_lines_in_place_ = false;
  if (grow && capacity_ < most_bytes_) {
    capacity_ = std::min(capacity_ * 2, most_bytes_);
    buffer_.reset();  // made anew, of the new size, at the next line
  }
}
