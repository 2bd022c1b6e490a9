// Helpers for runs the test watches while they go on: a table fed through a pipe a piece at a
// time, and waits for what the run must do meanwhile, polled with a generous timeout.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "test_support.h"

/// How long a test waits for a run to do what it must, on a loaded machine.
constexpr int kPatienceMs = 10000;

/// Polls `condition` every few milliseconds until it holds or `timeout_ms` have passed; whether
/// it held.
bool wait_until(const std::function<bool()>& condition, int timeout_ms = kPatienceMs);

/// The line feeds a file holds; 0 when it cannot be read.
size_t lines_in_file(const std::string& path);

/// Waits until the file holds at least `lines` line feeds; whether it came to.
bool wait_for_lines(const std::string& path, size_t lines, int timeout_ms = kPatienceMs);

/// Waits up to `timeout_ms` for a started process to end, leaving it to wait_for() to collect;
/// whether it ended.
bool wait_for_end(const StartedProcess& process, int timeout_ms = kPatienceMs);

/// Ends a run that did not end when it should have: SIGKILL, so that the test goes on.
void kill_if_running(const StartedProcess& process);

/// A pipe that is a started run's standard input, which the test feeds as it likes.
class TablePipe {
 public:
  /// What feed() came to.
  enum class Fed {
    kAll,     ///< Every byte went into the pipe.
    kClosed,  ///< The run's end is closed (EPIPE): the run stopped reading.
    kStuck,   ///< The run took nothing for the given time.
  };

  TablePipe();
  ~TablePipe();
  TablePipe(const TablePipe&) = delete;
  TablePipe& operator=(const TablePipe&) = delete;

  /// Makes the pipe the standard input of a run started with these options.
  void attach(RunOptions& options) const { options.input_fd = read_end_; }

  /// Once the run is started: the test keeps only the writing end, so that the run's leaving
  /// closes the pipe.
  void started();

  /// Writes the bytes, waiting for room up to `stuck_ms` at a time.
  Fed feed(std::string_view bytes, int stuck_ms = kPatienceMs);

  /// Ends the table: the run reads to its end.
  void close();

  /// The bytes that went into the pipe so far.
  size_t bytes_fed() const { return fed_; }

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  size_t fed_ = 0;
};
