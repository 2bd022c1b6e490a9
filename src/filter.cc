#include "filter.h"

#include "line_fields.h"

ReadStatus filter_table(TableReader& reader, const AspectTest& test, AspectFiles& files,
                        const FilterProgress& progress) {
  TableBlock block;
  uint64_t lines_selected = 0;
  for (;;) {
    const ReadStatus status = reader.fill(block);
    const char* at = block.data;
    std::string_view line;
    while (take_block_line(block, &at, &line)) {
      if (const std::optional<AspectRatio> ratio =
              select_sides(test, scan_line_fields(line.data()))) {
        files.queue(*ratio, line);
        ++lines_selected;
      }
    }
    if (progress) {
      progress(reader.bytes_read(), lines_selected);
    }
    if (status != ReadStatus::kMore) {
      return status;
    }
  }
}
