#include "write/line_batch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The lines of a bin, joined, as they would be written.
std::string binned_bytes(LineBatch& batch, uint32_t bin) {
  batch.group_extents();
  std::string bytes;
  for (const uint32_t extent : batch.extents_of(bin)) {
    bytes.append(batch.extents()[extent].data, batch.extents()[extent].size);
  }
  return bytes;
}

// Adds lines to a batch as the filter does, each lying next in a chunk of the table's text.
struct ChunkFeeder {
  explicit ChunkFeeder(LineBatch& line_batch) : batch(line_batch) {}

  // The next lines lie in a chunk beginning at `start`, verified up to `verified_end`.
  void begin_chunk(uint64_t start, uint64_t verified_end) {
    batch.begin_chunk(start, verified_end);
    offset = 0;
    index = 0;
  }

  void add(AspectRatio ratio, std::string_view line) {
    batch.add(ratio, line, LinePlace{offset, index}, 1);
    offset += static_cast<uint32_t>(line.size() + 1);
    ++index;
  }

  LineBatch& batch;
  uint32_t offset = 0;
  uint32_t index = 0;
};

TEST(LineBatch, BinsCopiesByRatioInTheOrderOfTheirFirstLines) {
  LineBatch batch(1024, 1024, 100);
  ChunkFeeder chunk(batch);
  std::string line = "1 130 120";
  chunk.add({13, 12}, line);
  line = "changed after it was added";
  chunk.add({2000, 1999}, "2 4000 3998");  // beyond the direct indexes
  chunk.add({13, 12}, "3 260 240");
  chunk.add({1, 1}, "4 7 7");
  chunk.add({2000, 1999}, "5 2000 1999");
  ASSERT_EQ(batch.bins().size(), 3u);
  EXPECT_EQ(batch.bins()[0].ratio, (AspectRatio{13, 12}));
  EXPECT_EQ(batch.bins()[1].ratio, (AspectRatio{2000, 1999}));
  EXPECT_EQ(batch.bins()[2].ratio, (AspectRatio{1, 1}));
  EXPECT_EQ(binned_bytes(batch, 0), "1 130 120\n3 260 240\n");
  EXPECT_EQ(binned_bytes(batch, 1), "2 4000 3998\n5 2000 1999\n");
  EXPECT_EQ(binned_bytes(batch, 2), "4 7 7\n");
  EXPECT_EQ(batch.bytes(), 10u + 12 + 10 + 6 + 12);
}

TEST(LineBatch, MakesOneExtentOfAdjacentLinesOfARatio) {
  LineBatch batch(1024, 1024, 100);
  ChunkFeeder chunk(batch);
  for (int i = 0; i < 5; ++i) {
    chunk.add({3, 2}, "3 6 4");
  }
  chunk.add({1, 1}, "1 1 1");
  chunk.add({3, 2}, "3 9 6");
  EXPECT_EQ(batch.extents().size(), 3u);
  EXPECT_EQ(binned_bytes(batch, 0), "3 6 4\n3 6 4\n3 6 4\n3 6 4\n3 6 4\n3 9 6\n");
}

TEST(LineBatch, AddsLinesLaidEndToEndInOneCopy) {
  LineBatch batch(1024, 1024, 100);
  ChunkFeeder chunk(batch);
  chunk.add({1, 1}, "0 5 5");
  std::string bytes = "1 130 120\n2 3 2\n3 260 240\n";
  const std::vector<RatioLine> lines = {{{13, 12}, 10}, {{3, 2}, 6}, {{13, 12}, 10}};
  const std::vector<LinePlace> places = {{6, 1}, {16, 2}, {22, 3}};
  ASSERT_TRUE(batch.fits_lines(bytes.size(), lines.size()));
  batch.add_lines(bytes, lines, places, 1);
  bytes.assign(bytes.size(), '?');  // copied, not referenced
  ASSERT_EQ(batch.bins().size(), 3u);
  EXPECT_EQ(binned_bytes(batch, 0), "0 5 5\n");
  EXPECT_EQ(binned_bytes(batch, 1), "1 130 120\n3 260 240\n");
  EXPECT_EQ(binned_bytes(batch, 2), "2 3 2\n");
  EXPECT_FALSE(batch.fits_lines(1024, 1)) << "beyond the room left";
  EXPECT_FALSE(batch.fits_lines(1, 100)) << "beyond the extents left";
}

TEST(LineBatch, FitsWhatItHasRoomAndExtentsFor) {
  LineBatch batch(16, 64, 6);
  ChunkFeeder chunk(batch);
  EXPECT_TRUE(batch.fits(16));
  chunk.add({1, 1}, "1 2 2 abcdefghi");  // 16 bytes with its line feed
  EXPECT_FALSE(batch.fits(1));
  EXPECT_FALSE(batch.fits(100));
  batch.clear(false);
  EXPECT_TRUE(batch.bins().empty());
  EXPECT_EQ(batch.bytes(), 0u);
  for (int i = 0; i < 5; ++i) {
    chunk.add({i + 1, 1}, "x");  // 10 bytes in 5 extents of the 6 allowed
  }
  EXPECT_TRUE(batch.fits(2));
  chunk.add({9, 1}, "x");
  EXPECT_FALSE(batch.fits(2)) << "room for bytes, but no extent left";
}

TEST(LineBatch, TellsTheLinesOfVerifiedTextWhereverItEnds) {
  // Two chunks of three lines of 12 bytes each; the text is verified up to `verified_end`, told
  // with the second chunk. An extent never holds lines from both sides of the end.
  struct Case {
    uint64_t verified_end;
    size_t verified_extents;
    std::string kept_1;  // of 1:1, once the lines of text not verified are dropped
  };
  const Case cases[] = {
      {0, 0, ""},
      {36, 2, "1 1 1 first\n"},  // where the first chunk's lines end
      {99, 2, "1 1 1 first\n"},
      {100, 2, "1 1 1 first\n"},
      {111, 2, "1 1 1 first\n"},
      {112, 3, "1 1 1 first\n1 1 1 secon\n"},
      {124, 4, "1 1 1 first\n1 1 1 secon\n"},
      {136, 5, "1 1 1 first\n1 1 1 secon\n1 1 1 third\n"},
      {1000, 5, "1 1 1 first\n1 1 1 secon\n1 1 1 third\n"},
  };
  for (const Case& c : cases) {
    LineBatch batch(1024, 1024, 100);
    ChunkFeeder chunk(batch);
    chunk.begin_chunk(0, 0);
    chunk.add({1, 1}, "1 1 1 first");
    chunk.add({2, 1}, "1 2 1 first");
    chunk.add({2, 1}, "1 2 1 secon");
    chunk.begin_chunk(100, c.verified_end);
    chunk.add({1, 1}, "1 1 1 secon");
    chunk.add({2, 1}, "1 2 1 third");
    chunk.add({1, 1}, "1 1 1 third");
    EXPECT_EQ(batch.verified_extents(), c.verified_extents) << "verified to " << c.verified_end;
    EXPECT_EQ(batch.first_line(), 1u);
    batch.drop_after(c.verified_end);
    EXPECT_EQ(binned_bytes(batch, 0), c.kept_1) << "verified to " << c.verified_end;
  }
}

TEST(LineBatch, KnowsTheTableLineOfItsFirstLine) {
  LineBatch batch(1024, 1024, 100);
  batch.begin_chunk(0, 0);
  const std::string bytes = "1 1 1\n2 1 1\n";
  const std::vector<RatioLine> lines = {{{1, 1}, 6}, {{1, 1}, 6}};
  batch.add_lines(bytes, lines, std::vector<LinePlace>{{30, 4}, {50, 7}}, 101);
  EXPECT_EQ(batch.first_line(), 105u);
  batch.clear(false);
  EXPECT_EQ(batch.first_line(), 0u) << "empty";
  batch.add({1, 1}, "3 1 1", LinePlace{80, 9}, 101);
  EXPECT_EQ(batch.first_line(), 110u);
}

TEST(LineBatch, TellsWhereInTheTableEachOfItsLinesLies) {
  // Lines added in parts of two chunks, and one by one: each found by where it lies in the
  // batch, as a failed write names the first line it did not write.
  LineBatch batch(1024, 1024, 100);
  batch.begin_chunk(1000, 0);
  batch.add_lines("1 1 1\n2 2 1 x\n", std::vector<RatioLine>{{{1, 1}, 6}, {{2, 1}, 8}},
                  std::vector<LinePlace>{{30, 4}, {50, 7}}, 101);
  batch.add_lines("3 3 3\n", std::vector<RatioLine>{{{1, 1}, 6}}, std::vector<LinePlace>{{700, 2}},
                  200);
  batch.begin_chunk(5000, 0);
  batch.add({3, 1}, "4 3 1", LinePlace{10, 0}, 300);
  struct Case {
    size_t offset;
    uint64_t position;
    uint64_t line;
  };
  for (const Case& c :
       {Case{0, 1030, 105}, Case{6, 1050, 108}, Case{14, 1700, 202}, Case{20, 5010, 300}}) {
    const LineBatch::LineInTable place = batch.line_at(c.offset);
    EXPECT_EQ(place.position, c.position) << "at " << c.offset;
    EXPECT_EQ(place.line, c.line) << "at " << c.offset;
  }
}

TEST(LineBatch, GrowsByDoublingUpToItsMost) {
  LineBatch batch(16, 40, 100);
  batch.clear(true);
  EXPECT_EQ(batch.capacity(), 32u);
  batch.clear(true);
  EXPECT_EQ(batch.capacity(), 40u);
  batch.clear(true);
  EXPECT_EQ(batch.capacity(), 40u);
  EXPECT_TRUE(batch.fits(40));
  EXPECT_FALSE(batch.fits(41)) << "a line larger than the batch never fits";
}

}  // namespace
