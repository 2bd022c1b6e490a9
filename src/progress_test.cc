/*
 * Checks progress_text and fit_to_width against exact strings, covering a known and an unknown
 * table size, a zero elapsed time and widths from wide down to zero.
 */
#include "progress.h"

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

// Width 10 cuts to 9 characters, "tavrin: 1", since a text at least as long as the width keeps one
// column fewer.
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
