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

uint64_t greatest_common_divisor(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

AspectRatio reduce_aspect(int64_t width, int64_t height) {
  const auto g = static_cast<int64_t>(
      greatest_common_divisor(static_cast<uint64_t>(width), static_cast<uint64_t>(height)));
  return AspectRatio{width / g, height / g};
}

bool aspect_within_limit(AspectRatio ratio, int64_t limit) {
  return ratio.p <= limit && ratio.q <= limit;
}

std::optional<AspectRatio> select_table_line(std::string_view line, int64_t limit) {
  const std::optional<RectangleSides> sides = scan_table_line(line);
  if (!sides || sides->width.overflowed || sides->height.overflowed || sides->width.value <= 0 ||
      sides->height.value <= 0) {
    return std::nullopt;
  }
  const AspectRatio ratio = reduce_aspect(sides->width.value, sides->height.value);
  if (!aspect_within_limit(ratio, limit)) {
    return std::nullopt;
  }
  return ratio;
}

TableReader::TableReader(int table_fd, size_t size)
    : fd(table_fd),
      block_size(size == 0 ? 1 : size),
      buffer(static_cast<char*>(std::malloc(block_size))),
      capacity(buffer ? block_size : 0) {}

TableReader::~TableReader() {
  std::free(buffer);
}

ReadResult read_table_line(TableReader& reader, std::string_view* line) {
  size_t searched = reader.begin;
  for (;;) {
    if (reader.end > searched) {
      const char* data = reader.buffer;
      if (const void* found = std::memchr(data + searched, '\n', reader.end - searched)) {
        const auto newline = static_cast<size_t>(static_cast<const char*>(found) - data);
        *line = std::string_view(data + reader.begin, newline - reader.begin);
        reader.begin = newline + 1;
        return ReadResult::kLine;
      }
    }
    searched = reader.end;
    if (reader.at_end_of_file) {
      if (reader.begin == reader.end) {
        return ReadResult::kEndOfTable;
      }
      *line = std::string_view(reader.buffer + reader.begin, reader.end - reader.begin);
      reader.begin = reader.end;
      return ReadResult::kLine;
    }
    // Keep the partial line at the front and make room for a block after it. The buffer grows
    // only for a line longer than a block, by half each time: realloc moves large blocks by
    // remapping, so the peak stays near one and a half times the longest line.
    const size_t kept = reader.end - reader.begin;
    if (reader.begin > 0) {
      std::memmove(reader.buffer, reader.buffer + reader.begin, kept);
      searched = kept;
      reader.begin = 0;
      reader.end = kept;
    }
    if (reader.capacity - reader.end < std::max<size_t>(reader.block_size / 2, 1)) {
      const size_t wanted =
          std::max(reader.capacity + reader.capacity / 2, reader.end + reader.block_size);
      char* grown = static_cast<char*>(std::realloc(reader.buffer, wanted));
      if (grown == nullptr) {
        errno = ENOMEM;
        return ReadResult::kError;
      }
      reader.buffer = grown;
      reader.capacity = wanted;
    }
    ssize_t got = 0;
    do {
      got = ::read(reader.fd, reader.buffer + reader.end, reader.capacity - reader.end);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      return ReadResult::kError;
    }
    if (got == 0) {
      reader.at_end_of_file = true;
    }
    reader.end += static_cast<size_t>(got);
  }
}
