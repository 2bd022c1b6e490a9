/*
 * Counts selected lines by ratio for a census, keeping each count as verified or pending by
 * whether its line ends within the text verified so far. Chunks and long lines arrive through
 * begin_chunk, count_part and count_long_line. Pending counts join the verified ones when the
 * verified end passes them or a table ends cleanly, and keep_verified drops them. Only verified
 * counts reach sorted().
 */
#include "select/census.h"

#include <algorithm>
#include <tuple>

Census::Tally::Tally() : small_((kMostSmallTerm + 1) * (kMostSmallTerm + 1), 0) {}

bool Census::Tally::is_small(AspectRatio ratio) {
  return ratio.p >= 1 && ratio.p <= kMostSmallTerm && ratio.q >= 1 && ratio.q <= kMostSmallTerm;
}

// Row p, column q of a square of side kMostSmallTerm + 1: q stays below the side, so ratio_at gets
// both back by division and remainder, and row and column 0 go unused.
uint32_t Census::Tally::index_of(AspectRatio ratio) {
  return static_cast<uint32_t>(ratio.p * (kMostSmallTerm + 1) + ratio.q);
}

AspectRatio Census::Tally::ratio_at(uint32_t index) {
  return AspectRatio{index / (kMostSmallTerm + 1), index % (kMostSmallTerm + 1)};
}

void Census::Tally::add(AspectRatio ratio, uint64_t lines) {
  if (is_small(ratio)) {
    const uint32_t index = index_of(ratio);
    // touched_ records a slot the first time it leaves zero, so clear, add_to and append_to visit
    // only those slots rather than the whole square.
    if (small_[index] == 0) {
      touched_.push_back(index);
    }
    small_[index] += lines;
    return;
  }
  large_[ratio] += lines;
}

void Census::Tally::add_to(Tally& other) const {
  for (const uint32_t index : touched_) {
    other.add(ratio_at(index), small_[index]);
  }
  for (const auto& [ratio, lines] : large_) {
    other.add(ratio, lines);
  }
}

void Census::Tally::clear() {
  for (const uint32_t index : touched_) {
    small_[index] = 0;
  }
  touched_.clear();
  large_.clear();
}

void Census::Tally::append_to(std::vector<RatioCount>& counts) const {
  for (const uint32_t index : touched_) {
    counts.push_back(RatioCount{ratio_at(index), small_[index]});
  }
  for (const auto& [ratio, lines] : large_) {
    counts.push_back(RatioCount{ratio, lines});
  }
}

uint64_t Census::Tally::lines_of(AspectRatio ratio) const {
  if (is_small(ratio)) {
    return small_[index_of(ratio)];
  }
  const auto found = large_.find(ratio);
  return found == large_.end() ? 0 : found->second;
}

Census::Census() = default;

// A ratio held in both tallies is counted once: a pending ratio adds only where the verified tally
// has no lines of it.
size_t Census::ratios() const {
  size_t only_pending = 0;
  std::vector<RatioCount> pending;
  pending_.append_to(pending);
  for (const RatioCount& count : pending) {
    only_pending += verified_.lines_of(count.ratio) == 0 ? 1U : 0U;
  }
  return verified_.size() + only_pending;
}

void Census::begin_chunk(uint64_t start, uint64_t verified_end) {
  chunk_start_ = start;
  // Pending lines all lie in earlier chunks, so once a newly advanced verified end reaches this
  // chunk's start, each of them ends within it.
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
  // end_of is the table offset just past a line and its line feed; lines come in order, so when
  // the last one ends within the verified text, all of them do.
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
  pending_.add_to(verified_);
  pending_.clear();
}

void Census::keep_verified() {
  pending_.clear();
}

void Census::begin_table() {
  verify_pending();  // a table that ended cleanly is verified to its end
  chunk_start_ = 0;
  verified_end_ = 0;
}

std::vector<RatioCount> Census::sorted() const {
  std::vector<RatioCount> counts;
  verified_.append_to(counts);
  std::sort(counts.begin(), counts.end(), [](const RatioCount& a, const RatioCount& b) {
    return std::tie(a.ratio.p, a.ratio.q) < std::tie(b.ratio.p, b.ratio.q);
  });
  return counts;
}
