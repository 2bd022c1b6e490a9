// Appending whole lines to an aspect file that other runs may append to at the same time, and
// the one way a file is ever cut back. A regular file is appended to under an advisory lock
// (flock) that every run takes, so that runs never tear or cut each other's lines; every wait,
// for that lock or for the reader of a FIFO, ends when an interrupt comes.
//
// What a file holds is never lost: before each append, a partial last line (a run killed in the
// middle of a write, a line someone typed without its line feed) is moved to NAME.partial beside
// the file, so that the lines appended after it are not glued to it; and the file is only ever
// cut back to where this run's own bytes begin, while it still ends where they end.
#pragma once

#include <sys/file.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "table/aspect_ratio.h"
#include "write/aspect_file.h"

/// After waiting this long for another process's lock, the wait says so, once.
constexpr int kLockNoticeMs = 2000;

/// Called, once, when a lock has been waited for kLockNoticeMs.
using LockWaitNotice = std::function<void()>;

/// The advisory lock that runs appending to one file share, held from take() to release() or
/// the end of its scope. A file system without locks is written all the same.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() { release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  /// Takes the lock, waiting while another process holds it, in a way an interrupt ends: false
  /// when one came first. `notice`, when given, hears of a long wait.
  bool take(const LockWaitNotice* notice) {
    held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0 || take_waiting(notice);
    return held_;
  }

  /// Releases the lock, when held.
  void release();

 private:
  bool take_waiting(const LockWaitNotice* notice) const;

  int fd_;
  bool held_ = false;
};

/// Cuts the file back to `to`, but only while it still ends at `end`: bytes after `end` are
/// another writer's, and stay. The caller holds the file's lock. The one truncation of aspect
/// files: a partial line moved away, a failed write's partial line, lines of a damaged table.
bool cut_back(int fd, uint64_t end, uint64_t to);

/// What an append found after a file's last line feed before it wrote.
struct PartialLine {
  uint64_t bytes = 0;  ///< Bytes of a partial last line; 0 when the file ended with a line feed.
  bool moved = false;  ///< They were moved to the file's .partial, which holds them now.
  int error = 0;       ///< Why they could not be moved: a line feed was written after them;
                       ///< errno, or kPartialFileNotRegular.
};

/// PartialLine::error when the .partial is there but is not a regular file (a FIFO, a device):
/// it is not opened for writing, which could wait for good or lose the bytes.
inline constexpr int kPartialFileNotRegular = -1;

/// Where an aspect file lies, for the file its partial last line is moved to.
struct FilePlace {
  int directory_fd = -1;  ///< The directory its name resolves against.
  AspectRatio ratio;      ///< The ratio it is named after there.
};

/// How to append to one file.
struct AppendOptions {
  bool regular = false;   ///< A regular file: locked, checked for a partial last line, and cut
                          ///< back on failure. Anything else (a FIFO, a device) is written as it
                          ///< comes, opened non-blocking: whole lines of up to PIPE_BUF at once.
  bool exact = false;     ///< Where the bytes lie must be known for sure, for a cut-back later:
                          ///< a writer that takes no lock is looked for (one more system call).
  bool readable = false;  ///< Its end can be read (opened for reading too), so a partial last
                          ///< line is looked for; a file that cannot be read is appended to as
                          ///< it is.
  uint64_t known_end = UINT64_MAX;   ///< Where this run's last append to it ended, if known: a
                                     ///< file still ending there needs no reading of its end.
  const FilePlace* place = nullptr;  ///< For the .partial file; required if readable.
  const LockWaitNotice* on_long_lock_wait = nullptr;  ///< Hears of a long lock wait.
};

/// What an append did.
struct AppendResult {
  size_t written = 0;         ///< Bytes that reached the file and stay there.
  int error = 0;              ///< errno of the write that failed; 0 when all were written.
  bool interrupted = false;   ///< An interrupt ended a wait: error is EINTR, nothing written.
  bool partial_left = false;  ///< A partial line of this append could not be cut back.
  PartialLine found;          ///< What the file held after its last line feed, before.
  uint64_t start = 0;         ///< Of a regular file: where the bytes written begin,
  uint64_t end = 0;           ///< and where they end, the file's end after the append.
  bool interleaved = false;   ///< A writer that takes no lock wrote among them: where they lie
                              ///< is not known, and they are never cut back.
};

/// One append of whole lines to a file opened with O_APPEND, given in pieces. A regular file is
/// locked from the making to finish(), and a partial last line found there is moved away first;
/// nothing but whole lines of this append stays in it once it is finished.
class Append {
 public:
  /// Takes the lock (when an interrupt ends the wait, nothing is written and finish() tells it)
  /// and sets a partial last line aside.
  Append(int fd, const AppendOptions& options);
  /// Finishes the append as cut short, if finish() was not called.
  ~Append();
  Append(const Append&) = delete;
  Append& operator=(const Append&) = delete;

  /// Writes the pieces, in as few writev calls as the system allows; `scratch` is working
  /// space. False once a write failed or a wait was interrupted: what follows is not written.
  bool write(std::span<const struct iovec> pieces, std::vector<struct iovec>& scratch);

  /// Writes the bytes; false as above.
  bool write(std::string_view bytes);

  /// Ends the append and releases the lock. `whole`: every line given ended with its line feed;
  /// then only a line the failure left without one is cut back. Otherwise (a line that cannot be
  /// finished) all that was written is.
  AppendResult finish(bool whole);

 private:
  void note_written(const char* data, size_t size);

  int fd_;
  AppendOptions options_;
  FileLock lock_;
  AppendResult result_;
  size_t since_line_feed_ = 0;  // bytes written after the last line feed written
  bool finished_ = false;
};

/// Writes the pieces, whole lines, as one Append.
AppendResult append_whole_lines(int fd, const AppendOptions& options,
                                std::span<const struct iovec> pieces,
                                std::vector<struct iovec>& scratch);

/// How to append to an open aspect file: as it was opened, and as this run's last append through
/// it left its end. The rest as AppendOptions says.
inline AppendOptions append_options(const OpenAspectFile& file, bool exact, const FilePlace* place,
                                    const LockWaitNotice* on_long_lock_wait) {
  AppendOptions options;
  options.regular = file.regular;
  options.exact = exact;
  options.readable = file.readable;
  options.known_end = file.known_end;
  options.place = place;
  options.on_long_lock_wait = on_long_lock_wait;
  return options;
}

/// Keeps where an append left the end of a regular file, for the next append's options.
inline void note_end(OpenAspectFile& file, const AppendResult& result) {
  if (!file.regular || result.interrupted) {
    return;
  }
  // A file left ending in a partial line of this run's must be looked at again before the next
  // append; otherwise it ends with a line feed where this append ended.
  file.known_end = result.partial_left ? UINT64_MAX : result.end;
}
