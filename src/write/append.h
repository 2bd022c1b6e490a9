// Appending whole lines to a file that other runs may append to at the same time. Every wait,
// for another run's lock or for the reader of a FIFO, ends when an interrupt comes.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

/// After waiting this long for another process's lock, the append says so, once.
constexpr int kLockNoticeMs = 2000;

/// How to append to one file.
struct AppendOptions {
  bool regular = false;     ///< A regular file: locked (flock) for the write, cut back on failure.
                            ///< Anything else (a FIFO, a device) is written as a stream, opened
                            ///< non-blocking: whole lines of up to PIPE_BUF bytes at once.
  bool check_tail = false;  ///< First, remove a partial line a killed run left at the end; the
                            ///< descriptor must be open for reading too.
  bool want_start = false;  ///< Tell where the written bytes begin (one more system call).
  const std::function<void()>* on_long_lock_wait = nullptr;  ///< Called once the lock has been
                                                             ///< waited for kLockNoticeMs.
};

/// What an append did.
struct AppendResult {
  size_t written = 0;         ///< Bytes of the runs that reached the file.
  int error = 0;              ///< errno of the write that failed, 0 when all were written.
  bool interrupted = false;   ///< An interrupt ended a wait: error is EINTR.
  bool partial_left = false;  ///< A partial line could not be cut back off the file.
  uint64_t tail_removed = 0;  ///< Bytes of a partial line found at the end and removed first.
  int64_t start = -1;         ///< Where the written bytes begin, when asked for and known.
};

/// Writes the runs, whole lines in table order, to fd, opened with O_APPEND, in as few writev
/// calls as the system allows. A regular file is locked (flock) for the write and any cut-back,
/// so that runs appending at once never tear or remove each other's lines. When a write fails
/// in the middle of a line, that partial line is cut off again, but only while the file still
/// ends where this write ended. `scratch` is working space.
AppendResult append_whole_lines(int fd, const AppendOptions& options,
                                const std::vector<struct iovec>& runs,
                                std::vector<struct iovec>& scratch);

/// One line appended in pieces, for a line too long to be held: a regular file stays locked from
/// the first piece to the last, so that other runs never see the line torn, and the line is cut
/// back off the file when it cannot be finished.
class LineStream {
 public:
  /// Locks the file, as append_whole_lines() does, and checks its end if asked.
  LineStream(int fd, const AppendOptions& options);
  /// Cuts back an unfinished line and releases the lock.
  ~LineStream();
  LineStream(const LineStream&) = delete;
  LineStream& operator=(const LineStream&) = delete;

  /// Appends the next bytes of the line; false once a write failed or was interrupted (the rest
  /// is not written).
  bool write(std::string_view bytes);

  /// The line is whole, its line feed written: releases the lock.
  AppendResult finish();

  /// The line cannot be finished: cuts it back off the file (only while the file still ends
  /// where this line's bytes end) and releases the lock.
  AppendResult abandon();

 private:
  AppendResult end(bool whole);

  int fd_;
  AppendOptions options_;
  bool locked_ = false;
  AppendResult result_;
  bool ended_ = false;
};
