#include "write/census.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "counted_ratios.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A part of a chunk whose lines of `size` bytes lie one after another from offset 0.
PartSelection part_of(const std::vector<AspectRatio>& ratios, size_t size = 10) {
  PartSelection part;
  for (size_t i = 0; i < ratios.size(); ++i) {
    part.lines.push_back(RatioLine{ratios[i], size});
    part.places.push_back(LinePlace{static_cast<uint32_t>(i * size), static_cast<uint32_t>(i)});
  }
  part.lines_read = ratios.size();
  return part;
}

std::vector<RatioCount> sorted_of(Census& census) {
  const std::span<const RatioCount> sorted = census.sorted_counts();
  return {sorted.begin(), sorted.end()};
}

TEST(Census, CountsVerifiedTextAndPendingApart) {
  static constexpr AspectRatio a{3, 2};
  static constexpr AspectRatio b{1000, 999};
  static constexpr AspectRatio c{kMax, 7};
  static constexpr AspectRatio d{64, 65};
  struct Case {
    std::string what;
    void (*then)(Census&);
    uint64_t lines;
    std::vector<RatioCount> counts;
  };
  const std::vector<Case> cases = {
      // Lines ending at 10 and 20 are verified; those ending at 30, 40 and 50 are not yet.
      {"damaged: pending dropped",
       [](Census& census) { census.drop_unverified_lines(); },
       2,
       {{a, 1}, {b, 1}}},
      // A run that ends early keeps no count of text not verified, and is not taken up.
      {"the run ended early",
       [](Census& census) {
         census.cut_back_unverified(ResumePlace{TablePlace{30, 4}, 0});
       },
       2,
       {{a, 1}, {b, 1}}},
      {"ended cleanly",
       [](Census& census) { census.begin_table(); },
       5,
       {{a, 2}, {d, 1}, {b, 1}, {c, 1}}},
      {"verified by the next chunk",
       [](Census& census) {
         census.begin_chunk(50, 60);
         census.count_part(part_of({AspectRatio{b}}));
         census.drop_unverified_lines();
       },
       6,
       {{a, 2}, {d, 1}, {b, 2}, {c, 1}}},
      {"verified part way",
       [](Census& census) {
         census.begin_chunk(50, 40);  // verified short of this chunk: nothing pending is
         census.count_long_line(b, 45);
         census.drop_unverified_lines();
       },
       2,
       {{a, 1}, {b, 1}}},
  };
  for (const Case& test : cases) {
    Census census;
    census.begin_chunk(0, 25);
    census.count_part(part_of({a, b, a, c, d}));
    EXPECT_EQ(census.ratios(), 4u) << test.what;
    EXPECT_EQ(census.lines(), 2u) << test.what;
    test.then(census);
    EXPECT_EQ(census.lines(), test.lines) << test.what;
    EXPECT_EQ(census.lines_kept(5), test.lines) << test.what;
    EXPECT_EQ(census.ratios(), test.counts.size()) << test.what;
    EXPECT_FALSE(census.resume_place()) << test.what;
    EXPECT_TRUE(sorted_of(census) == test.counts) << test.what;
  }
}

TEST(Census, BeginsEachTableAtOffsetZero) {
  const AspectRatio a{2, 1};
  const AspectRatio big{5000000000, 3};
  Census census;
  census.begin_chunk(0, 1000);
  census.count_part(part_of({big, a, big}));
  census.begin_table();
  // The second table's text is verified up to 10 only: its own offsets, not the first's.
  census.begin_chunk(0, 10);
  census.count_part(part_of({big, a, a}));
  EXPECT_EQ(census.lines(), 4u);
  EXPECT_EQ(census.ratios(), 2u);
  census.drop_unverified_lines();
  census.begin_table();
  EXPECT_TRUE(sorted_of(census) == (std::vector<RatioCount>{{a, 1}, {big, 3}}));
}

TEST(Census, AddsPendingCountsToVerifiedOnesWhicheverIsLarger) {
  // Many ratios pending under few verified, and the other way: the counts add up either way.
  const auto [added, counts] = counted_ratios(20000, 3);
  for (const ptrdiff_t verified_first : {ptrdiff_t{10}, std::ssize(added) - 10}) {
    Census census;
    const std::vector<AspectRatio> verified(added.begin(), added.begin() + verified_first);
    const std::vector<AspectRatio> pending(added.begin() + verified_first, added.end());
    census.begin_chunk(0, uint64_t{1} << 40);
    census.count_part(part_of(verified));
    for (const AspectRatio ratio : pending) {
      census.count_long_line(ratio, uint64_t{1} << 41);  // past the verified text
    }
    EXPECT_EQ(census.lines(), verified.size());
    census.begin_table();
    EXPECT_EQ(census.lines(), added.size());
    std::vector<RatioCount> expected;
    for (const auto& [ratio, lines] : counts) {
      expected.push_back(RatioCount{AspectRatio{ratio.first, ratio.second}, lines});
    }
    EXPECT_TRUE(sorted_of(census) == expected) << verified_first << " verified first";
  }
}

TEST(Census, SortsManyCountsInTwoHalves) {
  // Enough ratios to be sorted on two threads, split at a sampled median.
  const auto [added, counts] = counted_ratios(300000, 7);
  Census census;
  census.begin_chunk(0, uint64_t{1} << 40);
  census.count_part(part_of(added));
  std::vector<RatioCount> expected;
  for (const auto& [ratio, lines] : counts) {
    expected.push_back(RatioCount{AspectRatio{ratio.first, ratio.second}, lines});
  }
  EXPECT_TRUE(sorted_of(census) == expected);
}

}  // namespace
