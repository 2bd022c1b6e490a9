// Ratios to count, for the tests of what counts by ratio: many, of every size of term.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "table/aspect_ratio.h"

/// The counts a map by ratio should hold, by (p, q).
using RatioCounts = std::map<std::pair<int64_t, int64_t>, uint64_t>;

/// Ratios of small, large and largest terms, `distinct` of them, in random order, each one to
/// three times; and the count each should have.
inline std::pair<std::vector<AspectRatio>, RatioCounts> counted_ratios(int distinct,
                                                                       unsigned seed) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  std::mt19937_64 random(seed);
  RatioCounts counts;
  std::vector<AspectRatio> added;
  for (int i = 0; static_cast<int>(counts.size()) < distinct; ++i) {
    const int64_t most = i % 3 == 0 ? 100 : (i % 3 == 1 ? 1000000 : kMax);
    const AspectRatio ratio{std::uniform_int_distribution<int64_t>(1, most)(random),
                            std::uniform_int_distribution<int64_t>(1, most)(random)};
    const uint64_t times = 1 + random() % 3;
    counts[{ratio.p, ratio.q}] += times;
    added.insert(added.end(), times, ratio);
  }
  added.push_back(AspectRatio{kMax, kMax});
  added.push_back(AspectRatio{kMax, 1});
  counts[{kMax, kMax}] += 1;
  counts[{kMax, 1}] += 1;
  std::shuffle(added.begin(), added.end(), random);
  return {added, counts};
}
