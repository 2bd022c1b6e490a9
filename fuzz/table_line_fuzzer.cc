// Fuzzes the scan of a table line and the aspect test against the reference reading of the line.
// Input: one byte choosing the limit, then the line (up to a line feed, if any).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "padded_line.h"
#include "reference_reading.h"
#include "table/aspect_ratio.h"
#include "table/line_fields.h"

namespace {

int64_t limit_from(uint8_t choice, std::string_view rest) {
  constexpr int64_t kLimits[] = {0, 1, 2, 13, 16, 17, 1000, INT64_MAX, -1};
  constexpr size_t kCount = sizeof kLimits / sizeof kLimits[0];
  if (choice % 16 < kCount) {
    return kLimits[choice % 16];
  }
  uint64_t bits = 0;  // any limit at all, from the line's first bytes
  std::memcpy(&bits, rest.data(), std::min(rest.size(), sizeof bits));
  return static_cast<int64_t>(bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  std::string_view line(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int64_t limit = limit_from(data[0], line);
  line = line.substr(0, line.find('\n'));

  const TableNumber number = parse_table_field(line);
  const TableNumber reference_number = reference_parse_number(line);
  FUZZ_CHECK(number.value == reference_number.value &&
             number.overflowed == reference_number.overflowed);

  FUZZ_CHECK(select_line(make_aspect_test(limit), line) == reference_select_line(line, limit));
  return 0;
}
