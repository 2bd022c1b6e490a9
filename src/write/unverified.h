// Lines appended from table text that is not verified yet: the text of a compressed unit (a gzip
// member, a zstd frame...) decoded as it came, whose check passes or fails only at the unit's
// end. They are written all the same, for speed and for live pipes, and remembered here, file by
// file, so that they can be cut back should the check fail: then every aspect file holds what
// it held before the run and lines of verified text only.
//
// Lines are appended in table order, and the verified end only moves forward, to a place in the
// text of the newest chunk or after it: once it moves, every line appended before is verified
// but a long line still being written. So a file's unverified lines always lie together at its
// end, from the first of them to where this run's last append ended, unless another writer
// appended among them: then they cannot be cut without cutting another run's lines, and stay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "select/aspect_ratio.h"
#include "write/append.h"
#include "write/aspect_file.h"
#include "write/file_events.h"

/// Lines this run appended to one file that may have to be cut back.
struct AppendedLines {
  FileId id;                 ///< The file.
  AspectRatio ratio;         ///< The name it was reached by.
  int fd = -1;               ///< A descriptor of it, when one is held: it is cut back through
                             ///< this one even once moved or removed; else it is found by name.
  uint64_t begin = 0;        ///< Where the lines begin in the file.
  uint64_t end = 0;          ///< Where this run's last append to it ended.
  uint64_t lines = 0;        ///< How many they are.
  bool interleaved = false;  ///< Another writer appended among them.
};

/// Cuts the lines back off their file, under its lock, while the file still ends where this
/// run's last append ended; the event tells what came of it (kCutBack, kCutBackBlocked,
/// kCutBackInterrupted), naming the file by the name it has now when it was moved. A file
/// removed meanwhile took the lines with it: nothing to tell (none). The lock wait tells
/// `notice` when it lasts.
std::optional<FileEvent> cut_back_lines(const AppendedLines& lines, int directory_fd,
                                        const NoticeSink& notice);

/// An append of one batch or one long line to a file, as the writer saw it.
struct AppendNote {
  FileId id;                      ///< The file.
  AspectRatio ratio;              ///< The name it was reached by.
  int fd = -1;                    ///< The descriptor it was written through.
  uint64_t start = 0;             ///< Where the append began in the file.
  uint64_t unverified_start = 0;  ///< Where its lines from unverified text begin.
  uint64_t end = 0;               ///< Where it ended.
  uint64_t lines = 0;             ///< Lines from unverified text it holds.
  uint64_t table_end = 0;         ///< Where in the table's text the last of them ends.
  bool interleaved = false;       ///< Another writer wrote among its bytes.
};

/// The lines of unverified text this run appended, file by file.
class UnverifiedLines {
 public:
  /// Holds at most `most_descriptors` descriptors of files with such lines.
  explicit UnverifiedLines(size_t most_descriptors) : most_descriptors_(most_descriptors) {}
  ~UnverifiedLines();
  UnverifiedLines(const UnverifiedLines&) = delete;
  UnverifiedLines& operator=(const UnverifiedLines&) = delete;

  /// The table's text is verified up to `position` (it only moves forward): lines ending there
  /// or before stay for good.
  void verified_to(uint64_t position);

  /// How much of the table's text is verified.
  uint64_t verified_end() const { return verified_end_; }

  /// Records an append (every append to a regular file that holds lines of unverified text, or
  /// that follows such lines in the file).
  void note(const AppendNote& append);

  /// True when no line of unverified text is in a file.
  bool empty() const { return files_.empty(); }

  /// The next appends come from another table, whose text begins again at 0: the last one's
  /// lines are all verified or cut back.
  void begin_table();

  /// The table turned out damaged: cuts every file's unverified lines back, file by file in
  /// the order of their names, and tells what came of each.
  std::vector<FileEvent> cut_back_all(int directory_fd, const NoticeSink& notice);

 private:
  struct Entry {
    AppendedLines lines;
    uint64_t table_end = 0;  // where in the table's text the last of them ends
  };

  void forget(std::map<FileId, Entry>::iterator entry);

  size_t most_descriptors_;
  size_t descriptors_ = 0;
  uint64_t verified_end_ = 0;
  uint64_t least_table_end_ = UINT64_MAX;  // of the entries: none is forgotten before it
  std::map<FileId, Entry> files_;
};
