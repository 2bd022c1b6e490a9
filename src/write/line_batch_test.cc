#include "write/line_batch.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The lines of a queue, joined, as they would be written.
std::string queued_bytes(LineBatch& batch, uint32_t queue) {
  batch.group_extents();
  std::string bytes;
  for (const uint32_t run : batch.extents_of(queue)) {
    bytes.append(batch.extents()[run].data, batch.extents()[run].size);
  }
  return bytes;
}

TEST(LineBatch, QueuesCopiesByRatioInTheOrderOfTheirFirstLines) {
  LineBatch batch(1024, 1024, 100);
  std::string line = "1 130 120";
  batch.add({13, 12}, line);
  line = "changed after it was added";
  batch.add({2000, 1999}, "2 4000 3998");  // beyond the direct indexes
  batch.add({13, 12}, "3 260 240");
  batch.add({1, 1}, "4 7 7");
  batch.add({2000, 1999}, "5 2000 1999");
  ASSERT_EQ(batch.bins().size(), 3u);
  EXPECT_EQ(batch.bins()[0].ratio, (AspectRatio{13, 12}));
  EXPECT_EQ(batch.bins()[1].ratio, (AspectRatio{2000, 1999}));
  EXPECT_EQ(batch.bins()[2].ratio, (AspectRatio{1, 1}));
  EXPECT_EQ(queued_bytes(batch, 0), "1 130 120\n3 260 240\n");
  EXPECT_EQ(queued_bytes(batch, 1), "2 4000 3998\n5 2000 1999\n");
  EXPECT_EQ(queued_bytes(batch, 2), "4 7 7\n");
  EXPECT_EQ(batch.bytes(), 10u + 12 + 10 + 6 + 12);
}

TEST(LineBatch, MakesOneRunOfAdjacentLinesOfARatio) {
  LineBatch batch(1024, 1024, 100);
  for (int i = 0; i < 5; ++i) {
    batch.add({3, 2}, "3 6 4");
  }
  batch.add({1, 1}, "1 1 1");
  batch.add({3, 2}, "3 9 6");
  EXPECT_EQ(batch.extents().size(), 3u);
  EXPECT_EQ(queued_bytes(batch, 0), "3 6 4\n3 6 4\n3 6 4\n3 6 4\n3 6 4\n3 9 6\n");
}

TEST(LineBatch, AddsLinesLaidEndToEndInOneCopy) {
  LineBatch batch(1024, 1024, 100);
  batch.add({1, 1}, "0 5 5");
  std::string bytes = "1 130 120\n2 3 2\n3 260 240\n";
  const std::vector<RatioLine> lines = {{{13, 12}, 10}, {{3, 2}, 6}, {{13, 12}, 10}};
  ASSERT_TRUE(batch.fits_lines(bytes.size(), lines.size()));
  batch.add_lines(bytes, lines);
  bytes.assign(bytes.size(), '?');  // copied, not referenced
  ASSERT_EQ(batch.bins().size(), 3u);
  EXPECT_EQ(queued_bytes(batch, 0), "0 5 5\n");
  EXPECT_EQ(queued_bytes(batch, 1), "1 130 120\n3 260 240\n");
  EXPECT_EQ(queued_bytes(batch, 2), "2 3 2\n");
  EXPECT_FALSE(batch.fits_lines(1024, 1)) << "beyond the room left";
  EXPECT_FALSE(batch.fits_lines(1, 100)) << "beyond the runs left";
}

TEST(LineBatch, FitsWhatItHasRoomAndRunsFor) {
  LineBatch batch(16, 64, 6);
  EXPECT_TRUE(batch.fits(16));
  batch.add({1, 1}, "1 2 2 abcdefghi");  // 16 bytes with its line feed
  EXPECT_FALSE(batch.fits(1));
  EXPECT_FALSE(batch.fits(100));
  batch.clear(false);
  EXPECT_TRUE(batch.bins().empty());
  EXPECT_EQ(batch.bytes(), 0u);
  for (int i = 0; i < 5; ++i) {
    batch.add({i + 1, 1}, "x");  // 10 bytes in 5 runs of the 6 allowed
  }
  EXPECT_TRUE(batch.fits(2));
  batch.add({9, 1}, "x");
  EXPECT_FALSE(batch.fits(2)) << "room for bytes, but no run left";
}

TEST(LineBatch, TellsTheRunsBeforeEachMarkAndKeepsThem) {
  LineBatch batch(1024, 1024, 100);
  batch.add({1, 1}, "1 1 1 first");
  batch.add({2, 1}, "1 2 1 first");
  batch.mark_position(30);
  batch.add({1, 1}, "1 1 1 second");  // adjacent to the first 1:1 line, but after a mark
  batch.mark_position(50);
  batch.add({2, 1}, "1 2 1 third");
  EXPECT_EQ(batch.extents().size(), 4u) << "a run never crosses a mark";
  EXPECT_EQ(batch.extents_within(29), 0u);
  EXPECT_EQ(batch.extents_within(30), 2u);
  EXPECT_EQ(batch.extents_within(49), 2u);
  EXPECT_EQ(batch.extents_within(1000), 3u) << "the last line is past every mark";
  batch.keep_extents(3);
  EXPECT_EQ(queued_bytes(batch, 0), "1 1 1 first\n1 1 1 second\n");
  EXPECT_EQ(queued_bytes(batch, 1), "1 2 1 first\n");
  EXPECT_EQ(batch.bins()[1].extent_count, 1u);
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
