#include "selection.h"

#include <cassert>
#include <optional>
#include <string_view>

#include "line_fields.h"

namespace {

// Keeps a selected line. Apart from the scan of every line, and called for the few selected:
// its copies take addresses of locals, which would give the scan a stack guard in a hardened
// build.
[[gnu::noinline]] void keep(AspectRatio ratio, const char* line, size_t size, size_t offset,
                            PartSelection* selection) {
  selection->lines.push_back(RatioLine{ratio, size});
  selection->offsets.push_back(offset);
  selection->held_in_block = selection->held_in_block || size > kMostCopiedLine;
  if (!selection->held_in_block) {
    selection->copied.append(line, size);
  }
}

}  // namespace

void select_part(const AspectTest& test, const TableBlock& block, size_t part,
                 PartSelection* selection) {
  assert((block.size == 0 || block.data[block.size - 1] == '\n') &&
         "a block ends with a line feed");
  selection->copied.clear();
  selection->lines.clear();
  selection->offsets.clear();
  selection->held_in_block = false;
  selection->lines_read = 0;
  // A part's lines are those that start in its share of the bytes: each line is in one part.
  const size_t begin = line_start_from(block, block.size * part / kPartsPerBlock);
  const size_t end = line_start_from(block, block.size * (part + 1) / kPartsPerBlock);
  uint64_t lines_read = 0;
  for_each_line(block.data + begin, block.data + end, [&](std::string_view line) {
    ++lines_read;
    if (const std::optional<AspectRatio> ratio =
            select_sides(test, scan_line_fields(line.data()))) {
      // The line feed follows the line in the block, and is kept with it.
      keep(*ratio, line.data(), line.size() + 1, static_cast<size_t>(line.data() - block.data),
           selection);
    }
  });
  selection->lines_read = lines_read;
}
