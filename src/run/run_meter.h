// How far a run has come and how fast it goes now: the counts of the filter, and from the bytes
// read over the last few seconds, the rate and how long the table has kept the run waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

/// A reading of the meter, for the progress line, a status and the summary.
struct RunReading {
  uint64_t bytes_read = 0;      ///< Bytes read from the tables' descriptors.
  uint64_t bytes_total = 0;     ///< Bytes the tables have, 0 when not known (a pipe).
  uint64_t lines_read = 0;      ///< Lines read, selected or not.
  uint64_t lines_selected = 0;  ///< Lines selected.
  uint64_t files = 0;           ///< Aspect files that received lines, or ratios counted.
  uint64_t new_files = 0;       ///< Of those files, the ones the run made.
  bool census = false;          ///< Lines were counted by ratio, not written.
  double seconds = 0;           ///< Since the run began.
  double rate = 0;              ///< Bytes a second over the last few seconds; 0 when not known.
  double waiting = 0;           ///< Seconds since the last byte came, once past a second.
  int signal = 0;               ///< The signal that interrupted the run, 0 when none did.
};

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
