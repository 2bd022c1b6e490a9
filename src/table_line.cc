#include "table_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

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

std::optional<RectangleSides> scan_table_line(std::string_view line) {
  RectangleSides sides;
  int field = 0;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_field_space(line[i])) {
      ++i;
    }
    if (i == line.size()) {
      break;
    }
    const size_t start = i;
    while (i < line.size() && !is_field_space(line[i])) {
      ++i;
    }
    ++field;
    if (field == 2) {
      sides.width = parse_table_field(line.substr(start, i - start));
    } else if (field == 3) {
      sides.height = parse_table_field(line.substr(start, i - start));
      return sides;
    }
  }
  return std::nullopt;
}

std::optional<AspectRatio> reduce_aspect_within_limit(int64_t width, int64_t height,
                                                      int64_t limit) {
  if (width <= 0 || height <= 0 || limit <= 0) {
    return std::nullopt;
  }
  // Euclid's algorithm, building the convergents p/q of width/height from its quotients. Their
  // terms never decrease and the last one is the ratio in lowest terms, so a term over the limit
  // settles the answer; they grow at least like Fibonacci numbers, so that comes quickly.
  const auto bound = static_cast<uint64_t>(limit);
  auto a = static_cast<uint64_t>(width);
  auto b = static_cast<uint64_t>(height);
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

std::optional<AspectRatio> select_table_line(std::string_view line, int64_t limit) {
  const std::optional<RectangleSides> sides = scan_table_line(line);
  if (!sides || sides->width.overflowed || sides->height.overflowed) {
    return std::nullopt;
  }
  return reduce_aspect_within_limit(sides->width.value, sides->height.value, limit);
}

TableReader::TableReader(int table_fd, size_t size)
    : fd(table_fd),
      block_size(size == 0 ? 1 : size),
      buffer(static_cast<char*>(std::malloc(block_size))),
      capacity(buffer ? block_size : 0) {}

TableReader::~TableReader() {
  std::free(buffer);
}

bool take_buffered_line(TableReader& reader, std::string_view* line, bool* line_feed_follows) {
  if (reader.begin == reader.end) {
    return false;
  }
  const char* start = reader.buffer + reader.begin;
  const size_t unread = reader.end - reader.begin;
  // A line longer than a block is searched once, not again after every refill.
  const size_t from = std::max(reader.begin, reader.searched_to);
  if (const void* found = std::memchr(reader.buffer + from, '\n', reader.end - from)) {
    const auto length = static_cast<size_t>(static_cast<const char*>(found) - start);
    *line = std::string_view(start, length);
    *line_feed_follows = true;
    reader.begin += length + 1;
    return true;
  }
  if (!reader.at_end_of_file) {
    reader.searched_to = reader.end;
    return false;
  }
  *line = std::string_view(start, unread);
  *line_feed_follows = false;
  reader.begin = reader.end;
  return true;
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
    char* grown = static_cast<char*>(std::realloc(reader.buffer, wanted));
    if (grown == nullptr) {
      errno = ENOMEM;
      return RefillResult::kError;
    }
    reader.buffer = grown;
    reader.capacity = wanted;
  }
  const ssize_t got = ::read(reader.fd, reader.buffer + reader.end, reader.capacity - reader.end);
  if (got < 0) {
    return errno == EINTR ? RefillResult::kInterrupted : RefillResult::kError;
  }
  if (got == 0) {
    reader.at_end_of_file = true;
    return reader.begin == reader.end ? RefillResult::kEndOfTable : RefillResult::kMore;
  }
  reader.end += static_cast<size_t>(got);
  reader.bytes_read += static_cast<uint64_t>(got);
  return RefillResult::kMore;
}

ReadResult read_table_line(TableReader& reader, std::string_view* line) {
  bool line_feed_follows = false;
  for (;;) {
    if (take_buffered_line(reader, line, &line_feed_follows)) {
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
