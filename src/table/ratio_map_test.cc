#include "table/ratio_map.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "counted_ratios.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

struct Count {
  AspectRatio ratio;
  uint64_t lines;
};

struct Present {
  AspectRatio ratio;
};

// Hashes that make ratios collide: every ratio in one run, every run starting at the last slot
// and going on at the first, and a few runs that meet.
struct OneHash {
  uint64_t operator()(AspectRatio) const { return 0x8000000000000000u; }
};
struct LastSlotHash {
  uint64_t operator()(AspectRatio) const { return UINT64_MAX; }
};
struct FewHashes {
  uint64_t operator()(AspectRatio ratio) const {
    return static_cast<uint64_t>(ratio.p % 5) * 0x3000000000000000u;
  }
};

// Ratios no map of counted_ratios() holds.
const std::vector<AspectRatio> kAbsent = {{kMax - 1, kMax}, {1000001, 1}, {1, 1000001}};

template <typename Hash>
RatioCounts counts_of(const RatioMap<Count, Hash>& map) {
  RatioCounts seen;
  map.for_each([&](const Count& count) {
    EXPECT_TRUE(seen.emplace(std::pair(count.ratio.p, count.ratio.q), count.lines).second)
        << "seen twice: " << count.ratio.p << ":" << count.ratio.q;
  });
  return seen;
}

// Fills a map through its growth, then empties it by `empty` and fills it again with other
// ratios: every count found, every absent ratio missing, each entry visited once.
template <typename Hash>
void expect_counts(int distinct, const std::string& what) {
  for (const bool keep_slots : {true, false}) {
    const std::string when = what + (keep_slots ? ", cleared" : ", released");
    RatioMap<Count, Hash> map;
    for (const AspectRatio ratio : kAbsent) {
      ASSERT_EQ(map.find(ratio), nullptr) << when << ": empty";
    }
    for (unsigned seed : {7U, 8U}) {
      const auto [added, counts] = counted_ratios(distinct, seed);
      for (const AspectRatio ratio : added) {
        const auto [entry, made] = map.insert(ratio);
        ASSERT_EQ(made, entry.lines == 0) << when;
        ++entry.lines;
      }
      ASSERT_EQ(map.size(), counts.size()) << when;
      for (const auto& [ratio, lines] : counts) {
        const Count* found = map.find(AspectRatio{ratio.first, ratio.second});
        ASSERT_NE(found, nullptr) << when << ": " << ratio.first << ":" << ratio.second;
        ASSERT_EQ(found->lines, lines) << when << ": " << ratio.first << ":" << ratio.second;
      }
      for (const AspectRatio ratio : kAbsent) {
        EXPECT_EQ(map.find(ratio), nullptr) << when << ": " << ratio.p << ":" << ratio.q;
      }
      EXPECT_TRUE(counts_of(map) == counts) << when;
      keep_slots ? map.clear() : map.release();
      EXPECT_TRUE(map.empty()) << when;
      EXPECT_TRUE(counts_of(map).empty()) << when;
      EXPECT_EQ(map.find(added.front()), nullptr) << when;
    }
  }
}

TEST(RatioMap, FindsEveryRatioThroughGrowthCollisionsAndReuse) {
  // Hundreds of thousands of ratios grow the map over pieces given back as they empty; the
  // colliding hashes keep to a few thousand, each insert walking a long run.
  expect_counts<RatioMix>(300000, "mixed");
  expect_counts<OneHash>(2000, "one hash");
  expect_counts<LastSlotHash>(2000, "last slot");
  expect_counts<FewHashes>(3000, "few hashes");
}

TEST(RatioMap, GathersItsEntriesInPlaceUntilCleared) {
  const auto [added, counts] = counted_ratios(5000, 9);
  RatioMap<Count, FewHashes> map;
  for (const AspectRatio ratio : added) {
    ++map.insert(ratio).entry.lines;
  }
  const std::span<Count> gathered = map.gather();
  std::sort(gathered.begin(), gathered.end(), [](const Count& a, const Count& b) {
    return std::tie(a.ratio.p, a.ratio.q) < std::tie(b.ratio.p, b.ratio.q);
  });
  RatioCounts sorted;
  for (const Count& count : gathered) {
    sorted.emplace(std::pair(count.ratio.p, count.ratio.q), count.lines);
  }
  EXPECT_TRUE(sorted == counts);
  EXPECT_TRUE(counts_of(map) == counts) << "visited where they were gathered";
  EXPECT_EQ(map.gather().data(), gathered.data()) << "gathered once";
  map.clear();
  ++map.insert(added.front()).entry.lines;
  EXPECT_EQ(map.find(added.front())->lines, 1u);
  EXPECT_EQ(map.size(), 1u);
}

TEST(RatioMap, KeepsPresenceAloneAndMovesWithItsEntries) {
  RatioMap<Present> names;
  EXPECT_TRUE(names.insert(AspectRatio{100, 99}).made);
  EXPECT_FALSE(names.insert(AspectRatio{100, 99}).made);
  EXPECT_TRUE(names.insert(AspectRatio{99, 100}).made);
  RatioMap<Present> moved(std::move(names));
  EXPECT_NE(moved.find(AspectRatio{99, 100}), nullptr);
  names = std::move(moved);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_NE(names.find(AspectRatio{100, 99}), nullptr);
  EXPECT_EQ(names.find(AspectRatio{1, 1}), nullptr);
}

}  // namespace
