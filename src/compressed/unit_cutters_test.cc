// The cutters at every unit boundary: whatever pieces a table's bytes come in, the units cut are
// those cut from the whole, and a table cut short is told as such.

#include "compressed/unit_cutters.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "unit_tables.h"

namespace {

// A table of one format's units, and where its units begin, in bits.
struct CutTable {
  Compression compression = Compression::kNone;
  std::string name;
  std::string bytes;
  std::vector<uint64_t> boundaries;  // bits from the start where a unit, or what ends one, begins
  size_t units = 0;                  // units cut from the whole
};

// Where bzip2's block and stream-end magic numbers stand, bit by bit; a magic number within a
// block's bits by chance is too rare to meet in these tables.
std::vector<uint64_t> bzip2_magic_bits(const std::string& bytes) {
  std::vector<uint64_t> found;
  uint64_t window = 0;
  for (uint64_t bit = 0; bit < uint64_t{bytes.size()} * 8; ++bit) {
    const auto byte = static_cast<unsigned char>(bytes[bit / 8]);
    window = (window << 1 | ((byte >> (7 - bit % 8)) & 1u)) & ((uint64_t{1} << 48) - 1);
    if (bit >= 47 && (window == 0x314159265359 || window == 0x177245385090)) {
      found.push_back(bit - 47);
    }
  }
  return found;
}

// Tables in each format that cuts units, from their own tools, where installed: units of
// several sizes, skippable frames between zstd's and lz4's, and bzip2's blocks in two streams.
std::vector<CutTable> unit_tables() {
  std::vector<CutTable> tables;
  const std::string skippable = std::string("\x5a\x2a\x4d\x18\x03\0\0\0abc", 11);
  const auto add_frames = [&](Compression compression, const std::string& name,
                              const std::vector<std::string>& command) {
    CutTable table{compression, name, "", {}, 0};
    for (const int lines : {1, 700, 40, 1500}) {
      const std::optional<std::string> frame = run_tool(command, table_text(lines, lines));
      if (!frame) {
        return;
      }
      table.boundaries.push_back(uint64_t{table.bytes.size()} * 8);
      table.bytes += *frame;
      ++table.units;
      if (lines == 40) {
        table.boundaries.push_back(uint64_t{table.bytes.size()} * 8);
        table.bytes += skippable;
      }
    }
    tables.push_back(table);
  };
  add_frames(Compression::kZstd, "zstd frames", {"zstd", "-q", "-c"});
  add_frames(Compression::kLz4, "lz4 frames", {"lz4", "-q", "-c"});
  CutTable bgzf{Compression::kGzip, "bgzip members", "", {}, 0};
  for (const int lines : {1, 700, 40, 1500}) {
    const std::optional<std::string> member = bgzf_member(table_text(lines, lines));
    if (!member) {
      break;
    }
    bgzf.boundaries.push_back(uint64_t{bgzf.bytes.size()} * 8);
    bgzf.bytes += *member;
    ++bgzf.units;
  }
  if (bgzf.units == 4) {
    tables.push_back(bgzf);
  }
  // bzip2 -1 puts each 100 kB of text in a block: three blocks, then a stream of one. Each block
  // is a unit, and each stream's end another.
  const std::optional<std::string> first = run_tool({"bzip2", "-1", "-c"}, table_text(9000, 3));
  const std::optional<std::string> second = run_tool({"bzip2", "-1", "-c"}, table_text(90, 4));
  if (first && second) {
    CutTable bzip2{Compression::kBzip2, "bzip2 blocks and streams", *first + *second, {}, 0};
    bzip2.boundaries = bzip2_magic_bits(bzip2.bytes);
    bzip2.boundaries.push_back(uint64_t{first->size()} * 8);
    std::sort(bzip2.boundaries.begin(), bzip2.boundaries.end());
    bzip2.units = bzip2.boundaries.size() - 1;  // the second stream's start cuts no unit
    tables.push_back(bzip2);
  }
  // xz's blocks in one stream, cut where it was told, then padding and a stream of one block.
  std::string sizes;
  std::string texts;
  for (const int lines : {1, 700, 40, 1500}) {
    const std::string text = table_text(lines, lines);
    sizes += sizes.empty() ? "" : ",";
    sizes += std::to_string(text.size());
    texts += text;
  }
  const std::optional<std::string> blocks =
      run_tool({"xz", "-0", "-T1", "-c", "--block-list=" + sizes}, texts);
  const std::optional<std::string> stream = run_tool({"xz", "-0", "-c"}, table_text(90, 4));
  if (blocks && stream) {
    CutTable xz{Compression::kXz,
                "xz blocks and streams",
                *blocks + std::string(4, '\0') + *stream,
                {0, uint64_t{blocks->size() + 4} * 8},
                0};
    for (const XzBlock& block : xz_blocks(xz.bytes).value_or(std::vector<XzBlock>())) {
      xz.boundaries.push_back(uint64_t{block.start} * 8);
      ++xz.units;
    }
    std::sort(xz.boundaries.begin(), xz.boundaries.end());
    tables.push_back(xz);
  }
  return tables;
}

// What a cutter made of a table's bytes.
struct Cutting {
  std::vector<CutUnit> units;
  UnitCutter::Cut last = UnitCutter::Cut::kMore;  // kEnd, kStop, or kUnit for a failed unit
  std::string rest;                               // after kStop
};

// Cuts the bytes given in pieces that end at `splits` and at the end, in the order a decoder
// asks: each piece taken, then units cut until more bytes are needed.
// An xz table's cutter is planned from `planned`, the file it was opened as.
Cutting cut(Compression compression, const std::string& bytes, std::vector<size_t> splits,
            const std::string& planned) {
  const std::unique_ptr<UnitCutter> cutter = cutter_for(compression, planned);
  splits.push_back(bytes.size());
  Cutting cutting;
  size_t at = 0;
  for (size_t piece = 0; piece < splits.size(); ++piece) {
    const size_t end = std::clamp(splits[piece], at, bytes.size());
    cutter->take(reinterpret_cast<const unsigned char*>(bytes.data()) + at, end - at);
    at = end;
    const bool ended = piece + 1 == splits.size();
    for (;;) {
      CutUnit unit;
      cutting.last = cutter->next(ended, &unit);
      if (cutting.last == UnitCutter::Cut::kUnit) {
        cutting.units.push_back(std::move(unit));
        if (cutting.units.back().error.failed()) {
          return cutting;  // nothing is cut past a failed unit
        }
        continue;
      }
      if (cutting.last == UnitCutter::Cut::kStop) {
        cutting.rest = cutter->rest();
        return cutting;
      }
      if (cutting.last == UnitCutter::Cut::kEnd) {
        return cutting;
      }
      EXPECT_FALSE(ended) << "more bytes asked for after the last";
      break;
    }
  }
  return cutting;
}

bool same_unit(const CutUnit& a, const CutUnit& b) {
  return a.input == b.input && a.text_expected == b.text_expected && a.check == b.check &&
         a.stream_end == b.stream_end && a.bit_count == b.bit_count &&
         a.error.kind == b.error.kind && a.error.detail == b.error.detail;
}

// Checks that the units of `cutting` are those of `whole`, or its first ones when `prefix`.
void expect_units(const Cutting& cutting, const Cutting& whole, bool prefix,
                  const std::string& what) {
  if (prefix) {
    ASSERT_LE(cutting.units.size(), whole.units.size()) << what;
  } else {
    ASSERT_EQ(cutting.units.size(), whole.units.size()) << what;
  }
  for (size_t unit = 0; unit < cutting.units.size(); ++unit) {
    EXPECT_TRUE(same_unit(cutting.units[unit], whole.units[unit])) << what << ", unit " << unit;
  }
}

// Byte offsets around each unit boundary, inside the table.
std::vector<size_t> around_boundaries(const CutTable& table, size_t reach) {
  std::vector<size_t> offsets;
  for (const uint64_t bit : table.boundaries) {
    const size_t byte = static_cast<size_t>(bit / 8);
    for (size_t at = byte > reach ? byte - reach : 0; at <= byte + reach; ++at) {
      if (at > 0 && at < table.bytes.size()) {
        offsets.push_back(at);
      }
    }
  }
  return offsets;
}

TEST(UnitCutter, CutsTheSameUnitsWhateverPiecesTheBytesComeIn) {
  const std::vector<CutTable> tables = unit_tables();
  ASSERT_EQ(tables.size(), 5u) << "a compressor is missing";
  for (const CutTable& table : tables) {
    const Cutting whole = cut(table.compression, table.bytes, {}, table.bytes);
    EXPECT_EQ(whole.last, UnitCutter::Cut::kEnd) << table.name;
    ASSERT_EQ(whole.units.size(), table.units) << table.name;
    for (const CutUnit& unit : whole.units) {
      EXPECT_FALSE(unit.error.failed()) << table.name << ": " << unit.error.detail;
    }
    // Split in two at every byte around each boundary.
    for (const size_t at : around_boundaries(table, 8)) {
      expect_units(cut(table.compression, table.bytes, {at}, table.bytes), whole, false,
                   table.name + ", split at " + std::to_string(at));
    }
    // And in many pieces, at split points of a few kinds.
    const size_t size = table.bytes.size();
    const std::vector<std::pair<std::string, size_t>> steps = {
        {"pieces of 61 bytes", 61}, {"pieces of 4093 bytes", 4093}, {"pieces of 64 KiB", 65536}};
    for (const auto& [what, step] : steps) {
      std::vector<size_t> splits;
      for (size_t at = step; at < size; at += step) {
        splits.push_back(at);
      }
      expect_units(cut(table.compression, table.bytes, splits, table.bytes), whole, false,
                   table.name + ", " + what);
    }
    std::vector<size_t> at_boundaries;
    for (const uint64_t bit : table.boundaries) {
      at_boundaries.push_back(static_cast<size_t>(bit / 8));
    }
    expect_units(cut(table.compression, table.bytes, at_boundaries, table.bytes), whole, false,
                 table.name + ", pieces from boundary to boundary");
  }
}

TEST(UnitCutter, TellsATableCutShort) {
  for (const CutTable& table : unit_tables()) {
    const Cutting whole = cut(table.compression, table.bytes, {}, table.bytes);
    std::vector<size_t> ends = around_boundaries(table, 8);
    ends.push_back(table.bytes.size() / 2);
    for (const size_t end : ends) {
      const std::string what = table.name + ", cut to " + std::to_string(end) + " bytes";
      const std::string bytes = table.bytes.substr(0, end);
      const Cutting cutting = cut(table.compression, bytes, {end / 2}, table.bytes);
      // The units before the cut are cut as from the whole table; the one it cuts is not.
      const bool failed = !cutting.units.empty() && cutting.units.back().error.failed();
      Cutting before = cutting;
      if (failed) {
        before.units.pop_back();
      }
      expect_units(before, whole, true, what);
      size_t whole_units_end = 0;  // bytes of the whole units cut, skippable frames passed over
      if (table.compression != Compression::kBzip2) {
        for (const CutUnit& unit : before.units) {
          whole_units_end = table.bytes.find(unit.input, whole_units_end) + unit.input.size();
        }
      }
      switch (cutting.last) {
        case UnitCutter::Cut::kEnd:
          // Only where a unit, or a bzip2 stream, ends.
          EXPECT_TRUE(std::find(table.boundaries.begin(), table.boundaries.end(),
                                uint64_t{end} * 8) != table.boundaries.end())
              << what;
          break;
        case UnitCutter::Cut::kStop:
          // The rest goes to the format's decoder, which tells the cut: for frames, all after the
          // last whole unit.
          if (table.compression != Compression::kBzip2) {
            EXPECT_TRUE(cutting.rest.size() <= end - whole_units_end &&
                        table.bytes.compare(end - cutting.rest.size(), cutting.rest.size(),
                                            cutting.rest) == 0)
                << what;
          } else {
            EXPECT_LT(cutting.rest.size(), 10u) << what << ": only a stream's header is cut";
          }
          break;
        case UnitCutter::Cut::kUnit:
          EXPECT_TRUE(failed) << what;
          EXPECT_TRUE(cutting.units.back().error.is_cut_short())
              << what << ": " << cutting.units.back().error.detail;
          break;
        case UnitCutter::Cut::kMore:
          ADD_FAILURE() << what << ": more bytes asked for after the last";
          break;
      }
    }
  }
}

}  // namespace

TEST(XzBlockCutter, PlansOnlyAFileOfXzStreamsWhoseBlocksFitAUnit) {
  const std::string text = table_text(3000, 5);
  const std::optional<std::string> blocks =
      run_tool({"xz", "-0", "-T1", "-c", "--block-size=10000"}, text);
  // One block of more text than a unit's room.
  const std::optional<std::string> large =
      run_tool({"xz", "-0", "-T1", "-c"}, std::string(kUnitRoom + 1, '7'));
  // Blocks whose headers tell their sizes, as xz writes them with threads.
  const std::optional<std::string> threaded =
      run_tool({"xz", "-0", "-T2", "-c", "--block-size=10000"}, text);
  const std::optional<std::string> gzip = run_tool({"gzip", "-c"}, text);
  ASSERT_TRUE(blocks && large && threaded && gzip) << "xz or gzip is missing";
  std::string bad_index = *blocks;
  bad_index[bad_index.size() - 14] = static_cast<char>(bad_index[bad_index.size() - 14] ^ 0x10);
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"a block too large", *large},
      {"every block's sizes in its header", *threaded},
      {"garbage after the stream", *blocks + "garbage!"},
      {"padding not in fours", *blocks + std::string(3, '\0')},
      {"cut short", blocks->substr(0, blocks->size() - 1)},
      {"a damaged index", bad_index},
      {"gzip", *gzip},
      {"empty", ""},
  };
  for (const auto& [what, bytes] : refused) {
    EXPECT_EQ(cutter_for(Compression::kXz, bytes), nullptr) << what;
  }
  EXPECT_NE(cutter_for(Compression::kXz, *blocks + std::string(8, '\0') + *blocks), nullptr);
}

TEST(XzBlockCutter, TellsAFileChangedSinceItsPlanAsDamagedAndBytesAddedAsTheRest) {
  const std::optional<std::string> blocks =
      run_tool({"xz", "-0", "-T1", "-c", "--block-size=10000"}, table_text(3000, 5));
  ASSERT_TRUE(blocks) << "xz is missing";
  const std::optional<std::vector<XzBlock>> listed = xz_blocks(*blocks);
  ASSERT_TRUE(listed && listed->size() > 2);
  const Cutting whole = cut(Compression::kXz, *blocks, {}, *blocks);
  ASSERT_EQ(whole.units.size(), listed->size());
  EXPECT_EQ(whole.last, UnitCutter::Cut::kEnd);

  // A byte of the stream's header, of its index, or of its footer, changed after the plan: the
  // blocks before it are cut as planned, then a unit that fails.
  for (const size_t at : {size_t{7}, blocks->size() - 20, blocks->size() - 5}) {
    std::string changed = *blocks;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    const Cutting cutting = cut(Compression::kXz, changed, {at / 2}, *blocks);
    ASSERT_FALSE(cutting.units.empty()) << at;
    EXPECT_EQ(cutting.units.back().error.detail, "compressed data is corrupt") << at;
    expect_units(Cutting{{cutting.units.begin(), cutting.units.end() - 1}, {}, {}}, whole, true,
                 "changed at " + std::to_string(at));
    EXPECT_EQ(cutting.units.size(), at < 12 ? 1 : whole.units.size() + 1) << at;
  }

  // Bytes the file gained after the plan go to a decoder of the format: those held, then those
  // that come after them.
  const Cutting grown = cut(Compression::kXz, *blocks + *blocks, {blocks->size() + 3}, *blocks);
  expect_units(grown, whole, false, "grown");
  EXPECT_EQ(grown.last, UnitCutter::Cut::kStop);
  EXPECT_TRUE(grown.rest == blocks->substr(0, 3));
}
