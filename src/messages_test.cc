/*
 * Checks the run's console texts against exact strings: the progress line, the summary and the cut
 * to a terminal's width, each case chosen to show or drop one part of the text.
 */
#include "messages.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ProgressText, ShowsWhatIsKnown) {
  struct Case {
    uint64_t bytes_read;
    uint64_t table_size;
    double seconds;
    uint64_t lines_selected;
    std::string text;
  };
  // 3<<29 bytes of 3<<30 over 2 s gives 1.5 GiB of 3.0 GiB, 50% and 768.0 MiB/s; a zero table size
  // drops the total and percent, and zero seconds drops the rate.
  const Case cases[] = {
      {uint64_t{3} << 29, uint64_t{3} << 30, 2.0, 12345,
       "tavrin: 1.5 GiB of 3.0 GiB (50%), 768.0 MiB/s, 12345 lines selected"},
      {uint64_t{100} << 20, 0, 0.5, 7, "tavrin: 100.0 MiB, 200.0 MiB/s, 7 lines selected"},
      {512, 1024, 0, 0, "tavrin: 512 B of 1.0 KiB (50%), 0 lines selected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_text(c.bytes_read, c.table_size, c.seconds, c.lines_selected), c.text);
  }
}

TEST(SummaryText, CountsWithTheirThousandsApart) {
  EXPECT_EQ(summary_text(2000000, 217240, 115, 12, uint64_t{182446496}, 0.141),
            "tavrin: 2,000,000 lines, 217,240 selected into 115 files (12 new), 174.0 MiB in "
            "0.14 s");
  // One line and one file take the singular; 12.3 s, being ten seconds or more, loses its
  // decimals.
  EXPECT_EQ(summary_text(1, 0, 0, 0, 8, 12.3),
            "tavrin: 1 line, 0 selected into 0 files (0 new), 8 B in 12 s");
  EXPECT_EQ(summary_text(999, 1000, 1, 1, 0, 0),
            "tavrin: 999 lines, 1,000 selected into 1 file "
            "(1 new), 0 B in 0.00 s");
}

TEST(FitToWidth, LeavesTheLastColumnFree) {
  const std::string text = "tavrin: 1.5 GiB of 3.0 GiB (50%)";  // 33 characters
  EXPECT_EQ(fit_to_width(text, 80), text);
  EXPECT_EQ(fit_to_width(text, 34), text);
  EXPECT_EQ(fit_to_width(text, 33), text.substr(0, 32));
  EXPECT_EQ(fit_to_width(text, 10), "tavrin: 1");
  EXPECT_EQ(fit_to_width(text, 1), "") << "one column: nothing fits beside the free one";
  EXPECT_EQ(fit_to_width(text, 0), text);  // a width the terminal does not tell
}

}  // namespace
