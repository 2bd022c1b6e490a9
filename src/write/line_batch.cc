#include "write/line_batch.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/prefault.h"

LineBatch::LineBatch(size_t bytes, size_t most_bytes, size_t max_extents)
    : base_bytes_(std::max<size_t>(bytes, 1)),
      most_bytes_(std::max(most_bytes, bytes)),
      max_extents_(std::max<size_t>(max_extents, 1)),
      capacity_(std::max<size_t>(bytes, 1)),
      small_index_((kMostSmallTerm + 1) * (kMostSmallTerm + 1), kNoBin),
      large_bins_(RatioMapLoad::kSparse) {}

bool LineBatch::fits(size_t size) const {
  return fits_lines(size, 1);
}

uint32_t* LineBatch::index_of(AspectRatio ratio) {
  const auto within = [&](int64_t most) {
    return ratio.p >= 1 && ratio.p <= most && ratio.q >= 1 && ratio.q <= most;
  };
  if (within(kMostSmallTerm)) {
    return &small_index_[static_cast<size_t>(ratio.p * (kMostSmallTerm + 1) + ratio.q)];
  }
  if (within(kMostMediumTerm)) {
    if (medium_index_.empty()) {
      medium_index_.assign((kMostMediumTerm + 1) * (kMostMediumTerm + 1), kNoBin);
    }
    return &medium_index_[static_cast<size_t>(ratio.p * (kMostMediumTerm + 1) + ratio.q)];
  }
  return nullptr;
}

void LineBatch::append_extent(uint32_t bin_number, const char* data, size_t size) {
  Bin& bin = bins_[bin_number];
  if (bin.last_extent != kNoExtent && bin.last_extent >= fence_) {
    Extent& last = extents_[bin.last_extent];
    if (last.data + last.size == data && size <= UINT32_MAX - last.size) {
      last.size += static_cast<uint32_t>(size);  // the line right after the last one of this
      return;                                    // ratio: one extent for both
    }
  }
  // The extent is added before the bin counts it: should memory run out, the batch holds the
  // lines before this one, consistently.
  extents_.push_back(Extent{data, static_cast<uint32_t>(size), bin_number});
  bin.last_extent = static_cast<uint32_t>(extents_.size() - 1);
  ++bin.extent_count;
}

void LineBatch::group_extents() {
  // A counting sort: each bin's share is known, and extents are visited in table order. The
  // writes go to a cursor per bin; reading the extents in order costs far less than following
  // each bin's extents through the whole batch.
  uint32_t at = 0;
  for (Bin& bin : bins_) {
    bin.first_grouped = at;
    at += bin.extent_count;
  }
  grouped_.resize(extents_.size());
  for (uint32_t extent = 0; extent < extents_.size(); ++extent) {
    Bin& bin = bins_[extents_[extent].bin];
    grouped_[bin.first_grouped++] = extent;
  }
  for (Bin& bin : bins_) {
    bin.first_grouped -= bin.extent_count;
  }
}

uint32_t LineBatch::bin_of(AspectRatio ratio) {
  uint32_t* index = index_of(ratio);
  if (index == nullptr) {
    return large_bin_of(ratio);
  }
  if (*index == kNoBin) {
    bins_.push_back(Bin{ratio});  // first, so that no index names a bin not made
    *index = static_cast<uint32_t>(bins_.size() - 1);
  }
  return *index;
}

uint32_t LineBatch::large_bin_of(AspectRatio ratio) {
  // Room for a bin first, so that no entry names a bin not made, should memory run out.
  if (bins_.size() == bins_.capacity()) {
    bins_.reserve(std::max<size_t>(bins_.size() * 2, 64));
  }
  const auto [entry, made] = large_bins_.insert(ratio);
  if (made) {
    entry.bin = static_cast<uint32_t>(bins_.size());
    bins_.push_back(Bin{ratio});
  }
  return entry.bin;
}

char* LineBatch::room(size_t size) {
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) char[capacity_]);
    if (!buffer_ && capacity_ > base_bytes_) {
      // No memory for a grown batch: it goes on at its first size, for good.
      capacity_ = most_bytes_ = base_bytes_;
    }
    if (!buffer_) {
      buffer_.reset(new char[capacity_]);
    }
    mapped_ = 0;
  }
  if (used_ + size > mapped_) {
    // The buffer's pages are mapped in a step at a time, ahead of the lines, in one call each:
    // cheaper than a fault per page, and a short extent maps in only the steps it uses.
    constexpr size_t kMapStep = size_t{256} << 10;
    const size_t upto = std::min(capacity_, std::max(used_ + size, mapped_ + kMapStep));
    prefault_pages(buffer_.get() + mapped_, upto - mapped_);
    mapped_ = upto;
  }
  char* at = buffer_.get() + used_;
  used_ += size;
  return at;
}

void LineBatch::begin_chunk(uint64_t start, uint64_t verified_end) {
  if (fence_ < extents_.size()) {
    mark_position(lines_end_);  // where every line added so far ends, or before
  }
  chunk_start_ = start;
  verified_end_ = std::max(verified_end_, verified_end);
  verified_end_ahead_ = verified_end_ > start;
}

void LineBatch::begin_table() {
  assert(extents_.empty() && "a new table's positions with lines of the last in the batch");
  chunk_start_ = 0;
  verified_end_ = 0;
  verified_end_ahead_ = false;
  lines_end_ = 0;
}

void LineBatch::note_added(uint64_t end, uint64_t line) {
  if (first_line_ == 0) {
    first_line_ = line;
  }
  lines_end_ = end;
}

void LineBatch::copy_lines(std::string_view bytes, std::span<const RatioLine> lines) {
  char* at = room(bytes.size());
  std::memcpy(at, bytes.data(), bytes.size());
  for (const RatioLine& line : lines) {
    append_extent(bin_of(line.ratio), at, line.size);
    at += line.size;
  }
}

void LineBatch::add_lines(std::string_view bytes, std::span<const RatioLine> lines,
                          std::span<const LinePlace> places, uint64_t first_line) {
  assert(fits_lines(bytes.size(), lines.size()) && "add_lines() of lines that do not fit");
  assert(lines.size() == places.size());
  if (lines.empty()) {
    return;
  }
  note_part(used_, first_line, places);
  const auto end_of = [&](size_t i) { return chunk_start_ + places[i].offset + lines[i].size; };
  const uint64_t last_end = end_of(lines.size() - 1);
  if (verified_end_ahead_ && last_end > verified_end_) {
    // The verified text ends among these lines: those before, and only those, are marked off.
    size_t verified = 0;
    size_t bytes_before = 0;
    while (end_of(verified) <= verified_end_) {
      bytes_before += lines[verified].size;
      ++verified;
    }
    copy_lines(bytes.substr(0, bytes_before), lines.first(verified));
    mark_position(verified_end_);
    verified_end_ahead_ = false;
    copy_lines(bytes.substr(bytes_before), lines.subspan(verified));
  } else {
    copy_lines(bytes, lines);
  }
  note_added(last_end, first_line + places.front().index);
}

void LineBatch::add(AspectRatio ratio, std::string_view line, LinePlace place,
                    uint64_t first_line) {
  assert(fits(line.size() + 1) && "add() of a line that does not fit");
  const size_t size = line.size() + 1;
  const uint64_t end = chunk_start_ + place.offset + size;
  if (verified_end_ahead_ && end > verified_end_) {
    mark_position(verified_end_);
    verified_end_ahead_ = false;
  }
  const uint32_t bin = bin_of(ratio);
  note_part(used_, first_line, std::span(&place, 1));
  char* copy = room(size);
  std::memcpy(copy, line.data(), line.size());
  copy[line.size()] = '\n';
  append_extent(bin, copy, size);
  note_added(end, first_line + place.index);
}

void LineBatch::mark_position(uint64_t position) {
  assert((marks_.empty() || marks_.back().second <= position) && "positions go forward");
  marks_.emplace_back(extents_.size(), position);
  fence_ = extents_.size();
}

size_t LineBatch::verified_extents() const {
  if (lines_end_ <= verified_end_) {
    return extents_.size();
  }
  // Marks are in table order: the last one at or before the verified end counts.
  const auto after = std::upper_bound(
      marks_.begin(), marks_.end(), verified_end_,
      [](uint64_t at, const std::pair<size_t, uint64_t>& mark) { return at < mark.second; });
  return after == marks_.begin() ? 0 : std::prev(after)->first;
}

uint64_t LineBatch::drop_after(uint64_t position) {
  // Lines are only ever dropped after the verified end, where a mark lies when lines cross it.
  assert(position >= verified_end_ && "lines dropped before the verified end");
  if (lines_end_ <= position) {
    return 0;
  }
  const size_t count = verified_extents();
  uint64_t dropped = 0;
  for (size_t extent = count; extent < extents_.size(); ++extent) {
    dropped += static_cast<uint64_t>(
        std::count(extents_[extent].data, extents_[extent].data + extents_[extent].size, '\n'));
  }
  extents_.resize(count);
  grouped_.clear();
  for (Bin& bin : bins_) {
    bin.extent_count = 0;
    bin.last_extent = kNoExtent;
  }
  for (uint32_t extent = 0; extent < extents_.size(); ++extent) {
    Bin& bin = bins_[extents_[extent].bin];
    ++bin.extent_count;
    bin.last_extent = extent;
  }
  fence_ = extents_.size();
  std::erase_if(marks_,
                [count](const std::pair<size_t, uint64_t>& mark) { return mark.first > count; });
  lines_end_ = std::min(lines_end_, verified_end_);
  return dropped;
}

size_t LineBatch::offset_after_verified() const {
  if (lines_end_ <= verified_end_) {
    return used_;
  }
  const size_t count = verified_extents();
  return count < extents_.size() ? offset_of(extents_[count].data) : used_;
}

void LineBatch::note_part(size_t offset, uint64_t first_line, std::span<const LinePlace> places) {
  if (!parts_.empty() && parts_.back().offset == offset) {
    parts_.pop_back();  // the last call added no line
  }
  parts_.push_back(PartLines{offset, chunk_start_, first_line, places_.size()});
  places_.insert(places_.end(), places.begin(), places.end());
}

LineBatch::LineInTable LineBatch::line_at(size_t offset) const {
  const auto after =
      std::upper_bound(parts_.begin(), parts_.end(), offset,
                       [](size_t at, const PartLines& part) { return at < part.offset; });
  if (after == parts_.begin()) {
    return {};
  }
  const PartLines& part = *std::prev(after);
  // The lines of a call lie end to end from its offset: the line's number among them is the
  // count of line feeds before it.
  const char* begin = buffer_.get() + part.offset;
  const auto index =
      part.first_place + static_cast<size_t>(std::count(
                             begin, static_cast<const char*>(buffer_.get() + offset), '\n'));
  if (index >= places_.size()) {
    return {};
  }
  const LinePlace place = places_[index];
  return LineInTable{part.chunk_start + place.offset, part.first_line + place.index};
}

void LineBatch::clear(bool grow) {
  for (const Bin& bin : bins_) {
    if (uint32_t* index = index_of(bin.ratio)) {
      *index = kNoBin;
    }
  }
  large_bins_.clear();
  bins_.clear();
  extents_.clear();
  grouped_.clear();
  marks_.clear();
  parts_.clear();
  places_.clear();
  fence_ = 0;
  used_ = 0;
  first_line_ = 0;
  if (grow && capacity_ < most_bytes_) {
    capacity_ = std::min(capacity_ * 2, most_bytes_);
    buffer_.reset();  // made anew, of the new size, at the next line
  }
}
