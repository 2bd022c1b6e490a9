/*
 * Builds compressed test tables whose units decode apart, by running the formats' installed
 * command-line tools through run_tool; when a tool is missing or fails to give what is needed,
 * that format's table is left out rather than failing. units_of compresses each text on its own
 * and concatenates the results, recording where each unit begins; bgzf_member turns one gzip
 * member into a bgzip one. xz_blocks_of has xz cut one stream at the text boundaries and reads the
 * block offsets back through xz_blocks. cutter_for gives the cutter a test checks those offsets
 * against.
 */
#include "unit_tables.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "test_support.h"

std::optional<std::string> bgzf_member(const std::string& text) {
  const std::optional<std::string> gzip = run_tool({"gzip", "-n", "-c"}, text);
  if (!gzip) {
    return std::nullopt;
  }
  const std::string body = gzip->substr(10);  // no name nor comment: a 10-byte header
  // The new member is the 10-byte header, a 2-byte extra-field length, the 6-byte 'BC' subfield
  // and the body, which is gzip's compressed data with its trailer.
  const size_t member_size = 10 + 2 + 6 + body.size();
  std::string member = std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff", 10);
  member += std::string("\x06\0BC\x02\0", 6);
  // The member size minus one goes into the subfield's last two bytes, low byte first: a 100-byte
  // body gives 118, stored as 117 and 0. Only two bytes are written, so the member must stay under
  // 64 KiB.
  member += static_cast<char>((member_size - 1) & 0xff);
  member += static_cast<char>((member_size - 1) >> 8);
  return member + body;
}

namespace {

// The texts, one unit each, made by `command`, or by bgzf_member when it is empty; nothing when
// the tool is missing.
std::optional<UnitTable> units_of(Compression compression, const std::string& name,
                                  const std::vector<std::string>& command,
                                  const std::vector<std::string>& texts) {
  UnitTable table{compression, name, "", texts, {}};
  for (const std::string& text : texts) {
    const std::optional<std::string> unit =
        command.empty() ? bgzf_member(text) : run_tool(command, text);
    if (!unit) {
      return std::nullopt;
    }
    // The offset is taken before the append, so the first unit starts at 0 and each later one at
    // the sum of the sizes before it.
    table.starts.push_back(table.bytes.size());
    table.bytes += *unit;
  }
  return table;
}

// The texts in one xz stream, a block each, as xz cuts it where it is told; nothing when xz is
// missing.
std::optional<UnitTable> xz_blocks_of(const std::vector<std::string>& texts) {
  std::string sizes;
  for (const std::string& text : texts) {
    // Sizes joined by commas: texts of 5 and 7 bytes give "5,7", so xz ends one block after each
    // text.
    sizes += sizes.empty() ? "" : ",";
    sizes += std::to_string(text.size());
  }
  const std::optional<std::string> bytes =
      run_tool({"xz", "-0", "-T1", "-c", "--block-list=" + sizes}, joined(texts));
  if (!bytes) {
    return std::nullopt;
  }
  const std::optional<std::vector<XzBlock>> blocks = xz_blocks(*bytes);
  // A block count other than the text count would pair blocks with the wrong texts, so the table
  // is dropped.
  if (!blocks || blocks->size() != texts.size()) {
    return std::nullopt;
  }
  UnitTable table{Compression::kXz, "xz blocks", *bytes, texts, {}};
  for (const XzBlock& block : *blocks) {
    table.starts.push_back(block.start);
  }
  return table;
}

}  // namespace

std::optional<std::vector<XzBlock>> xz_blocks(const std::string& bytes) {
  TempDir dir;
  write_file(dir.path("t.xz"), bytes);
  const std::optional<std::string> listed =
      run_tool({"xz", "--robot", "--list", "-vv", dir.path("t.xz")}, "");
  if (!listed) {
    return std::nullopt;
  }
  std::vector<XzBlock> blocks;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    // block, stream, block of the stream, of the file, input offset, text offset, input size,
    // text size, ...
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) {
      fields.push_back(field);
    }
    if (fields.size() > 7 && fields[0] == "block") {
      // A block's text ends at its text offset plus its text size: offset 0 and size 100 give 100.
      blocks.push_back({std::stoull(fields[4]), std::stoull(fields[5]) + std::stoull(fields[7])});
    }
  }
  return blocks;
}

std::unique_ptr<UnitCutter> cutter_for(Compression compression, const std::string& bytes) {
  if (compression != Compression::kXz) {
    return make_unit_cutter(compression);
  }
  return make_xz_block_cutter(
      bytes.size(), [&bytes](uint64_t at, unsigned char* to, size_t size) -> int64_t {
        return at < bytes.size() ? static_cast<int64_t>(bytes.copy(reinterpret_cast<char*>(to),
                                                                   size, static_cast<size_t>(at)))
                                 : 0;
      });
}

std::vector<UnitTable> unit_tables_of(const std::vector<std::string>& texts,
                                      const std::vector<std::string>& bgzf_texts) {
  std::vector<UnitTable> tables;
  for (std::optional<UnitTable> table :
       {units_of(Compression::kZstd, "zstd frames", {"zstd", "-q", "-c"}, texts),
        units_of(Compression::kLz4, "lz4 frames", {"lz4", "-q", "-c"}, texts),
        units_of(Compression::kGzip, "bgzip members", {}, bgzf_texts), xz_blocks_of(texts)}) {
    if (table) {
      tables.push_back(std::move(*table));
    }
  }
  const std::string all = joined(texts);
  if (const std::optional<std::string> bytes = run_tool({"bzip2", "-1", "-c"}, all)) {
    // bzip2's block bounds are not known here, so the whole text is one entry and starts stays
    // empty.
    tables.push_back(UnitTable{Compression::kBzip2, "bzip2 blocks", *bytes, {all}, {}});
  }
  return tables;
}

std::vector<UnitTable> unit_tables(int units, int lines_each) {
  std::vector<std::string> texts;
  std::vector<std::string> bgzf_texts;
  for (int unit = 0; unit < units; ++unit) {
    texts.push_back(table_text(lines_each, unit + 2));
    // bgzip texts are capped at 2000 lines so each member's compressed size fits in the two-byte
    // field.
    bgzf_texts.push_back(table_text(std::min(lines_each, 2000), unit + 2));
  }
  return unit_tables_of(texts, bgzf_texts);
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const std::string& text : texts) {
    all += text;
  }
  return all;
}
