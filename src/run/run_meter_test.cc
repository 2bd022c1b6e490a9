/*
 * Checks RunMeter through note and read at chosen clock times: the share of bytes handed on, held
 * below 100 until every table is read; a wait, told only from one second; and the rate, taken from
 * the oldest sample in the window.
 */
#include "run/run_meter.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

// Counts with `handed_on` of the bytes handed on and `read` read.
MeterCounts counts_of(uint64_t read, uint64_t handed_on, bool all_read = false) {
  MeterCounts counts;
  counts.bytes_read = read;
  counts.bytes_handed_on = handed_on;
  counts.all_read = all_read;
  return counts;
}

// Each case starts the meter at 10 and reads it at 11; 996 of 1000 gives 99.6, rounded to 100,
// then held at 99 because not all is read, and 1200 is first cut to the total of 1000.
TEST(RunMeter, TheShareIsOfTheBytesHandedOnAndReachesAHundredOnlyAtTheEnd) {
  struct Case {
    uint64_t total;
    MeterCounts counts;
    int percent;
    std::string what;
  };
  const Case cases[] = {
      {1000, counts_of(1000, 370), 37, "read far ahead of the text handed on"},
      {1000, counts_of(1000, 994), 99, "rounding to the nearest"},
      {1000, counts_of(1000, 996), 99, "rounds to a hundred while lines remain"},
      {1000, counts_of(1000, 1000), 99, "all handed on, the end not reached yet"},
      {1000, counts_of(1200, 1200), 99, "a file grown since the total was taken"},
      {1000, counts_of(1000, 1000, true), 100, "every table read to its end"},
      {1000, counts_of(900, 900, true), 90, "a file cut since, read to its end"},
      {0, counts_of(1000, 500), -1, "no total: a pipe"},
  };
  for (const Case& c : cases) {
    RunMeter meter(10.0, c.total);
    meter.note(c.counts, 11.0);
    const RunReading reading = meter.read(11.0);
    EXPECT_EQ(reading.percent, c.percent) << c.what;
    EXPECT_EQ(reading.bytes_handed_on, c.counts.bytes_handed_on) << c.what;
    EXPECT_EQ(reading.bytes_read, c.counts.bytes_read) << c.what;
  }
}

// The wait is now minus waiting_since, told only from 1.0: at 25.5 it is 0.5, so 0; at 28.0 it is
// 3.0.
TEST(RunMeter, TellsAWaitOnlyWhileTheReaderSaysItWaitsOnASilentTable) {
  RunMeter meter(0.0, 0);
  MeterCounts counts = counts_of(100, 100);
  meter.note(counts, 1.0);
  // No byte for long, but no read waits: a busy decoder, a regular file.
  EXPECT_EQ(meter.read(30.0).waiting, 0);
  counts.waiting_since = 25.0;
  meter.note(counts, 25.5);
  EXPECT_EQ(meter.read(25.5).waiting, 0) << "under a second is no wait worth telling";
  EXPECT_DOUBLE_EQ(meter.read(28.0).waiting, 3.0) << "counted from when the table fell silent";
  counts.waiting_since = -1;
  meter.note(counts, 28.5);
  EXPECT_EQ(meter.read(40.0).waiting, 0) << "the wait ended, though no byte came since";
}

TEST(RunMeter, TheRateIsOfTheBytesHandedOnNotOfThoseReadAhead) {
  RunMeter meter(0.0, 100000);
  // The decoder reads the whole table at once; its text is handed on steadily.
  for (int tenth = 1; tenth <= 20; ++tenth) {
    meter.note(counts_of(100000, static_cast<uint64_t>(tenth) * 1000), tenth / 10.0);
  }
  // Over two seconds no sample leaves the three-second window, so the rate is (20000 - 0) / (2.0 -
  // 0) = 10000, where the bytes read would give 50000.
  EXPECT_NEAR(meter.read(2.0).rate, 10000, 1);
}

}  // namespace
