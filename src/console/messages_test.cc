/*
 * Checks the texts messages.h words for a run's meter: the progress line, the summary and the
 * status, each built from a RunReading, and the cutting of a line to a terminal's width. Each test
 * fills a reading, or copies of it with one field changed, and compares the exact strings, since
 * scripts match the summary and the status. The progress and summary cases run from no width limit
 * down to narrow terminals, showing which parts go first.
 */
#include "console/messages.h"

#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace {

// A reading halfway through a 3 GiB table: 3 << 29 bytes is 1.5 GiB handed on of 3 << 30, so the
// percent of 50 matches, and the rate is 812 MiB a second.
RunReading a_reading() {
  RunReading reading;
  reading.bytes_read = uint64_t{3} << 29;
  reading.bytes_handed_on = uint64_t{3} << 29;
  reading.bytes_total = uint64_t{3} << 30;
  reading.percent = 50;
  reading.lines_read = 1234567;
  reading.lines_selected = 12345;
  reading.files = 115;
  reading.new_files = 12;
  reading.seconds = 2.0;
  reading.rate = 812.0 * (1 << 20);
  return reading;
}

TEST(ProgressText, LeavesOutTheLeastUsefulPartsFirstToFitTheTerminal) {
  const RunReading reading = a_reading();
  // Waiting 12.7 s is shown as "waiting 12 s", in place of the rate.
  RunReading waiting = reading;
  waiting.waiting = 12.7;
  // With no known total and a percent of -1, the progress line shows the 1.5 GiB read instead of
  // "50% of 3.0 GiB".
  RunReading piped = reading;
  piped.bytes_total = 0;
  piped.percent = -1;
  // 200 seconds are worded "3 min 20 s", and the table's name and number lead the line.
  RunReading second = reading;  // the second of three tables, after 3 min 20 s
  second.table = "o13.bkp.gz";
  second.table_number = 2;
  second.tables = 3;
  second.seconds = 200;
  struct Case {
    const RunReading& reading;
    size_t columns;
    std::string text;
  };
  const Case cases[] = {
      {reading, 0,
       "tavrin: 50% of 3.0 GiB, 1,234,567 lines, 12,345 selected into 115 files, 812.0 MiB/s, "
       "2 s"},
      {reading, 80, "tavrin: 50% of 3.0 GiB, 1,234,567 lines, 12,345 selected, 812.0 MiB/s"},
      {reading, 69, "tavrin: 50%, 1,234,567 lines, 12,345 selected, 812.0 MiB/s"},
      {reading, 50, "tavrin: 50%, 12,345 selected, 812.0 MiB/s"},
      {reading, 40, "tavrin: 50%, 12,345 selected"},
      {reading, 21, "50%, 12,345 selected"},
      {reading, 20, "12,345 selected"},
      {waiting, 0,
       "tavrin: 50% of 3.0 GiB, 1,234,567 lines, 12,345 selected into 115 files, waiting 12 s, "
       "2 s"},
      {waiting, 40, "50%, 12,345 selected, waiting 12 s"},
      {waiting, 30, "12,345 selected, waiting 12 s"},
      {waiting, 20, "waiting 12 s"},
      {piped, 0,
       "tavrin: 1.5 GiB, 1,234,567 lines, 12,345 selected into 115 files, 812.0 MiB/s, 2 s"},
      {piped, 30, "1.5 GiB, 12,345 selected"},
      {second, 0,
       "tavrin: o13.bkp.gz (2 of 3): 50% of 3.0 GiB, 1,234,567 lines, 12,345 selected into 115 "
       "files, 812.0 MiB/s, 3 min 20 s"},
      {second, 80,
       "tavrin: o13.bkp.gz (2 of 3): 50%, 1,234,567 lines, 12,345 selected, 812.0 MiB/s"},
      {second, 50, "tavrin: o13.bkp.gz (2 of 3): 50%, 12,345 selected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progress_text(c.reading, c.columns), c.text) << c.columns << " columns";
    // A width of 0 means no limit, so only fitted cases are held to the width; each must be
    // shorter than it, leaving the last column free.
    if (c.columns > 0) {
      EXPECT_LT(progress_text(c.reading, c.columns).size(), c.columns);
    }
  }
}

TEST(SummaryText, CountsWithTheirThousandsApartAndFitsTheTerminal) {
  RunReading reading;
  reading.lines_read = 2000000;
  reading.lines_selected = 217240;
  reading.files = 115;
  reading.new_files = 12;
  reading.bytes_read = 182446496;
  // 182446496 bytes are 173.99 MiB, shown rounded as "174.0 MiB", and 0.141 s as "0.14 s".
  reading.seconds = 0.141;
  EXPECT_EQ(summary_text(reading),
            "tavrin: 2,000,000 lines, 217,240 selected into 115 files (12 new), 174.0 MiB in "
            "0.14 s");
  EXPECT_EQ(summary_text(reading, 80),
            "tavrin: 2,000,000 lines, 217,240 selected into 115 files (12 new) in 0.14 s");
  EXPECT_EQ(summary_text(reading, 40), "tavrin: 217,240 selected into 115 files");
  EXPECT_EQ(summary_text(reading, 20), "217,240 selected");
  RunReading interrupted = reading;
  interrupted.signal = SIGINT;
  EXPECT_EQ(summary_text(interrupted),
            "tavrin: interrupted by SIGINT: 2,000,000 lines, 217,240 selected into 115 files "
            "(12 new), 174.0 MiB in 0.14 s");
  // Interrupted, the signal's words are the last to go: at 20 columns only "interrupted" is left.
  EXPECT_EQ(summary_text(interrupted, 40), "interrupted by SIGINT: 217,240 selected");
  EXPECT_EQ(summary_text(interrupted, 30), "interrupted by SIGINT");
  EXPECT_EQ(summary_text(interrupted, 20), "interrupted");
  // One line reads as "1 line", not "1 lines"; 12.3 s is worded "12 s", and zero counts are still
  // given.
  RunReading one;
  one.lines_read = 1;
  one.bytes_read = 8;
  one.seconds = 12.3;
  EXPECT_EQ(summary_text(one), "tavrin: 1 line, 0 selected into 0 files (0 new), 8 B in 12 s");
  // A census counts ratios, so "of 115 ratios" takes the place of "into 115 files (12 new)".
  RunReading census = reading;
  census.census = true;
  EXPECT_EQ(summary_text(census),
            "tavrin: 2,000,000 lines, 217,240 selected, of 115 ratios, 174.0 MiB in 0.14 s");
  // The tables come last, after the fields scripts already read: the one read, the number of
  // several, or the one an interrupt stopped.
  RunReading one_table = reading;
  one_table.table = "o13.bkp";
  one_table.tables = 1;
  EXPECT_EQ(summary_text(one_table),
            "tavrin: 2,000,000 lines, 217,240 selected into 115 files (12 new), 174.0 MiB in "
            "0.14 s, from o13.bkp");
  EXPECT_EQ(summary_text(one_table, 80),
            "tavrin: 2,000,000 lines, 217,240 selected into 115 files (12 new) in 0.14 s");
  RunReading several = reading;
  several.tables = 3;
  // Comparing past the length of the plain summary checks that the count of tables is only
  // appended, leaving every earlier field where scripts find it.
  EXPECT_EQ(summary_text(several).substr(summary_text(reading).size()), ", from 3 tables");
  RunReading stopped = interrupted;
  stopped.table = "b.bkp";
  stopped.table_number = 2;
  stopped.tables = 3;
  EXPECT_EQ(summary_text(stopped).substr(summary_text(interrupted).size()), ", in b.bkp (2 of 3)");
}

TEST(StatusText, TellsWhatTheProgressLineTellsWhole) {
  RunReading reading = a_reading();
  reading.table = "t.bkp";
  reading.tables = 1;
  reading.table_number = 1;
  EXPECT_EQ(status_text(reading),
            "tavrin: t.bkp: 50% of 3.0 GiB, 1,234,567 lines, 12,345 selected into 115 files, "
            "812.0 MiB/s, 2 s");
  // At no width limit the progress line and the status carry the same fields in the same order.
  EXPECT_EQ(status_text(reading), progress_text(reading, 0)) << "the same fields, in one order";
  reading.waiting = 3.2;
  reading.rate = 0;
  reading.bytes_total = 0;
  reading.percent = -1;
  // 7300 seconds are 2 h 1 min 40 s, worded "2 h 1 min".
  reading.seconds = 7300;
  EXPECT_EQ(status_text(reading),
            "tavrin: t.bkp: 1.5 GiB, 1,234,567 lines, 12,345 selected into 115 files, waiting 3 s, "
            "2 h 1 min");
}

TEST(FitToWidth, LeavesTheLastColumnFree) {
  const std::string text = "tavrin: 1.5 GiB of 3.0 GiB (50%)";  // 33 characters
  EXPECT_EQ(fit_to_width(text, 80), text);
  EXPECT_EQ(fit_to_width(text, 34), text);
  // At 33 columns at most 32 characters are kept.
  EXPECT_EQ(fit_to_width(text, 33), text.substr(0, 32));
  EXPECT_EQ(fit_to_width(text, 10), "tavrin: 1");
  EXPECT_EQ(fit_to_width(text, 1), "") << "one column: nothing fits beside the free one";
  // Width 0 means the terminal gave no width, so nothing is cut.
  EXPECT_EQ(fit_to_width(text, 0), text);  // a width the terminal does not tell
}

}  // namespace
