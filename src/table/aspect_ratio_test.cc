/*
 * Checks reduce_within_limit, which takes a lookup path for limits 1 to 16 with sides up to
 * UINT32_MAX and the convergents path otherwise, against fixed cases and a gcd reference. It also
 * checks select_line, which reads the ratio of a table line's text. Each check builds its test
 * with make_aspect_test, so the lookup, or its absence for a limit outside 1 to 16, is tested as a
 * run would build it.
 */
#include "table/aspect_ratio.h"

#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "padded_line.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ReduceAspectWithinLimit, ReducesWithoutReorderingAndTestsBothTerms) {
  // Consecutive Fibonacci numbers are coprime and every quotient of their division is 1. Their
  // convergents therefore grow as slowly as they can, giving reduce_by_convergents its longest
  // chain of steps.
  constexpr int64_t kFib92 = 7540113804746346429;  // the largest Fibonacci number in 64 bits
  constexpr int64_t kFib91 = 4660046610375530309;
  struct Case {
    int64_t width, height, limit;
    std::optional<AspectRatio> ratio;
  };
  // 4294967295:1 with limit 16 shows the clamp: the quotient puts the position far past the end,
  // so it is held at last_bucket, 3840. That bucket holds 16:1, and 4294967295 * 1 != 1 * 16
  // rejects it.
  const std::vector<Case> cases = {
      {33, 32, 13, std::nullopt},
      {33, 32, 33, AspectRatio{33, 32}},
      {130, 120, 13, AspectRatio{13, 12}},
      {120, 130, 13, AspectRatio{12, 13}},
      {130, 120, 12, std::nullopt},
      {112, 112, 1, AspectRatio{1, 1}},
      {112, 112, 0, std::nullopt},
      {6, 4, 13, AspectRatio{3, 2}},
      {1, 1, -3, std::nullopt},
      {0, 7, 13, std::nullopt},
      {7, 0, 13, std::nullopt},
      {-4, 6, 13, std::nullopt},
      {13 * 330382099LL, 12 * 330382099LL, 13, AspectRatio{13, 12}},
      {12 * 330382099LL, 13 * 330382099LL, 16, AspectRatio{12, 13}},
      {4294967295, 4294967294, 16, std::nullopt},
      {4294967295, 4294967295, 1, AspectRatio{1, 1}},
      {4294967295, 1, 16, std::nullopt},  // the largest quotient the lookup sees
      {1, 4294967295, 2, std::nullopt},
      {16 * 268435455LL, 268435455, 16, AspectRatio{16, 1}},
      {268435455, 16 * 268435455LL, 16, AspectRatio{1, 16}},
      {kMax, kMax, kMax, AspectRatio{1, 1}},
      {kMax, 1, kMax, AspectRatio{kMax, 1}},
      {kMax, 1, kMax - 1, std::nullopt},
      {kMax - 1, kMax, kMax, AspectRatio{kMax - 1, kMax}},
      {kFib92, kFib91, kMax, AspectRatio{kFib92, kFib91}},
      {kFib92, kFib91, kFib92 - 1, std::nullopt},
      {kFib91, kFib92, kFib92, AspectRatio{kFib91, kFib92}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reduce_within_limit(make_aspect_test(c.limit), c.width, c.height), c.ratio)
        << c.width << ":" << c.height << " x=" << c.limit;
  }
}

// The reference the quick reduction must agree with.
std::optional<AspectRatio> reduce_by_gcd(int64_t width, int64_t height, int64_t limit) {
  const int64_t g = std::gcd(width, height);
  const AspectRatio reduced{width / g, height / g};
  return reduced.p <= limit && reduced.q <= limit ? std::optional(reduced) : std::nullopt;
}

TEST(ReduceAspectWithinLimit, AgreesWithDivisionByTheGcdOnAllSmallSides) {
  // Limits 1 to 20 cross kMostLookupLimit, so both paths meet every pair of sides up to 150.
  for (int64_t limit = 1; limit <= 20; ++limit) {
    const AspectTest test = make_aspect_test(limit);
    for (int64_t width = 1; width <= 150; ++width) {
      for (int64_t height = 1; height <= 150; ++height) {
        ASSERT_EQ(reduce_within_limit(test, width, height), reduce_by_gcd(width, height, limit))
            << width << ":" << height << " x=" << limit;
      }
    }
  }
}

TEST(ReduceAspectWithinLimit, AgreesWithDivisionByTheGcdOnRandomSides) {
  // A fixed seed makes any failure repeat.
  std::mt19937_64 random(7);
  for (int i = 0; i < 200000; ++i) {
    // Sides sharing a factor reduce to small ratios; some factors and limits are huge.
    const auto factor = static_cast<int64_t>(random() >> (1 + random() % 63));
    // most keeps factor * most within kMax. For example, factor 2^61 allows multipliers 1 to 3
    // only.
    const auto most = static_cast<uint64_t>(factor == 0 ? 1 : std::min<int64_t>(40, kMax / factor));
    int64_t width = factor * (1 + static_cast<int64_t>(random() % most));
    int64_t height = factor * (1 + static_cast<int64_t>(random() % most));
    // Every fifth draw uses unrelated sides of random size, so the convergents path sees huge,
    // mostly coprime pairs.
    if (i % 5 == 0) {
      width = static_cast<int64_t>(random() >> (1 + random() % 63));
      height = static_cast<int64_t>(random() >> (1 + random() % 63));
    }
    // A third of the limits reach 2^63 - 1 and the rest lie below 50. Limit 0 makes both sides of
    // the comparison nothing, since every reduced term is at least 1.
    const auto limit = static_cast<int64_t>(i % 3 == 0 ? random() >> 1 : random() % 50);
    // Zero sides are skipped, because the reference divides by their gcd, which is zero when both
    // are zero.
    if (width <= 0 || height <= 0) {
      continue;
    }
    ASSERT_EQ(reduce_within_limit(make_aspect_test(limit), width, height),
              reduce_by_gcd(width, height, limit))
        << width << ":" << height << " x=" << limit;
  }
}

TEST(SelectTableLine, SelectsOnlyRectanglesWithinTheLimit) {
  struct Case {
    std::string line;
    int64_t limit;
    std::optional<AspectRatio> ratio;
  };
  // The cases cover too few fields, text, signs, zero sides and values past 64 bits, which
  // saturate and are rejected.
  const std::vector<Case> cases = {
      {"9 33 32", 13, std::nullopt},
      {"9 33 32", 33, AspectRatio{33, 32}},
      {"10 130 120", 13, AspectRatio{13, 12}},
      {"10 120 130", 13, AspectRatio{12, 13}},
      {"21 112 112", 13, AspectRatio{1, 1}},
      {"21 112 112", 1, AspectRatio{1, 1}},
      {"21 112 112", 0, std::nullopt},
      {"5 0 7", 13, std::nullopt},
      {"5 7 0", 13, std::nullopt},
      {"5 0 0", 13, std::nullopt},
      {"order width height", 13, std::nullopt},
      {"5 -4 6", 13, std::nullopt},
      {"5 4 -6", 13, std::nullopt},
      {"13 98", 13, std::nullopt},
      {"", 13, std::nullopt},
      // 2^64 + 13 and 2^64 + 12 would wrap to 13:12 in 64 bits: too large to be a rectangle here.
      {"3 18446744073709551629 18446744073709551628", kMax, std::nullopt},
      {"3 9223372036854775807 1", kMax, AspectRatio{kMax, 1}},
      {"3 9223372036854775807 1", kMax - 1, std::nullopt},
      // 2^32 + 13 by 2^32 + 12 are coprime: no longer the 13:12 a 32-bit wrap would give.
      {"3 4294967309 4294967308", 13, std::nullopt},
      {"3 42949665408 39645844992", 13, AspectRatio{13, 12}},
  };
  // The last case has both sides above UINT32_MAX, so it skips the lookup: 42949665408 and
  // 39645844992 are 13 and 12 times 3303820416, and the convergents reduce them to 13:12.
  for (const Case& c : cases) {
    EXPECT_EQ(select_line(make_aspect_test(c.limit), c.line), c.ratio)
        << c.line << " x=" << c.limit;
  }
}

}  // namespace
