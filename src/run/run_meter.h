// How far a run has come and how fast it goes now: the counts of the filter, and from the bytes
// read over the last few seconds, the rate and how long the table has kept the run waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "console/run_reading.h"

/// Follows a run from the counts it is given.
class RunMeter {
 public:
  /// A run beginning at `now` (seconds on the monotonic clock) over tables of `bytes_total`.
  RunMeter(double now, uint64_t bytes_total);

  /// Notes the counts at `now`.
  void note(uint64_t bytes_read, uint64_t lines_read, uint64_t lines_selected, uint64_t files,
            uint64_t new_files, double now);

  /// What the meter reads at `now`.
  RunReading read(double now) const;

 private:
  // The rate is taken over about this many seconds back.
  static constexpr double kRateWindow = 3.0;

  RunReading counts_;
  double started_;
  double last_byte_at_;                              // when bytes_read last grew
  std::deque<std::pair<double, uint64_t>> samples_;  // (when, bytes read) over the window
};
