// The run's line on a terminal: a progress line for long runs, redrawn in place, and a summary
// that takes its place at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/// Progress of one run over a table.
struct Progress {
  bool enabled = false;     ///< True when standard error is a terminal that can redraw a line.
  bool shown = false;       ///< True while a progress line is on the screen.
  uint64_t table_size = 0;  ///< Size of the table in bytes, 0 when unknown (a pipe).
  double started = 0;       ///< When the run began, in seconds.
  double drawn = 0;         ///< When the line was last drawn, in seconds.
};

/// Runs shorter than this, in seconds, never show a progress line: no flash of one frame.
constexpr double kProgressDelay = 0.5;

/// Prepares progress for a table of table_size bytes, 0 when unknown; nothing is ever drawn
/// unless fd 2 is a terminal and TERM is not "dumb".
void start_progress(Progress& progress, uint64_t table_size);

/// The text of the progress line, such as "tavrin: 1.5 GiB of 3.0 GiB (50%), 812 MiB/s, 12345
/// lines selected".
std::string progress_text(uint64_t bytes_read, uint64_t table_size, double seconds,
                          uint64_t lines_selected);

/// The summary of a run, such as "tavrin: 2,000,000 lines, 217,240 selected into 115 files
/// (12 new), 173.9 MiB in 0.14 s".
std::string summary_text(uint64_t lines_read, uint64_t lines_selected, uint64_t files,
                         uint64_t new_files, uint64_t bytes_read, double seconds);

/// Seconds since the run began.
double seconds_since_start(const Progress& progress);

/// The text cut to fit a terminal of the given width without wrapping; the last column stays
/// free, since writing into it makes some terminals wrap.
std::string fit_to_width(const std::string& text, size_t columns);

/// Redraws the progress line once the run has lasted kProgressDelay, a few times a second.
void update_progress(Progress& progress, uint64_t bytes_read, uint64_t lines_selected);

/// Erases the progress line, if one is shown, so that other text can take its place.
void erase_progress(Progress& progress);
