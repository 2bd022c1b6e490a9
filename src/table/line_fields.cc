#include "table/line_fields.h"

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
  const uint64_t most_magnitude =
      negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t magnitude = 0;
  bool overflowed = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    if (overflowed || magnitude > (most_magnitude - digit) / 10) {
      overflowed = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (overflowed) {
    magnitude = most_magnitude;
  }
  TableNumber number;
  number.overflowed = overflowed;
  number.value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return number;
}

namespace {

bool is_digit(char c) {
  return static_cast<unsigned char>(c - '0') < 10;
}

// A separator other than the line feed, which ends the line instead.
bool is_blank(char c) {
  return c != '\n' && is_field_space(c);
}

const char* skip_blanks(const char* at) {
  while (is_blank(*at)) {
    ++at;
  }
  return at;
}

// Reads the number of the field at `at` and moves past the field. Plain digits, the usual case,
// are read here; anything else (a sign, no digits, digits enough to overflow) goes through
// parse_table_field.
TableNumber take_number(const char*& at) {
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
}

}  // namespace

std::optional<RectangleSides> scan_line_fields_bytewise(const char* p) {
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

size_t FieldScan::take(std::string_view bytes) {
  size_t at = 0;
  for (; at < bytes.size() && !known(); ++at) {
    const char c = bytes[at];
    if (is_field_space(c)) {
      in_field_ = false;
      continue;
    }
    if (!in_field_) {
      in_field_ = true;
      ++fields_;
      field_bytes_ = 0;
      in_number_ = fields_ >= 2;
      negative_ = false;
      magnitude_ = 0;
    }
    ++field_bytes_;
    if (in_number_) {
      take_number_byte(c, fields_ == 2 ? &sides_.width : &sides_.height);
    }
  }
  return at;
}

void FieldScan::take_number_byte(char c, TableNumber* number) {
  if (field_bytes_ == 1) {
    *number = TableNumber{};
    if (c == '+' || c == '-') {
      negative_ = c == '-';
      return;
    }
  }
  if (c < '0' || c > '9') {
    in_number_ = false;  // the rest of the field is not read
    return;
  }
  // As parse_table_field: the magnitude saturates at the 64-bit bound of its sign.
  const uint64_t most = negative_ ? uint64_t{1} << 63 : uint64_t{INT64_MAX};
  const auto digit = static_cast<uint64_t>(c - '0');
  if (number->overflowed || magnitude_ > (most - digit) / 10) {
    number->overflowed = true;
    magnitude_ = most;
  } else {
    magnitude_ = magnitude_ * 10 + digit;
  }
  number->value =
      negative_ ? static_cast<int64_t>(0 - magnitude_) : static_cast<int64_t>(magnitude_);
}

void FieldScan::end_line() {
  line_ended_ = true;
  in_field_ = false;
}

std::optional<RectangleSides> FieldScan::sides() const {
  if (fields_ < 3) {
    return std::nullopt;
  }
  return sides_;
}
