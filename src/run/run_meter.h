// How far a run has come and how fast it goes now: the counts of the filter, the share of the
// tables' bytes whose text the filter was handed, the rate of those over the last few seconds,
// and how long a silent table has kept the reader waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

#include "console/run_reading.h"

/// The counts a run notes, of the tables read so far and the one being read.
struct MeterCounts {
  uint64_t bytes_read = 0;       ///< Bytes read from the tables' descriptors.
  uint64_t bytes_handed_on = 0;  ///< Of those, the bytes whose text the filter was handed.
  uint64_t lines_read = 0;
  uint64_t lines_selected = 0;
  uint64_t files = 0;
  uint64_t new_files = 0;
  double waiting_since = -1;  ///< When a silent table began to keep the reader waiting, on the
                              ///< monotonic clock in seconds; negative while no read waits.
  bool all_read = false;      ///< Every table of the run was read to its end.
};

/// Follows a run from the counts it is given.
class RunMeter {
 public:
  /// A run beginning at `now` (seconds on the monotonic clock) over tables of `bytes_total`.
  RunMeter(double now, uint64_t bytes_total);

  /// Notes the counts at `now`.
  void note(const MeterCounts& counts, double now);

  /// What the meter reads at `now`.
  RunReading read(double now) const;

 private:
  // The rate is taken over about this many seconds back.
  static constexpr double kRateWindow = 3.0;

  RunReading counts_;
  bool all_read_ = false;
  double waiting_since_ = -1;
  double started_;
  std::deque<std::pair<double, uint64_t>> samples_;  // (when, bytes handed on) over the window
};
