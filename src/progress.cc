/*
 * Builds and draws the run's line on standard error. start_progress decides once whether drawing
 * is allowed and notes the start time, update_progress redraws the line in place from the bytes
 * read and lines selected, and erase_progress clears it before other text. The texts come from
 * progress_text and summary_text, which touch no terminal, so tests can check them as strings.
 */
#include "progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"

namespace {

// Writes all of the text to standard error, ignoring failure: progress is only a courtesy.
void write_to_terminal(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::write(2, text.data() + done, text.size() - done);
    if (got <= 0) {
      return;
    }
    done += static_cast<size_t>(got);
  }
}

std::string human_size(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  size_t unit = 0;
  // Divides by 1024 until below it or at PiB, the last unit: 1536 becomes 1.5 KiB, while plain
  // bytes are shown whole, as 512 B.
  while (bytes >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
  return text;
}

// The width of the terminal on standard error, looked up at each redraw so that a resized
// window is followed; 80 when it does not say.
size_t terminal_columns() {
  struct winsize size {};
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

}  // namespace

void start_progress(Progress& progress, uint64_t table_size) {
  const char* term = std::getenv("TERM");
  // Drawing needs a terminal on fd 2 and a TERM other than dumb, since the redraw relies on a
  // carriage return and an erase sequence; an unset TERM still allows it.
  progress.enabled = ::isatty(2) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
  progress.table_size = table_size;
  progress.started = monotonic_seconds();
}

std::string progress_text(uint64_t bytes_read, uint64_t table_size, double seconds,
                          uint64_t lines_selected) {
  std::string text = "tavrin: ";
  text += human_size(static_cast<double>(bytes_read));
  // A zero size, an unknown one, drops the total and percentage and so never divides by zero.
  if (table_size > 0) {
    char percent[16];
    std::snprintf(percent, sizeof percent, " (%.0f%%)",
                  100.0 * static_cast<double>(bytes_read) / static_cast<double>(table_size));
    text += " of ";
    text += human_size(static_cast<double>(table_size));
    text += percent;
  }
  if (seconds > 0) {
    text += ", ";
    text += human_size(static_cast<double>(bytes_read) / seconds);
    text += "/s";
  }
  char selected[48];
  std::snprintf(selected, sizeof selected, ", %" PRIu64 " lines selected", lines_selected);
  text += selected;
  return text;
}

namespace {

// The number with its thousands set apart, as "2,000,000".
std::string grouped(uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string text;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose count of digits left is a multiple of three: for
    // 1234567, before the 2 and the 5.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      text += ',';
    }
    text += digits[i];
  }
  return text;
}

}  // namespace

std::string summary_text(uint64_t lines_read, uint64_t lines_selected, uint64_t files,
                         uint64_t new_files, uint64_t bytes_read, double seconds) {
  char time[32];
  std::snprintf(time, sizeof time, seconds < 10 ? "%.2f s" : "%.0f s", seconds);
  return "tavrin: " + grouped(lines_read) + (lines_read == 1 ? " line, " : " lines, ") +
         grouped(lines_selected) + " selected into " + grouped(files) +
         (files == 1 ? " file (" : " files (") + grouped(new_files) + " new), " +
         human_size(static_cast<double>(bytes_read)) + " in " + time;
}

double seconds_since_start(const Progress& progress) {
  return monotonic_seconds() - progress.started;
}

std::string fit_to_width(const std::string& text, size_t columns) {
  if (columns == 0) {
    return text;  // the terminal does not tell its width
  }
  // A text at least as long as the width keeps columns minus one characters: width 10 leaves 9.
  return text.size() >= columns ? text.substr(0, columns - 1) : text;
}

void update_progress(Progress& progress, uint64_t bytes_read, uint64_t lines_selected) {
  if (!progress.enabled || bytes_read == 0) {
    return;
  }
  const double now = monotonic_seconds();
  // Nothing is drawn before kProgressDelay, nor within a quarter second of the last draw, so the
  // line changes at most four times a second.
  if (now - progress.started < kProgressDelay || (progress.shown && now - progress.drawn < 0.25)) {
    return;
  }
  // The carriage return redraws from the first column, and the erase-to-end sequence clears what a
  // longer earlier line left behind.
  std::string line = "\r";
  line += fit_to_width(
      progress_text(bytes_read, progress.table_size, now - progress.started, lines_selected),
      terminal_columns());
  line += "\033[K";
  write_to_terminal(line);
  progress.shown = true;
  progress.drawn = now;
}

void erase_progress(Progress& progress) {
  if (progress.shown) {
    write_to_terminal("\r\033[K");
    progress.shown = false;
  }
}
