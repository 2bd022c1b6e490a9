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

namespace {

// A gzip member as bgzip writes it, its size in a 'BC' field of its header.
std::optional<std::string> bgzf_member(const std::string& text) {
  const std::optional<std::string> gzip = run_tool({"gzip", "-n", "-c"}, text);
  if (!gzip) {
    return std::nullopt;
  }
  const std::string body = gzip->substr(10);
  const size_t size_field = 10 + 8 + body.size() - 1;
  std::string member = std::string("\x1f\x8b\x08\x04\0\0\0\0\0\xff", 10);
  member += std::string("\x06\0BC\x02\0", 6);
  member += static_cast<char>(size_field & 0xff);
  member += static_cast<char>(size_field >> 8);
  return member + body;
}

// A table of one format's units, and where its units begin, in bits.
struct UnitTable {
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
std::vector<UnitTable> unit_tables() {
  std::vector<UnitTable> tables;
  const std::string skippable = std::string("\x5a\x2a\x4d\x18\x03\0\0\0abc", 11);
  const auto add_frames = [&](Compression compression, const std::string& name,
                              const std::vector<std::string>& command) {
    UnitTable table{compression, name, "", {}, 0};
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
  UnitTable bgzf{Compression::kGzip, "bgzip members", "", {}, 0};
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
    UnitTable bzip2{Compression::kBzip2, "bzip2 blocks and streams", *first + *second, {}, 0};
    bzip2.boundaries = bzip2_magic_bits(bzip2.bytes);
    bzip2.boundaries.push_back(uint64_t{first->size()} * 8);
    std::sort(bzip2.boundaries.begin(), bzip2.boundaries.end());
    bzip2.units = bzip2.boundaries.size() - 1;  // the second stream's start cuts no unit
    tables.push_back(bzip2);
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
Cutting cut(Compression compression, const std::string& bytes, std::vector<size_t> splits) {
  const std::unique_ptr<UnitCutter> cutter = make_unit_cutter(compression);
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
std::vector<size_t> around_boundaries(const UnitTable& table, size_t reach) {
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
  const std::vector<UnitTable> tables = unit_tables();
  ASSERT_EQ(tables.size(), 4u) << "a compressor is missing";
  for (const UnitTable& table : tables) {
    const Cutting whole = cut(table.compression, table.bytes, {});
    EXPECT_EQ(whole.last, UnitCutter::Cut::kEnd) << table.name;
    ASSERT_EQ(whole.units.size(), table.units) << table.name;
    for (const CutUnit& unit : whole.units) {
      EXPECT_FALSE(unit.error.failed()) << table.name << ": " << unit.error.detail;
    }
    // Split in two at every byte around each boundary.
    for (const size_t at : around_boundaries(table, 8)) {
      expect_units(cut(table.compression, table.bytes, {at}), whole, false,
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
      expect_units(cut(table.compression, table.bytes, splits), whole, false,
                   table.name + ", " + what);
    }
    std::vector<size_t> at_boundaries;
    for (const uint64_t bit : table.boundaries) {
      at_boundaries.push_back(static_cast<size_t>(bit / 8));
    }
    expect_units(cut(table.compression, table.bytes, at_boundaries), whole, false,
                 table.name + ", pieces from boundary to boundary");
  }
}

TEST(UnitCutter, TellsATableCutShort) {
  for (const UnitTable& table : unit_tables()) {
    const Cutting whole = cut(table.compression, table.bytes, {});
    std::vector<size_t> ends = around_boundaries(table, 8);
    ends.push_back(table.bytes.size() / 2);
    for (const size_t end : ends) {
      const std::string what = table.name + ", cut to " + std::to_string(end) + " bytes";
      const std::string bytes = table.bytes.substr(0, end);
      const Cutting cutting = cut(table.compression, bytes, {end / 2});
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
