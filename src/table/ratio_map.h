// The one map keyed by aspect ratio, for every stage that keeps something per ratio: the census's
// counts, the batch's bins, the names written. One flat array of entries: open addressing,
// linear probing, 16 bytes of ratio and what is kept with it in each slot, most slots in use,
// where a node-based map took some 160 bytes a ratio. A ratio's home slot grows with its hash
// (hash * homes / 2^64), so that the slots hold the ratios in about the order of their hashes:
// growing moves them into the new array in that order, and gives the old array back behind
// them, piece by piece, so that the two are never both whole in memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "table/aspect_ratio.h"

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

/// What a RatioMap keeps: its `ratio` and the value kept with it, in one struct, so that a user
/// names its value's fields as it likes and reads its entries where they lie. Copied as bytes;
/// an entry of zeros is an empty slot, so a new entry's value starts at zero.
template <typename Entry>
concept RatioEntry = std::is_trivially_copyable_v<Entry> &&
    std::same_as<std::remove_cvref_t<decltype(Entry::ratio)>, AspectRatio>;

/// How full a RatioMap's slots may be before it grows.
enum class RatioMapLoad {
  /// 80 %, most slots in use: for a map whose memory counts, such as the census's.
  kDense,
  /// 50 %: for a map asked mostly for ratios it does not hold yet, each of which walks the run
  /// of full slots from its home, which grows fast as the map fills.
  kSparse,
};

/// Entries by ratio, for ratios of positive terms. `Hash` is a parameter for the tests, which
/// make ratios collide.
template <RatioEntry Entry, typename Hash = RatioMix>
class RatioMap {
 public:
  explicit RatioMap(RatioMapLoad load = RatioMapLoad::kDense)
      : load_percent_(load == RatioMapLoad::kDense ? 80 : 50) {}
  ~RatioMap() { unmap(); }
  RatioMap(RatioMap&& other) noexcept { swap(other); }
  RatioMap& operator=(RatioMap&& other) noexcept {
    swap(other);
    return *this;
  }
  RatioMap(const RatioMap&) = delete;
  RatioMap& operator=(const RatioMap&) = delete;

  void swap(RatioMap& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(homes_, other.homes_);
    std::swap(size_, other.size_);
    std::swap(gathered_, other.gathered_);
    std::swap(grow_at_, other.grow_at_);
    std::swap(load_percent_, other.load_percent_);
  }

  /// The ratio's entry, and whether it was made now, its value zero; throws std::bad_alloc when
  /// the map cannot grow, unchanged.
  struct Found {
    Entry& entry;
    bool made;
  };
  Found insert(AspectRatio ratio) {
    assert(ratio.p > 0 && !gathered_);
    if (size_ >= grow_at_) {
      grow();
    }
    Entry& slot = slot_of(ratio);
    if (slot.ratio.p != 0) {
      return {slot, false};
    }
    slot.ratio = ratio;
    ++size_;
    return {slot, true};
  }

  /// The ratio's entry, or null.
  Entry* find(AspectRatio ratio) {
    if (size_ == 0) {
      return nullptr;
    }
    assert(!gathered_);
    Entry& slot = slot_of(ratio);
    return slot.ratio.p != 0 ? &slot : nullptr;
  }
  const Entry* find(AspectRatio ratio) const { return const_cast<RatioMap*>(this)->find(ratio); }

  /// Asks for the ratio's home slot to be brought into the cache, for an insert() that follows
  /// soon: most ratios of a large map are away in memory. Always inlined: GCC takes a call
  /// that only prefetches for one without effect, and drops it.
  [[gnu::always_inline]] void prefetch(AspectRatio ratio) const {
    __builtin_prefetch(slots_ + home_of(ratio), 1);  // never faults, even on no slots
  }

  /// The ratios held.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  /// Calls `each(Entry&)` for every entry, in no order; after gather(), in its order.
  template <typename Each>
  void for_each(Each each) {
    const size_t used = gathered_ ? size_ : homes_;
    for (size_t i = 0; i < used; ++i) {
      if (slots_[i].ratio.p != 0) {
        each(slots_[i]);
      }
    }
  }
  template <typename Each>
  void for_each(Each each) const {
    const_cast<RatioMap*>(this)->for_each([&](const Entry& entry) { each(entry); });
  }

  /// The entries moved to the front of the slots, to be sorted or read where they lie, in no
  /// memory of their own: the map then takes and finds no ratio until cleared.
  std::span<Entry> gather() {
    if (!gathered_ && slots_ != nullptr) {
      [[maybe_unused]] Entry* const end = std::remove_if(
          slots_, slots_ + homes_, [](const Entry& slot) { return slot.ratio.p == 0; });
      assert(end == slots_ + size_);
    }
    gathered_ = true;
    return {slots_, size_};
  }

  /// Empties the map and keeps its slots, for a map filled again and again to about one size.
  void clear() {
    if (size_ != 0) {
      std::memset(static_cast<void*>(slots_), 0, homes_ * sizeof(Entry));
    }
    size_ = 0;
    gathered_ = false;
  }

  /// Empties the map and gives its memory back.
  void release() {
    unmap();
    homes_ = 0;
    grow_at_ = 0;
    size_ = 0;
    gathered_ = false;
  }

 private:
  // Each array is 3/2 of the last, so that between growths at least 2/3 of the most slots in use
  // are.
  static constexpr size_t kGrowthNumerator = 3;
  static constexpr size_t kGrowthDenominator = 2;
  // The old array is given back in pieces of this many bytes as its ratios move out.
  static constexpr size_t kReleasePiece = size_t{1} << 20;
  // Arrays of this many bytes or more ask for large pages.
  static constexpr size_t kHugeFrom = size_t{4} << 20;

  size_t home_of(AspectRatio ratio) const {
    // The high 32 bits of the hash scaled to the slots; no map reaches 2^32 slots.
    return static_cast<size_t>((Hash()(ratio) >> 32) * homes_ >> 32);
  }

  // The ratio's slot, or the empty slot where it goes; there are slots, and one is empty.
  Entry& slot_of(AspectRatio ratio) const {
    size_t i = home_of(ratio);
    while (slots_[i].ratio.p != 0 && !(slots_[i].ratio == ratio)) {
      i = i + 1 == homes_ ? 0 : i + 1;
    }
    return slots_[i];
  }

  static size_t bytes_for(size_t slots) {
    const size_t page = page_size();
    return (slots * sizeof(Entry) + page - 1) / page * page;
  }

  static size_t page_size() {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return page;
  }

  // Zeroed pages, untouched until written: a slot of zeros is empty.
  static Entry* map(size_t bytes) {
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
    return static_cast<Entry*>(pages);
  }

  void unmap() {
    if (slots_ != nullptr) {
      ::munmap(slots_, bytes_for(homes_));
      slots_ = nullptr;
    }
  }

  // Rare, and kept out of insert() so that its callers stay small.
  [[gnu::noinline]] void grow() {
    // Whole pages, every slot of them a home.
    const size_t wanted = std::max<size_t>(homes_ * kGrowthNumerator / kGrowthDenominator, 1);
    const size_t bytes = bytes_for(wanted);
    Entry* const old = slots_;
    const size_t old_homes = homes_;
    const size_t old_bytes = bytes_for(old_homes);
    slots_ = map(bytes);
    homes_ = bytes / sizeof(Entry);
    grow_at_ = homes_ * load_percent_ / 100;
    auto* const old_bytes_start = reinterpret_cast<unsigned char*>(old);
    size_t i = 0;
    for (size_t released = 0; released < old_bytes;) {
      // The piece is given back once every entry that begins in it has moved out.
      const size_t upto = std::min(released + kReleasePiece, old_bytes);
      const size_t end = std::min(old_homes, (upto + sizeof(Entry) - 1) / sizeof(Entry));
      for (; i < end; ++i) {
        if (old[i].ratio.p != 0) {
          slot_of(old[i].ratio) = old[i];
        }
      }
      ::munmap(old_bytes_start + released, upto - released);
      released = upto;
    }
  }

  Entry* slots_ = nullptr;
  size_t homes_ = 0;          // slots, each the home of some hashes
  size_t grow_at_ = 0;        // the slots in use at which the map grows
  size_t size_ = 0;           // slots in use
  bool gathered_ = false;     // the entries lie at the front, and the map is no longer hashed
  size_t load_percent_ = 80;  // slots in use at most, as a share of all
};
