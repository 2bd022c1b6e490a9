// Lines as the table reader hands them to the scans, for tests and fuzzers that start from a
// string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "table/aspect_ratio.h"
#include "table/line_fields.h"

/// The line, up to any line feed in it, then a line feed and the padding the field scan reads.
inline std::string padded_line(std::string_view line) {
  std::string padded(line.substr(0, line.find('\n')));
  padded.append(1, '\n').append(kScanPadding, '\0');
  return padded;
}

/// The width and height of a line as the filter scans it.
inline std::optional<RectangleSides> scan_line(std::string_view line) {
  return scan_line_fields(padded_line(line).data());
}

/// The ratio of a line when the filter selects it under the test.
inline std::optional<AspectRatio> select_line(const AspectTest& test, std::string_view line) {
  return select_sides(test, scan_line(line));
}
