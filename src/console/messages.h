// Every console text of tavrin, worded in one place, and the one printer that writes them: the
// classic texts on standard output, tavrin's own on standard error, and the progress line on a
// terminal. Users' scripts match the classic texts: their wording, trailing blanks and order
// stay those of the classic filter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "console/run_reading.h"
#include "table/read_error.h"
#include "write/aspect_files.h"
#include "write/file_events.h"
#include "write/shard_writer.h"

/// The classic usage text, printed when tavrin is given no argument: 11 lines.
std::span<const char* const> usage_text();

/// The help: the forms of the command line, what tavrin does, and the options.
std::vector<std::string> help_text();

/// The two lines printed when the table cannot be opened.
std::vector<std::string> load_error_text(const std::string& table_name);

/// The two lines printed when X is missing, or more arguments follow it.
std::span<const char* const> limit_hint_text();

/// Why the table named `table_name` ("-": standard input) could not be read, worded for the
/// user. A format tavrin does not read, or a zstd window beyond its limit, comes with the
/// command that reads it, piped into `tavrin_command` (such as "tavrin - 13").
std::string read_error_reason(const ReadError& error, const std::string& table_name,
                              const std::string& tavrin_command);

/// The word as a shell command line must give it to pass it on as it is: quoted when it holds
/// anything but the usual characters of names and numbers.
std::string shell_word(const std::string& word);

/// The words as a command to type, each quoted for sh when it needs it.
std::string shell_command(const std::vector<std::string>& words);

/// Told after the classic texts when options follow X: "tavrin: options go before the table:
/// COMMAND", the command that puts them there.
std::string options_go_first_text(const std::vector<std::string>& command);

/// Told after a load error when the table is no file and X names one: "tavrin: did you mean:
/// COMMAND".
std::string did_you_mean_text(const std::vector<std::string>& command);

/// A table's name as tavrin's own texts give it: "standard input" for "-".
std::string shown_name(const std::string& table_name);

/// tavrin's own error about a file or standard output: "tavrin: NAME: REASON", the system's reason
/// for `error`.
std::string file_error_text(const std::string& name, int error);

/// The classic text of a table that could not be read to its end: "Cannot read file NAME:
/// REASON", or "Cannot read standard input: REASON" for "-".
std::string read_error_text(const std::string& table_name, const std::string& reason);

/// Says where a run that ended early stopped, in table `name`, before its line `line` (1: before
/// the table), and that the command on the next line goes on from there; `checked` tells that
/// the command checks the text it skips.
std::string resume_text(const std::string& name, uint64_t line, bool checked);

/// Selected lines of the table not written because more than `most_head` bytes came before
/// their width and height.
std::string lines_passed_over_text(const std::string& name, uint64_t lines, size_t most_head);

/// What is told when tavrin runs out of memory.
inline constexpr const char* kOutOfMemoryText = "tavrin: out of memory";

/// The progress line, such as "tavrin: 50% of 3.0 GiB, 1,234,567 lines, 12,345 selected,
/// 812.0 MiB/s", or "..., waiting 12 s" in place of the rate while a silent table keeps the
/// reader waiting; on `columns` columns (0: no limit), the least useful parts left out first.
std::string progress_text(const RunReading& reading, size_t columns);

/// The summary of a run, such as "tavrin: 2,000,000 lines, 217,240 selected into 115 files
/// (12 new), 173.9 MiB in 0.14 s", or "tavrin: interrupted by SIGINT: ..."; fitted as above.
std::string summary_text(const RunReading& reading, size_t columns = 0);

/// The status a SIGUSR1 asks for, one line: "tavrin: 1,234,567 lines, 12,345 selected into 115
/// files, 174.0 MiB, 812.0 MiB/s", with ", waiting 12 s" while a silent table keeps the reader
/// waiting.
std::string status_text(const RunReading& reading);

/// The text cut to fit a terminal of the given width without wrapping; the last column stays
/// free, since writing into it makes some terminals wrap.
std::string fit_to_width(const std::string& text, size_t columns);

/// Runs shorter than this, in seconds, never show a progress line: no flash of one frame.
constexpr double kProgressDelay = 0.5;

/// The printer: writes the texts, whole lines in the order they are given, the progress line
/// erased before any other text. Writes wait in a way an interrupt ends (a standard error that
/// nobody reads does not hold the run). Safe to call from any thread.
class Console {
 public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  /// Writes a line to standard output.
  void say(std::string_view line) EXCLUDES(mutex_);

  /// Writes text of whole lines, each ended by its line feed, to standard output, in large
  /// writes where it can; nothing once a write to it has failed.
  void say_lines(std::string_view text) EXCLUDES(mutex_);

  /// Writes a line to standard error.
  void complain(std::string_view line) EXCLUDES(mutex_);

  /// errno of the first write to standard output that failed, 0 while none did.
  int output_error() const EXCLUDES(mutex_);

  /// Draws the progress line from now on when standard error is a terminal that can redraw a
  /// line (TERM not "dumb"), and `quiet` is not asked.
  void start_progress(bool quiet) EXCLUDES(mutex_);

  /// True when the progress line and the summary are drawn: standard error is such a terminal.
  bool on_terminal() const EXCLUDES(mutex_);

  /// Redraws the progress line once the run has lasted kProgressDelay, a few times a second.
  void update_progress(const RunReading& reading) EXCLUDES(mutex_);

  /// Erases the progress line, if one is shown.
  void end_progress() EXCLUDES(mutex_);

  /// Writes the summary, fitted to the terminal.
  void summarize(const RunReading& reading) EXCLUDES(mutex_);

 private:
  void write_line(int fd, std::string_view line) REQUIRES(mutex_);
  void erase_progress() REQUIRES(mutex_);

  mutable Mutex mutex_;
  int output_error_ GUARDED_BY(mutex_) = 0;
  bool terminal_ GUARDED_BY(mutex_) = false;
  bool shown_ GUARDED_BY(mutex_) = false;  // a progress line is on the screen
  double drawn_ GUARDED_BY(mutex_) = 0;    // when, on the run's clock
};

/// What the texts of a batch's events told of the run: the run keeps its verdict from these.
struct EventsTold {
  bool line_lost = false;  ///< A selected line was not written.
};

/// Words what writing told of the aspect files, as it comes, and keeps what is told at the end.
class FileReports {
 public:
  /// Names the aspect files in `directory` (-C), as the user named it; here when empty.
  FileReports(Console& console, std::string directory)
      : console_(console), directory_(std::move(directory)) {}

  /// Tells the events of a batch. The classic text about a file that cannot be opened comes once
  /// per line lost, as it always did; why, once per file; the table's own name, once.
  EventsTold tell(std::span<const FileEvent> events);

  /// Tells, while the run waits, that another process holds an aspect file's lock. Any thread.
  void tell_lock_wait(const FileEvent& event);

  /// Tells what came of cutting back lines written from the table named as given, and why they
  /// were cut back.
  void tell_cut_back(const std::string& table_name, CutBackReason reason);

  /// Tells why the writing stopped, and where the table can be taken up: the table named
  /// `table`, when the run reads several.
  void tell_stop(const WriteStop& stop, const std::string& table = "");

 private:
  std::string name_of(const FileEvent& event) const;

  Console& console_;
  std::string directory_;
  std::vector<AspectRatio> table_file_ratios_;  // names told to lead to the table, once each
  std::vector<AspectRatio> reasons_told_;       // names whose reason for not opening was told
  uint64_t lines_cut_back_ = 0;                 // after a read error, from unverified text
  uint64_t files_cut_back_ = 0;
  uint64_t files_left_empty_ = 0;         // of those, files that hold nothing now
  std::vector<FileEvent> cut_back_left_;  // files left holding such lines
};
