// The aspect test: a rectangle's width:height in lowest terms, and whether both terms are at
// most the run's limit x. Inlined into the filter's line loop; the rare slow cases are calls.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "table/line_fields.h"

/// A width:height ratio in lowest terms; p comes from the width, q from the height.
struct AspectRatio {
  int64_t p = 0;
  int64_t q = 0;
  friend bool operator==(const AspectRatio&, const AspectRatio&) = default;
};

/// Hash of an aspect ratio, for the tables keyed by ratio.
struct AspectRatioHash {
  size_t operator()(AspectRatio ratio) const {
    // The golden-ratio multiplier spreads p over the word before q is mixed in, so that p:q and
    // q:p, and neighbouring ratios, land apart.
    return std::hash<uint64_t>()(static_cast<uint64_t>(ratio.p) * 0x9E3779B97F4A7C15u ^
                                 static_cast<uint64_t>(ratio.q));
  }
};

/// Limits up to this one get a ratio lookup.
constexpr uint64_t kMostLookupLimit = 16;

/// The ratios p:q in lowest terms with p >= q and both at most a small limit, placed by the
/// value of p/q: (p/q - 1) * limit^2 gives the bucket. Two such ratios differ by at least
/// 1 / limit^2, so a bucket holds at most one; one near the edge of a bucket is in both
/// neighbours, out of reach of any rounding. An empty bucket holds 0:1, which nothing matches;
/// the last bucket, limit:1, also stands for every larger p/q, so none needs a test first.
struct RatioLookup {
  std::vector<std::pair<uint8_t, uint8_t>> buckets;  ///< Empty when there is no lookup.
  double scale = 0;                                  ///< limit^2, the buckets per unit of p/q.
  double last_bucket = 0;                            ///< The number of the last bucket.
};

/// What one run selects: rectangles whose ratio has both terms at most the limit.
struct AspectTest {
  int64_t limit = 0;
  RatioLookup lookup;  ///< Filled for limits from 1 to kMostLookupLimit.
};

/// The test for a run with the given limit x, its lookup built once, here.
AspectTest make_aspect_test(int64_t limit);

/// The ratio a:b in lowest terms when both its terms are at most the limit, by the convergents
/// of a/b, stopping as soon as one exceeds the limit; for any positive a and b.
std::optional<AspectRatio> reduce_by_convergents(uint64_t a, uint64_t b, uint64_t limit);

/// The ratio of positive width and height in lowest terms when both its terms are at most the
/// test's limit, or nothing.
[[gnu::always_inline]] inline std::optional<AspectRatio> reduce_within_limit(const AspectTest& test,
                                                                             int64_t width,
                                                                             int64_t height) {
  if (width <= 0 || height <= 0 || test.limit <= 0) {
    return std::nullopt;
  }
  const auto limit = static_cast<uint64_t>(test.limit);
  const auto a = static_cast<uint64_t>(width);
  const auto b = static_cast<uint64_t>(height);
  const uint64_t larger = std::max(a, b);
  const uint64_t smaller = std::min(a, b);
  if (!test.lookup.buckets.empty() && larger <= UINT32_MAX) {
    // One division and one load pick the only ratio the sides can have, which one comparison
    // then confirms: no branch depends on the sides until that last one, which most lines fail.
    // The sides fit 32 bits, so signed conversions are exact and cheaper than unsigned ones.
    const double quotient = static_cast<double>(static_cast<int64_t>(larger)) /
                            static_cast<double>(static_cast<int64_t>(smaller));
    const double position = std::min((quotient - 1) * test.lookup.scale, test.lookup.last_bucket);
    const auto [p, q] = test.lookup.buckets[static_cast<size_t>(static_cast<int64_t>(position))];
    if (larger * q != smaller * p) {
      return std::nullopt;
    }
    return a < b ? AspectRatio{q, p} : AspectRatio{p, q};
  }

  // Most lines fail on a multiplication alone. With g the greatest common divisor, the larger
  // side is at most limit * g, while g is at most the smaller side and, for unequal sides, at
  // most their difference.
  uint64_t product = 0;
  if (limit < larger &&
      ((!__builtin_mul_overflow(smaller, limit, &product) && product < larger) ||
       (larger != smaller && !__builtin_mul_overflow(larger - smaller, limit, &product) &&
        product < larger))) {
    return std::nullopt;
  }
  return reduce_by_convergents(a, b, limit);
}

/// The ratio of a scanned line when it is selected: three fields or more, width and height
/// positive and within 64 bits, both terms at most the limit.
[[gnu::always_inline]] inline std::optional<AspectRatio> select_sides(
    const AspectTest& test, const std::optional<RectangleSides>& sides) {
  if (!sides || sides->width.overflowed || sides->height.overflowed) {
    return std::nullopt;
  }
  return reduce_within_limit(test, sides->width.value, sides->height.value);
}
