#include "select/selection.h"

#include <cassert>
#include <optional>
#include <string_view>

#include "table/line_fields.h"

namespace {

// Keeps a selected line. Apart from the scan of every line, and called for the few selected:
// its copies take addresses of locals, which would give the scan a stack guard in a hardened
// build.
[[gnu::noinline]] void keep(AspectRatio ratio, const char* line, size_t size, LinePlace place,
                            PartSelection* selection) {
  selection->lines.push_back(RatioLine{ratio, size});
  selection->places.push_back(place);
  selection->held_in_chunk = selection->held_in_chunk || size > kMostCopiedLine;
  if (!selection->held_in_chunk) {
    selection->copied.append(line, size);
  }
}

}  // namespace

void select_part(const AspectTest& test, const TableChunk& chunk, size_t part,
                 PartSelection* selection, bool copy) {
  assert((chunk.size == 0 || chunk.data[chunk.size - 1] == '\n') &&
         "a chunk ends with a line feed");
  selection->copied.clear();
  selection->lines.clear();
  selection->places.clear();
  selection->held_in_chunk = !copy;
  selection->lines_read = 0;
  // A part's lines are those that start in its share of the bytes: each line is in one part.
  const size_t begin = line_start_from(chunk, chunk.size * part / kPartsPerChunk);
  const size_t end = line_start_from(chunk, chunk.size * (part + 1) / kPartsPerChunk);
  // A chunk is far smaller than 4 GiB: offsets and line numbers in it fit 32 bits.
  uint32_t lines_read = 0;
  for_each_line(chunk.data + begin, chunk.data + end, [&](std::string_view line) {
    if (const std::optional<AspectRatio> ratio =
            select_sides(test, scan_line_fields(line.data()))) {
      // The line feed follows the line in the chunk, and is kept with it.
      keep(*ratio, line.data(), line.size() + 1,
           LinePlace{static_cast<uint32_t>(line.data() - chunk.data), lines_read}, selection);
    }
    ++lines_read;
  });
  selection->lines_read = lines_read;
}
