// Fuzzes the scan of a table line and the aspect test against a plain reading of the line.
// Input: one byte choosing the limit, then the line (up to a line feed, if any).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "plain_reading.h"
#include "table_line.h"

#define check(condition) check_at((condition), #condition, __LINE__)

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

// Stops the run, saying which check failed, when the condition does not hold.
void check_at(bool condition, const char* what, int line) {
  if (!condition) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, line, what);
    std::abort();
  }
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
  const TableNumber plain_number = plain_parse_number(line);
  check(number.value == plain_number.value && number.overflowed == plain_number.overflowed);

  check(select_table_line(line, limit) == plain_select_line(line, limit));
  return 0;
}
