#include "table_line.h"

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

TableNumber parse_table_field(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_field_space(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate the magnitude unsigned: it can hold one more than INT64_MAX, which a minus sign
  // needs for INT64_MIN.
  const uint64_t bound =
      negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t magnitude = 0;
  bool overflowed = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (overflowed || magnitude > (bound - digit) / 10) {
      overflowed = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflowed) {
    magnitude = bound;
  }
  TableNumber number;
  number.overflowed = overflowed;
  number.value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return number;
}

namespace {

// Bytes after a line that the scan may read; its results never depend on them.
constexpr size_t kScanPadding = 16;

bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// A separator other than the line feed, which ends the line instead.
bool is_blank(char c) {
  return c != '\n' && is_field_space(c);
}

// The scan of a line that is followed, somewhere, by a line feed: no bounds to check.
std::optional<RectangleSides> scan_terminated_line_bytewise(const char* p) {
  const auto skip_blanks = [](const char* at) {
    while (is_blank(*at)) {
      ++at;
    }
    return at;
  };
  // Reads the number of the field at p and moves p past the field. Plain digits, the usual
  // case, are read here; anything else (a sign, no digits, digits enough to overflow) goes
  // through parse_table_field.
  const auto take_number = [](const char*& at) {
    const char* start = at;
    constexpr ptrdiff_t kSafeDigits = 18;  // 10^18 - 1 cannot overflow 64 bits
    uint64_t value = 0;
    while (is_digit(*at) && at - start < kSafeDigits) {
      value = value * 10 + static_cast<uint64_t>(*at - '0');
      ++at;
    }
    const bool plain = at > start && !is_digit(*at);
    while (!is_field_space(*at)) {
      ++at;
    }
    if (plain) {
      return TableNumber{static_cast<int64_t>(value), false};
    }
    return parse_table_field(std::string_view(start, static_cast<size_t>(at - start)));
  };

  p = skip_blanks(p);
  while (!is_field_space(*p)) {
    ++p;  // the order, not used
  }
  p = skip_blanks(p);
  if (*p == '\n') {
    return std::nullopt;
  }
  const TableNumber width = take_number(p);
  p = skip_blanks(p);
  if (*p == '\n') {
    return std::nullopt;
  }
  const TableNumber height = take_number(p);
  return RectangleSides{width, height};
}

#if defined(__SSE2__)

// The value of 1 to 8 decimal digits at p, eight bytes being readable there.
uint64_t parse_up_to_eight_digits(const char* p, unsigned digits) {
  uint64_t chunk = 0;
  std::memcpy(&chunk, p, sizeof chunk);
  chunk -= 0x3030303030303030u;  // a digit byte to its value; bytes after the digits do not matter
  chunk <<= 8 * (8 - digits);    // right-align the digits, zeros before them
  chunk = chunk * 10 + (chunk >> 8);
  constexpr uint64_t kPairs = 0x000000FF000000FFu;
  chunk = ((chunk & kPairs) * (100 + (1000000u * (uint64_t{1} << 32))) +
           ((chunk >> 16) & kPairs) * (1 + (10000u * (uint64_t{1} << 32)))) >>
          32;
  return chunk;
}

// Finds the first three fields among the 16 bytes at p at once, and reads the usual plain
// numbers of fields 2 and 3 without a branch per byte. Lines it cannot settle from those 16
// bytes go byte by byte. Needs 16 readable bytes at p and a line feed somewhere after it.
[[gnu::always_inline]] inline std::optional<RectangleSides> scan_terminated_line(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i spaces =
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                   _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('\t' - 1)),
                                 _mm_cmplt_epi8(bytes, _mm_set1_epi8('\r' + 1))));
  const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                       _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
  const auto newlines =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
  const unsigned line_end = newlines != 0 ? static_cast<unsigned>(__builtin_ctz(newlines)) : 16;
  // Bits for the bytes of fields, up to the end of the line or of the window.
  const unsigned in_field =
      ~static_cast<unsigned>(_mm_movemask_epi8(spaces)) & ((1u << line_end) - 1);
  unsigned starts = in_field & ~(in_field << 1);
  unsigned ends = ~in_field & (in_field << 1);  // the byte after each field, bit 16 possible
  unsigned third_end = ends & 0xFFFF;
  third_end &= third_end - 1;
  third_end &= third_end - 1;
  if (third_end == 0) {
    // Fewer than three fields end in the window: a short line if it ends there, else one to
    // read byte by byte.
    return line_end < 16 ? std::nullopt : scan_terminated_line_bytewise(p);
  }
  starts &= starts - 1;  // past field 1
  ends &= ends - 1;
  const auto digit_bits = static_cast<unsigned>(_mm_movemask_epi8(digits));
  RectangleSides sides;
  TableNumber* numbers[2] = {&sides.width, &sides.height};
  for (TableNumber* number : numbers) {
    const auto start = static_cast<unsigned>(__builtin_ctz(starts));
    const auto end = static_cast<unsigned>(__builtin_ctz(ends));
    // The run of digits from the start of the field, ended by the field's end at the latest.
    const unsigned run =
        static_cast<unsigned>(__builtin_ctz(~(digit_bits >> start) | (1u << (end - start))));
    if (run == 0 || run > 8) {
      *number = parse_table_field(std::string_view(p + start, end - start));
    } else {
      *number = TableNumber{static_cast<int64_t>(parse_up_to_eight_digits(p + start, run)), false};
    }
    starts &= starts - 1;
    ends &= ends - 1;
  }
  return sides;
}

#else

std::optional<RectangleSides> scan_terminated_line(const char* p) {
  return scan_terminated_line_bytewise(p);
}

#endif

// Euclid's algorithm on a:b, building the convergents p/q of a/b from its quotients. Their terms
// never decrease and the last one is the ratio in lowest terms, so a term over the bound settles
// the answer; they grow at least like Fibonacci numbers, so that comes quickly.
std::optional<AspectRatio> reduce_by_convergents(uint64_t a, uint64_t b, uint64_t bound) {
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
        __builtin_add_overflow(next_p, p_before, &next_p) || next_p > bound ||
        __builtin_mul_overflow(quotient, q, &next_q) ||
        __builtin_add_overflow(next_q, q_before, &next_q) || next_q > bound) {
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

// The ratios p:q in lowest terms with p >= q and both at most a small bound, placed by the value
// of the larger side over the smaller one: (value - 1) * bound^2 gives the bucket. Two such
// ratios differ by at least 1 / bound^2, so a bucket holds at most one, and one near the edge of
// a bucket is in both neighbours, out of reach of any rounding of the value. An empty bucket
// holds 0:1, which no rectangle matches.
struct SmallRatioTable {
  bool usable = false;
  std::vector<std::pair<uint8_t, uint8_t>> buckets;
};

constexpr uint64_t kMostTableBound = 16;

// Fills the table of a bound, the first time it is needed.
[[gnu::cold]] void build_small_ratio_table(SmallRatioTable& table, uint64_t bound) {
  const double scale = static_cast<double>(bound * bound);
  const size_t count = static_cast<size_t>((bound - 1) * bound * bound) + 1;
  table.buckets.assign(count, {0, 1});
  table.usable = true;
  for (uint32_t q = 1; q <= bound; ++q) {
    for (uint32_t p = q; p <= bound; ++p) {
      if (std::gcd(p, q) != 1) {
        continue;
      }
      const double position = (static_cast<double>(p) / q - 1) * scale;
      const auto low = static_cast<size_t>(std::max(0.0, position - 1e-6));
      const auto high = std::min(static_cast<size_t>(position + 1e-6), count - 1);
      for (size_t bucket = low; bucket <= high; ++bucket) {
        if (table.buckets[bucket].first != 0) {
          table.usable = false;  // two in one bucket: never for bounds this small, but be safe
        }
        table.buckets[bucket] = {static_cast<uint8_t>(p), static_cast<uint8_t>(q)};
      }
    }
  }
}

SmallRatioTable small_ratio_tables[kMostTableBound + 1];

// The table of a bound of at most kMostTableBound.
const SmallRatioTable& small_ratio_table(uint64_t bound) {
  SmallRatioTable& table = small_ratio_tables[bound];
  if (table.buckets.empty()) {
    build_small_ratio_table(table, bound);
  }
  return table;
}

// The ratio of larger:smaller, both below 2^32 and the larger at most bound times the smaller.
std::optional<AspectRatio> look_up_small_ratio(const SmallRatioTable& table, uint64_t larger,
                                               uint64_t smaller, uint64_t bound) {
  const double position = (static_cast<double>(larger) / static_cast<double>(smaller) - 1) *
                          static_cast<double>(bound * bound);
  const auto [p, q] = table.buckets[static_cast<size_t>(position)];
  if (larger * q != smaller * p) {
    return std::nullopt;
  }
  return AspectRatio{p, q};
}

// reduce_aspect_within_limit, inlined into the loop over the lines: a call per line costs.
[[gnu::always_inline]] inline std::optional<AspectRatio> reduce_within_limit(int64_t width,
                                                                             int64_t height,
                                                                             int64_t limit) {
  if (width <= 0 || height <= 0 || limit <= 0) {
    return std::nullopt;
  }
  const auto bound = static_cast<uint64_t>(limit);
  const auto a = static_cast<uint64_t>(width);
  const auto b = static_cast<uint64_t>(height);

  // Most lines fail on a multiplication alone. With g the greatest common divisor, the larger
  // side is at most limit * g, while g is at most the smaller side and, for unequal sides, at
  // most their difference.
  const uint64_t larger = std::max(a, b);
  const uint64_t smaller = std::min(a, b);
  uint64_t product = 0;
  if (bound < larger &&
      ((!__builtin_mul_overflow(smaller, bound, &product) && product < larger) ||
       (larger != smaller && !__builtin_mul_overflow(larger - smaller, bound, &product) &&
        product < larger))) {
    return std::nullopt;
  }
  const SmallRatioTable* table =
      bound <= kMostTableBound && larger <= UINT32_MAX ? &small_ratio_table(bound) : nullptr;
  if (table != nullptr && table->usable) {
    // Past the tests above, larger <= bound * smaller: the table covers it.
    std::optional<AspectRatio> ratio = look_up_small_ratio(*table, larger, smaller, bound);
    if (ratio && a < b) {
      std::swap(ratio->p, ratio->q);
    }
    return ratio;
  }
  return reduce_by_convergents(a, b, bound);
}

// The ratio of a scanned line when it is selected.
[[gnu::always_inline]] inline std::optional<AspectRatio> select_sides(
    const std::optional<RectangleSides>& sides, int64_t limit) {
  if (!sides || sides->width.overflowed || sides->height.overflowed) {
    return std::nullopt;
  }
  return reduce_within_limit(sides->width.value, sides->height.value, limit);
}

// Puts the sentinel line feed after the data, and defined bytes after it for the scan to read.
void seal_buffer(TableReader& reader) {
  reader.buffer[reader.end] = '\n';
  std::memset(reader.buffer + reader.end + 1, 0, kScanPadding);
}

}  // namespace

std::optional<RectangleSides> scan_table_line(std::string_view line) {
  std::string terminated(line.substr(0, line.find('\n')));
  terminated.append(1, '\n').append(kScanPadding, '\0');
  return scan_terminated_line(terminated.data());
}

std::optional<AspectRatio> reduce_aspect_within_limit(int64_t width, int64_t height,
                                                      int64_t limit) {
  return reduce_within_limit(width, height, limit);
}

std::optional<AspectRatio> select_table_line(std::string_view line, int64_t limit) {
  return select_sides(scan_table_line(line), limit);
}

TableReader::TableReader(int table_fd, size_t size)
    : fd(table_fd), block_size(size == 0 ? 1 : size) {}

TableReader::~TableReader() {
  std::free(buffer);
}

RefillResult refill_table(TableReader& reader) {
  if (reader.at_end_of_file) {
    return RefillResult::kEndOfTable;
  }
  // Keep the partial line at the front and make room for a block after it. The buffer grows
  // only for a line longer than a block, by half each time: realloc moves large blocks by
  // remapping, so the peak stays near one and a half times the longest line.
  const size_t kept = reader.end - reader.begin;
  if (reader.begin > 0) {
    std::memmove(reader.buffer, reader.buffer + reader.begin, kept);
    reader.searched_to -= std::min(reader.searched_to, reader.begin);
    reader.begin = 0;
    reader.end = kept;
  }
  if (reader.capacity - reader.end < std::max<size_t>(reader.block_size / 2, 1)) {
    const size_t wanted =
        std::max(reader.capacity + reader.capacity / 2, reader.end + reader.block_size);
    char* grown = static_cast<char*>(std::realloc(reader.buffer, wanted + 1 + kScanPadding));
    if (grown == nullptr) {
      errno = ENOMEM;
      return RefillResult::kError;
    }
    reader.buffer = grown;
    reader.capacity = wanted;
  }
  const ssize_t got = ::read(reader.fd, reader.buffer + reader.end, reader.capacity - reader.end);
  if (got < 0) {
    seal_buffer(reader);
    return errno == EINTR ? RefillResult::kInterrupted : RefillResult::kError;
  }
  if (got == 0) {
    reader.at_end_of_file = true;
    if (reader.begin == reader.end) {
      return RefillResult::kEndOfTable;
    }
    // A last line without a line feed: give it one, as the line end it is copied with.
    reader.buffer[reader.end++] = '\n';
  }
  reader.end += static_cast<size_t>(got);
  reader.bytes_read += static_cast<uint64_t>(got);
  seal_buffer(reader);
  return RefillResult::kMore;
}

bool take_buffered_line(TableReader& reader, std::string_view* line) {
  const char* start = reader.buffer + reader.begin;
  // A line longer than a block is searched once, not again after every refill.
  const size_t from = std::max(reader.begin, reader.searched_to);
  const void* found =
      reader.end > from ? std::memchr(reader.buffer + from, '\n', reader.end - from) : nullptr;
  if (found == nullptr) {
    reader.searched_to = reader.end;
    return false;
  }
  const auto length = static_cast<size_t>(static_cast<const char*>(found) - start);
  *line = std::string_view(start, length);
  reader.begin += length + 1;
  return true;
}

bool take_selected_line(TableReader& reader, int64_t limit, std::string_view* line,
                        AspectRatio* ratio) {
  while (take_buffered_line(reader, line)) {
    if (const std::optional<AspectRatio> selected =
            select_sides(scan_terminated_line(line->data()), limit)) {
      *ratio = *selected;
      return true;
    }
  }
  return false;
}

ReadResult read_table_line(TableReader& reader, std::string_view* line) {
  for (;;) {
    if (take_buffered_line(reader, line)) {
      return ReadResult::kLine;
    }
    switch (refill_table(reader)) {
      case RefillResult::kEndOfTable:
        return ReadResult::kEndOfTable;
      case RefillResult::kError:
        return ReadResult::kError;
      case RefillResult::kMore:
      case RefillResult::kInterrupted:
        break;
    }
  }
}
