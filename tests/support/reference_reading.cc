/*
 * Reads a table the plain way. Each line, cut at a line feed, is split at C white space into its
 * first three fields. The second and third fields are read as signed numbers that saturate past 64
 * bits. A line whose two sides are positive and did not saturate is reduced by their greatest
 * common divisor, and it is kept when both terms are within the limit. reference_aspect_files
 * gathers the kept lines into one text per ratio, keyed by a file name built from the two terms.
 */
#include "reference_reading.h"

#include <numeric>
#include <vector>

namespace {

bool plain_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The line's first `most` fields, split at white space.
std::vector<std::string_view> plain_fields(std::string_view line, size_t most) {
  std::vector<std::string_view> fields;
  fields.reserve(most);
  size_t start = 0;
  // This stops early when the line runs out, so fewer than most fields can come back; the caller
  // checks the count.
  while (fields.size() < most) {
    while (start < line.size() && plain_space(line[start])) {
      ++start;
    }
    size_t end = start;
    while (end < line.size() && !plain_space(line[end])) {
      ++end;
    }
    if (end == start) {
      break;
    }
    fields.push_back(line.substr(start, end - start));
    start = end;
  }
  return fields;
}

}  // namespace

TableNumber reference_parse_number(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && plain_space(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string digits;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    digits += text[i++];
  }
  // Leading zeros are dropped so that a length comparison against the limit is exact: "007"
  // becomes "7" and passes.
  digits.erase(0, digits.find_first_not_of('0'));  // all zeros leave it empty
  const std::string_view most = negative ? "9223372036854775808" : "9223372036854775807";
  // Digit strings of equal length compare as strings in the same order as numbers. So
  // "-9223372036854775808" does not saturate, while "-9223372036854775809" does.
  if (digits.size() > most.size() || (digits.size() == most.size() && digits > most)) {
    return TableNumber{negative ? INT64_MIN : INT64_MAX, true};
  }
  uint64_t magnitude = 0;
  for (const char digit : digits) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(digit - '0');
  }
  return TableNumber{
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude), false};
}

std::optional<AspectRatio> reference_select_line(std::string_view line, int64_t limit) {
  const std::vector<std::string_view> fields = plain_fields(line, 3);
  if (fields.size() < 3) {
    return std::nullopt;
  }
  const TableNumber width = reference_parse_number(fields[1]);
  const TableNumber height = reference_parse_number(fields[2]);
  if (width.overflowed || height.overflowed || width.value <= 0 || height.value <= 0) {
    return std::nullopt;
  }
  // For the fields "x 1920 1080" the divisor is 120 and the ratio is 16:9. The first field is
  // never read.
  const int64_t g = std::gcd(width.value, height.value);
  const AspectRatio ratio{width.value / g, height.value / g};
  if (ratio.p > limit || ratio.q > limit) {
    return std::nullopt;
  }
  return ratio;
}

std::map<std::string, std::string> reference_aspect_files(std::string_view table, int64_t limit) {
  std::map<std::string, std::string> files;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) {
      end = table.size();
    }
    const std::string_view line = table.substr(start, end - start);
    if (const std::optional<AspectRatio> ratio = reference_select_line(line, limit)) {
      std::string& file =
          files[std::to_string(ratio->p) + "_" + std::to_string(ratio->q) + "-psr.txt"];
      file += line;
      // A last line without a line feed is still read, and it gets one in its file.
      file += '\n';
    }
    start = end + 1;
  }
  return files;
}
