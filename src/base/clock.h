// The one clock the program times its waits and its progress by: the monotonic clock, which no
// change of the system's time moves.
#pragma once

#include <time.h>

#include <cstdint>

/// Milliseconds on the monotonic clock, from some fixed point in the past.
inline int64_t monotonic_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

/// Seconds on the same clock, to the nanosecond.
inline double monotonic_seconds() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
