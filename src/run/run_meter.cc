#include "run/run_meter.h"

#include <algorithm>
#include <cmath>

RunMeter::RunMeter(double now, uint64_t bytes_total) : started_(now) {
  counts_.bytes_total = bytes_total;
  samples_.emplace_back(now, 0);
}

void RunMeter::note(const MeterCounts& counts, double now) {
  counts_.bytes_read = counts.bytes_read;
  counts_.bytes_handed_on = counts.bytes_handed_on;
  counts_.lines_read = counts.lines_read;
  counts_.lines_selected = counts.lines_selected;
  counts_.files = counts.files;
  counts_.new_files = counts.new_files;
  all_read_ = counts.all_read;
  waiting_since_ = counts.waiting_since;
  // The rate is of the bytes handed on, as the share is: the bytes read come in bursts while a
  // decoder on several cores reads ahead, then stop while it hands out what it holds. One
  // sample a tenth of a second is plenty; the oldest are kept only as far as the window
  // reaches, and one before it, so that the window is always spanned.
  if (now - samples_.back().first >= 0.1) {
    samples_.emplace_back(now, counts.bytes_handed_on);
  } else {
    samples_.back().second = counts.bytes_handed_on;
  }
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) {
    samples_.pop_front();
  }
}

RunReading RunMeter::read(double now) const {
  RunReading reading = counts_;
  reading.seconds = now - started_;
  const auto& [oldest_at, oldest_bytes] = samples_.front();
  if (now - oldest_at > 0.05 && counts_.bytes_handed_on >= oldest_bytes) {
    reading.rate = static_cast<double>(counts_.bytes_handed_on - oldest_bytes) / (now - oldest_at);
  }
  if (counts_.bytes_total > 0) {
    // Rounded as printf rounds; lines may remain while the share rounds to 100, or while the
    // bytes handed on reach the total (the end of a stream holds no text): 100 is for the end.
    const double share =
        100.0 * static_cast<double>(std::min(counts_.bytes_handed_on, counts_.bytes_total)) /
        static_cast<double>(counts_.bytes_total);
    reading.percent = static_cast<int>(std::nearbyint(share));
    if (!all_read_) {
      reading.percent = std::min(reading.percent, 99);
    }
  }
  const double waited = waiting_since_ >= 0 ? now - waiting_since_ : 0;
  reading.waiting = waited >= 1.0 ? waited : 0;
  return reading;
}
