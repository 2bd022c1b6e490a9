// Line counts by ratio in one flat array of slots: open addressing, linear probing, 24 bytes a
// slot and most of them in use, where a node-based map took some 160 bytes a ratio. A ratio's
// home slot grows with its hash (hash * homes / 2^64), so that the slots hold the ratios in about
// the order of their hashes: growing moves them into the new array in that order, and gives the
// old array back behind them, piece by piece, so that the two are never both whole in memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>

#include "table/aspect_ratio.h"

/// One ratio's count.
struct RatioCount {
  AspectRatio ratio;
  uint64_t lines = 0;
  friend bool operator==(const RatioCount&, const RatioCount&) = default;
};

/// A hash of a ratio whose high bits are as mixed as its low ones: they choose the home slot.
struct RatioMix {
  uint64_t operator()(AspectRatio ratio) const {
    uint64_t h =
        static_cast<uint64_t>(ratio.p) * 0x9E3779B97F4A7C15u + static_cast<uint64_t>(ratio.q);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93u;
    return h ^ (h >> 32);
  }
};

/// Counts by ratio, for ratios of positive terms. `Hash` is a parameter for the tests, which
/// make ratios collide.
template <typename Hash = RatioMix>
class RatioTable {
 public:
  RatioTable() = default;
  ~RatioTable() { release(); }
  RatioTable(RatioTable&& other) noexcept { swap(other); }
  RatioTable& operator=(RatioTable&& other) noexcept {
    swap(other);
    return *this;
  }
  RatioTable(const RatioTable&) = delete;
  RatioTable& operator=(const RatioTable&) = delete;

  void swap(RatioTable& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(homes_, other.homes_);
    std::swap(size_, other.size_);
    std::swap(sorted_, other.sorted_);
  }

  /// Adds lines to the ratio's count; throws std::bad_alloc when the table cannot grow.
  void add(AspectRatio ratio, uint64_t lines) {
    assert(ratio.p > 0 && !sorted_);
    if (size_ >= most_before_growth()) {
      grow();
    }
    RatioCount& slot = find(ratio);
    if (slot.ratio.p == 0) {
      slot.ratio = ratio;
      ++size_;
    }
    slot.lines += lines;
  }

  /// Asks for the ratio's home slot to be brought into the cache, for an add() that follows
  /// soon: most ratios of a large table are away in memory. Always inlined: GCC takes a call
  /// that only prefetches for one without effect, and drops it.
  [[gnu::always_inline]] void prefetch(AspectRatio ratio) const {
    __builtin_prefetch(slots_ + home_of(ratio), 1);  // never faults, even on no slots
  }

  /// The ratio's count, 0 when it has none.
  uint64_t lines_of(AspectRatio ratio) const {
    if (size_ == 0) {
      return 0;
    }
    assert(!sorted_);
    return find(ratio).lines;
  }

  /// The ratios counted.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  /// Calls `each(const RatioCount&)` for every ratio counted, in no order.
  template <typename Each>
  void for_each(Each each) const {
    const size_t used = sorted_ ? size_ : homes_;
    for (size_t i = 0; i < used; ++i) {
      if (slots_[i].ratio.p != 0) {
        each(slots_[i]);
      }
    }
  }

  /// Empties the table, its memory given back.
  void clear() {
    release();
    homes_ = 0;
    size_ = 0;
    sorted_ = false;
  }

  /// The counts sorted by p, then q, in place: the table takes no more counts until cleared.
  std::span<const RatioCount> sort() {
    if (!sorted_) {
      RatioCount* end = std::remove_if(slots_, slots_ + homes_,
                                       [](const RatioCount& slot) { return slot.ratio.p == 0; });
      sort_on_two_threads(slots_, end);
      sorted_ = true;
    }
    return {slots_, size_};
  }

 private:
  // Slots in use at most, as a share of all: linear probing stays short up to about there.
  static constexpr size_t kLoadPercent = 80;
  // Each array is 3/2 of the last, so that between growths at least 53% of the slots are in use.
  static constexpr size_t kGrowthNumerator = 3;
  static constexpr size_t kGrowthDenominator = 2;
  // The old array is given back in pieces of this many bytes as its ratios move out.
  static constexpr size_t kReleasePiece = size_t{1} << 20;
  // Arrays of this many bytes or more ask for large pages.
  static constexpr size_t kHugeFrom = size_t{4} << 20;

  // By p, then q; an object, not a function, so that the sort inlines it.
  static constexpr auto before = [](const RatioCount& a, const RatioCount& b) {
    return std::tie(a.ratio.p, a.ratio.q) < std::tie(b.ratio.p, b.ratio.q);
  };

  // Sorts the counts, many of them in two halves split at the median of a sample, one half on
  // another thread: the slots hold the ratios in the order of their hashes, so that counts taken
  // at even steps are a fair sample.
  static void sort_on_two_threads(RatioCount* begin, RatioCount* end) {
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

  size_t most_before_growth() const { return homes_ * kLoadPercent / 100; }

  size_t home_of(AspectRatio ratio) const {
    // The high 32 bits of the hash scaled to the slots; no table reaches 2^32 slots.
    return static_cast<size_t>((Hash()(ratio) >> 32) * homes_ >> 32);
  }

  // The ratio's slot, or the empty slot where it goes.
  RatioCount& find(AspectRatio ratio) const {
    size_t i = home_of(ratio);
    while (slots_[i].ratio.p != 0 && !(slots_[i].ratio == ratio)) {
      i = i + 1 == homes_ ? 0 : i + 1;
    }
    return slots_[i];
  }

  static size_t bytes_for(size_t slots) {
    const size_t page = page_size();
    return (slots * sizeof(RatioCount) + page - 1) / page * page;
  }

  static size_t page_size() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }

  // Zeroed pages, untouched until written: a slot of zeros is empty.
  static RatioCount* map(size_t bytes) {
    void* pages =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      throw std::bad_alloc();
    }
#if defined(MADV_HUGEPAGE)
    // Slots are reached at random: large pages spare most misses of the address cache, and most
    // page faults, where the system gives them when asked.
    if (bytes >= kHugeFrom) {
      (void)::madvise(pages, bytes, MADV_HUGEPAGE);
    }
#endif
    return static_cast<RatioCount*>(pages);
  }

  void release() {
    if (slots_ != nullptr) {
      ::munmap(slots_, bytes_for(homes_));
      slots_ = nullptr;
    }
  }

  void grow() {
    // Whole pages, every slot of them a home.
    const size_t wanted = std::max<size_t>(homes_ * kGrowthNumerator / kGrowthDenominator, 1);
    const size_t bytes = bytes_for(wanted);
    RatioCount* const old = slots_;
    const size_t old_homes = homes_;
    const size_t old_bytes = bytes_for(old_homes);
    slots_ = map(bytes);
    homes_ = bytes / sizeof(RatioCount);
    auto* const old_bytes_start = reinterpret_cast<unsigned char*>(old);
    size_t released = 0;  // bytes of the old array given back
    for (size_t i = 0; i < old_homes; ++i) {
      if (old[i].ratio.p != 0) {
        find(old[i].ratio) = old[i];
      }
      const size_t moved = (i + 1) * sizeof(RatioCount) / kReleasePiece * kReleasePiece;
      if (moved > released) {
        ::munmap(old_bytes_start + released, moved - released);
        released = moved;
      }
    }
    if (old != nullptr && released < old_bytes) {
      ::munmap(old_bytes_start + released, old_bytes - released);
    }
  }

  RatioCount* slots_ = nullptr;
  size_t homes_ = 0;     // slots, each the home of some hashes
  size_t size_ = 0;      // slots in use
  bool sorted_ = false;  // the counts are sorted at the front
};
