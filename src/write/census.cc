#include "write/census.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

namespace {

// By p, then q; an object, not a function, so that the sort inlines it.
constexpr auto before = [](const RatioCount& a, const RatioCount& b) {
  return std::tie(a.ratio.p, a.ratio.q) < std::tie(b.ratio.p, b.ratio.q);
};

// Sorts the counts, many of them in two halves split at the median of a sample, one half on
// another thread: the map's slots hold the ratios in the order of their hashes, so that counts
// taken at even steps are a fair sample.
void sort_on_two_threads(RatioCount* begin, RatioCount* end) {
  constexpr ptrdiff_t kTwoThreadsFrom = ptrdiff_t{1} << 16;
  constexpr ptrdiff_t kSample = 255;
  if (end - begin < kTwoThreadsFrom) {
    std::sort(begin, end, before);
    return;
  }
  std::array<RatioCount, kSample> sample{};
  for (ptrdiff_t i = 0; i < kSample; ++i) {
    sample[static_cast<size_t>(i)] = begin[(end - begin) / kSample * i];
  }
  std::nth_element(sample.begin(), sample.begin() + kSample / 2, sample.end(), before);
  const RatioCount median = sample[kSample / 2];
  RatioCount* const middle =
      std::partition(begin, end, [&](const RatioCount& count) { return before(count, median); });
  std::thread other;
  try {
    other = std::thread([=] { std::sort(begin, middle, before); });
  } catch (const std::system_error&) {
    std::sort(begin, middle, before);  // no thread to be had: this one sorts both
  }
  std::sort(middle, end, before);
  if (other.joinable()) {
    other.join();
  }
}

}  // namespace

Census::Tally::Tally() : small_((kMostSmallTerm + 1) * (kMostSmallTerm + 1), 0) {}

bool Census::Tally::is_small(AspectRatio ratio) {
  return ratio.p >= 1 && ratio.p <= kMostSmallTerm && ratio.q >= 1 && ratio.q <= kMostSmallTerm;
}

uint32_t Census::Tally::index_of(AspectRatio ratio) {
  return static_cast<uint32_t>(ratio.p * (kMostSmallTerm + 1) + ratio.q);
}

AspectRatio Census::Tally::ratio_at(uint32_t index) {
  return AspectRatio{index / (kMostSmallTerm + 1), index % (kMostSmallTerm + 1)};
}

void Census::Tally::add(AspectRatio ratio, uint64_t lines) {
  lines_ += lines;
  if (is_small(ratio)) {
    const uint32_t index = index_of(ratio);
    if (small_[index] == 0) {
      touched_.push_back(index);
    }
    small_[index] += lines;
    return;
  }
  large_.insert(ratio).entry.lines += lines;
}

template <typename Each>
void Census::Tally::for_each(Each each) const {
  for (const uint32_t index : touched_) {
    each(RatioCount{ratio_at(index), small_[index]});
  }
  large_.for_each(each);
}

void Census::Tally::add_to(Tally& other) const {
  for_each([&](const RatioCount& count) { other.add(count.ratio, count.lines); });
}

void Census::Tally::clear() {
  for (const uint32_t index : touched_) {
    small_[index] = 0;
  }
  touched_.clear();
  large_.release();
  lines_ = 0;
  sorted_ = false;
}

void Census::Tally::swap(Tally& other) noexcept {
  small_.swap(other.small_);
  touched_.swap(other.touched_);
  large_.swap(other.large_);
  std::swap(lines_, other.lines_);
  std::swap(sorted_, other.sorted_);
}

uint64_t Census::Tally::lines_of(AspectRatio ratio) const {
  if (is_small(ratio)) {
    return small_[index_of(ratio)];
  }
  const RatioCount* count = large_.find(ratio);
  return count != nullptr ? count->lines : 0;
}

std::span<const RatioCount> Census::Tally::sort() {
  // The few small ratios join the others, to be sorted with them.
  for (const uint32_t index : touched_) {
    large_.insert(ratio_at(index)).entry.lines += small_[index];
    small_[index] = 0;
  }
  touched_.clear();
  if (!sorted_) {
    const std::span<RatioCount> counts = large_.gather();
    sort_on_two_threads(counts.data(), counts.data() + counts.size());
    sorted_ = true;
  }
  return large_.gather();
}

Census::Census() = default;

size_t Census::ratios() const {
  size_t only_pending = 0;
  pending_.for_each([&](const RatioCount& count) {
    only_pending += verified_.lines_of(count.ratio) == 0 ? 1U : 0U;
  });
  return verified_.size() + only_pending;
}

void Census::begin_chunk(uint64_t start, uint64_t verified_end) {
  chunk_start_ = start;
  if (verified_end > verified_end_ && verified_end >= start && !pending_.empty()) {
    // The verified text reaches into this chunk: every line counted before it is verified.
    verify_pending();
  }
  verified_end_ = std::max(verified_end_, verified_end);
}

void Census::count_part(const PartSelection& part) {
  if (part.lines.empty()) {
    return;
  }
  const auto end_of = [&](size_t i) {
    return chunk_start_ + part.places[i].offset + part.lines[i].size;
  };
  if (end_of(part.lines.size() - 1) <= verified_end_ && verified_.is_large()) {
    // The slot of a ratio some lines ahead is fetched while this one is counted: worth it only
    // once the table is larger than the caches.
    constexpr size_t kAhead = 8;
    const std::vector<RatioLine>& lines = part.lines;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i + kAhead < lines.size()) {
        verified_.prefetch(lines[i + kAhead].ratio);
      }
      verified_.add(lines[i].ratio);
    }
    return;
  }
  if (end_of(part.lines.size() - 1) <= verified_end_) {
    for (const RatioLine& line : part.lines) {
      verified_.add(line.ratio);
    }
    return;
  }
  for (size_t i = 0; i < part.lines.size(); ++i) {
    (end_of(i) <= verified_end_ ? verified_ : pending_).add(part.lines[i].ratio);
  }
}

void Census::count_long_line(AspectRatio ratio, uint64_t table_end) {
  (table_end <= verified_end_ ? verified_ : pending_).add(ratio);
}

void Census::verify_pending() {
  // The smaller tally is added to the larger: a table of one compressed member, verified only at
  // its end, is all pending, and is not copied.
  if (pending_.size() > verified_.size()) {
    verified_.swap(pending_);
  }
  pending_.add_to(verified_);
  pending_.clear();
}

void Census::drop_unverified_lines() {
  pending_.clear();
}

void Census::begin_table() {
  verify_pending();  // a table that ended cleanly is verified to its end
  chunk_start_ = 0;
  verified_end_ = 0;
}

std::span<const RatioCount> Census::sorted_counts() {
  return verified_.sort();
}
