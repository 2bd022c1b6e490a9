/*
 * Builds text tables of lines holding an order, a width, a height and parenthesised sizes, drawing
 * every number from a seeded Mersenne Twister through plain arithmetic, so one seed gives one
 * table on any standard library. generated_table gives a `selected_share` of its lines a reduced
 * ratio with both terms at most 13, and the rest a ratio with a larger term. many_ratios_table
 * spreads its lines over every coprime pair up to `most_term`.
 */
#include "generated_table.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Numbers drawn by plain arithmetic on the engine's output, which the standard fixes, unlike the
// distributions of each library.
class Draw {
 public:
  explicit Draw(uint32_t seed) : engine_(seed) {}

  // A number from `low` to `high`, both included.
  int64_t between(int64_t low, int64_t high) {
    // The range holds high - low + 1 values; between(30, 4000) takes the output modulo 3971 and
    // adds 30.
    return low + static_cast<int64_t>(engine_() % static_cast<uint64_t>(high - low + 1));
  }

  // True in a share of the draws, to a millionth.
  bool chance(double share) { return between(1, 1000000) <= static_cast<int64_t>(share * 1e6); }

 private:
  std::mt19937_64 engine_;
};

// Width and height of a rectangle whose ratio has a term above 13, many close to square.
std::pair<int64_t, int64_t> large_ratio_sides(Draw& draw) {
  for (;;) {
    const int64_t width = draw.between(30, 4000);
    // Seven draws in ten keep the height within a third below the width, close to square; the
    // others draw it on its own.
    const int64_t height =
        draw.between(1, 10) <= 7 ? width - draw.between(0, width / 3) : draw.between(30, 4000);
    if (height <= 0) {
      continue;
    }
    const int64_t g = std::gcd(width, height);
    // The larger reduced term is the larger side over the gcd: 40 by 30 reduces to 4:3 and is
    // drawn again, while 31 by 30 stays.
    if (std::max(width, height) / g > 13) {
      return {width, height};
    }
  }
}

}  // namespace

std::string generated_table(int lines, uint32_t seed, double selected_share) {
  Draw draw(seed);
  std::vector<std::pair<int64_t, int64_t>> small_ratios;
  for (int64_t p = 1; p <= 13; ++p) {
    for (int64_t q = 1; q <= 13; ++q) {
      // Only coprime pairs, so each p:q is already reduced and appears once.
      if (std::gcd(p, q) == 1) {
        small_ratios.emplace_back(p, q);
      }
    }
  }
  std::string table;
  table.reserve(static_cast<size_t>(lines) * 96);
  for (int n = 0; n < lines; ++n) {
    const int64_t order = draw.between(9, 28);
    int64_t width = 0;
    int64_t height = 0;
    if (draw.chance(selected_share)) {
      const auto [p, q] = small_ratios[static_cast<size_t>(
          draw.between(0, static_cast<int64_t>(small_ratios.size()) - 1))];
      const int64_t most = std::max(p, q);
      // For p:q = 13:7 the scale runs from 3 to 307, so the longer side runs from 39 to 3991.
      const int64_t scale =
          draw.between(std::max<int64_t>(1, 40 / most), std::max<int64_t>(2, 4000 / most));
      width = p * scale;
      height = q * scale;
    } else {
      std::tie(width, height) = large_ratio_sides(draw);
    }
    std::string line = std::to_string(order);
    for (const int64_t side : {width, height}) {
      line += ' ';
      line += std::to_string(side);
    }
    line += ' ';
    // Sizes run from 1 to half the shorter side, and never below 1.
    const int64_t most_size = std::max<int64_t>(1, std::min(width, height) / 2);
    for (int64_t placed = 0; placed < order;) {
      // Sizes go in groups of one to four, the last cut to what is left, until `order` sizes are
      // placed.
      const int64_t row = std::min(order - placed, draw.between(1, 4));
      line += '(';
      for (int64_t i = 0; i < row; ++i) {
        if (i > 0) {
          line += ',';
        }
        line += std::to_string(draw.between(1, most_size));
      }
      line += ')';
      placed += row;
    }
    table += line;
    table += '\n';
  }
  return table;
}

std::string many_ratios_table(int lines, int most_term, uint32_t seed) {
  std::vector<std::pair<int, int>> ratios;
  for (int p = 1; p <= most_term; ++p) {
    for (int q = 1; q <= most_term; ++q) {
      if (std::gcd(p, q) == 1) {
        ratios.emplace_back(p, q);
      }
    }
  }
  Draw draw(seed);
  std::string table;
  for (int n = 0; n < lines; ++n) {
    const auto [p, q] =
        ratios[static_cast<size_t>(draw.between(0, static_cast<int64_t>(ratios.size()) - 1))];
    // Scaling both terms keeps the ratio p:q while the sides vary.
    const auto scale = static_cast<int>(draw.between(1, 7));
    table += "12 " + std::to_string(p * scale) + " " + std::to_string(q * scale) + " (" +
             std::to_string(n) + ")\n";
  }
  return table;
}
