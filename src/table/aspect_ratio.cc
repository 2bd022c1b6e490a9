#include "table/aspect_ratio.h"

#include <numeric>

namespace {

// The lookup for a limit from 1 to kMostLookupLimit; empty should two ratios ever share a bucket.
RatioLookup build_ratio_lookup(uint64_t limit) {
  RatioLookup lookup;
  const double scale = static_cast<double>(limit * limit);
  const size_t count = static_cast<size_t>((limit - 1) * limit * limit) + 1;
  lookup.buckets.assign(count, {0, 1});
  lookup.scale = scale;
  lookup.last_bucket = static_cast<double>(count - 1);
  for (uint32_t q = 1; q <= limit; ++q) {
    for (uint32_t p = q; p <= limit; ++p) {
      if (std::gcd(p, q) != 1) {
        continue;
      }
      // Ratios at most the limit lie at least a bucket apart (p/q - p'/q' >= 1 / limit^2), and
      // a position computed in doubles, here or from a line's sides, is off by about 1e-12 at
      // most (values below 2^12, 53-bit mantissas): a ratio within 1e-6 of a bucket's edge is
      // put in both buckets, so that rounding can never carry a line into a bucket without it.
      const double position = (static_cast<double>(p) / q - 1) * scale;
      const auto low = static_cast<size_t>(std::max(0.0, position - 1e-6));
      const auto high = std::min(static_cast<size_t>(position + 1e-6), count - 1);
      for (size_t bucket = low; bucket <= high; ++bucket) {
        if (lookup.buckets[bucket].first != 0) {
          return RatioLookup{};  // never for limits this small, but be safe
        }
        lookup.buckets[bucket] = {static_cast<uint8_t>(p), static_cast<uint8_t>(q)};
      }
    }
  }
  return lookup;
}

}  // namespace

AspectTest make_aspect_test(int64_t limit) {
  AspectTest test;
  test.limit = limit;
  if (limit >= 1 && static_cast<uint64_t>(limit) <= kMostLookupLimit) {
    test.lookup = build_ratio_lookup(static_cast<uint64_t>(limit));
  }
  return test;
}

// Euclid's algorithm on a:b, building the convergents p/q of a/b from its quotients. Their terms
// never decrease and the last one is the ratio in lowest terms, so a term over the limit settles
// the answer; they grow at least like Fibonacci numbers, so that comes quickly.
std::optional<AspectRatio> reduce_by_convergents(uint64_t a, uint64_t b, uint64_t limit) {
  uint64_t p = 1;
  uint64_t q = 0;
  uint64_t p_before = 0;
  uint64_t q_before = 1;
  while (b != 0) {
    const uint64_t quotient = a / b;
    const uint64_t remainder = a % b;
    uint64_t next_p = 0;
    uint64_t next_q = 0;
    if (__builtin_mul_overflow(quotient, p, &next_p) ||
        __builtin_add_overflow(next_p, p_before, &next_p) || next_p > limit ||
        __builtin_mul_overflow(quotient, q, &next_q) ||
        __builtin_add_overflow(next_q, q_before, &next_q) || next_q > limit) {
      return std::nullopt;
    }
    p_before = p;
    q_before = q;
    p = next_p;
    q = next_q;
    a = b;
    b = remainder;
  }
  return AspectRatio{static_cast<int64_t>(p), static_cast<int64_t>(q)};
}
