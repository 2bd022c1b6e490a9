#include "run/run_meter.h"

RunMeter::RunMeter(double now, uint64_t bytes_total) : started_(now), last_byte_at_(now) {
  counts_.bytes_total = bytes_total;
  samples_.emplace_back(now, 0);
}

void RunMeter::note(uint64_t bytes_read, uint64_t lines_read, uint64_t lines_selected,
                    uint64_t files, uint64_t new_files, double now) {
  if (bytes_read != counts_.bytes_read) {
    last_byte_at_ = now;
  }
  counts_.bytes_read = bytes_read;
  counts_.lines_read = lines_read;
  counts_.lines_selected = lines_selected;
  counts_.files = files;
  counts_.new_files = new_files;
  // One sample a tenth of a second is plenty; the oldest are kept only as far as the window
  // reaches, and one before it, so that the window is always spanned.
  if (now - samples_.back().first >= 0.1) {
    samples_.emplace_back(now, bytes_read);
  } else {
    samples_.back().second = bytes_read;
  }
  while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow) {
    samples_.pop_front();
  }
}

RunReading RunMeter::read(double now) const {
  RunReading reading = counts_;
  reading.seconds = now - started_;
  const auto& [oldest_at, oldest_bytes] = samples_.front();
  if (now - oldest_at > 0.05) {
    reading.rate = static_cast<double>(counts_.bytes_read - oldest_bytes) / (now - oldest_at);
  }
  const double idle = now - last_byte_at_;
  reading.waiting = idle >= 1.0 ? idle : 0;
  return reading;
}
