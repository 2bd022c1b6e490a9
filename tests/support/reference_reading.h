// The reference reading of a table, written to be obviously right rather than fast, and sharing
// no code with the program: the tests and the fuzzers compare the program against it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "table/aspect_ratio.h"
#include "table/line_fields.h"

/// A number as the program reads it: sign, then leading digits, saturated beyond 64 bits.
TableNumber reference_parse_number(std::string_view text);

/// The ratio of a line when it is selected under the limit.
std::optional<AspectRatio> reference_select_line(std::string_view line, int64_t limit);

/// The aspect files a run over the table should write, by name.
std::map<std::string, std::string> reference_aspect_files(std::string_view table, int64_t limit);
