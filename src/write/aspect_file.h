// What names an aspect file, what tells two names leading to one file apart from two files, and
// an aspect file opened.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <string>

#include "table/aspect_ratio.h"

/// The name of the file that collects the lines of a ratio, such as "13_12-psr.txt".
std::string aspect_file_name(AspectRatio ratio);

/// The same name, held in place for the system calls that look an aspect file up and open it,
/// which a run makes for every file of every batch: made without allocating.
class AspectFileName {
 public:
  explicit AspectFileName(AspectRatio ratio);

  /// The name, ended by a zero byte.
  const char* c_str() const { return text_; }

 private:
  // Two signed 64-bit numbers of up to 20 characters, "_", "-psr.txt" and the zero byte.
  char text_[2 * 20 + 1 + 8 + 1];
};

/// The file beside an aspect file that keeps a partial last line found at its end ("a run killed
/// in the middle of a write"), so that no line is glued onto it: "13_12-psr.txt.partial".
std::string partial_line_file_name(const std::string& aspect_file_name);

/// The identity of a file, which every name that leads to it shares.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

/// Where an aspect file's name led when it was last looked up.
struct NameLookup {
  bool exists = false;   ///< The name led to a file.
  FileId id;             ///< That file, when it exists.
  bool regular = false;  ///< That file is a regular one, which is locked and cut back.
};

/// The identity of the file a status was taken of.
inline FileId file_id_of(const struct stat& status) {
  return FileId{status.st_dev, status.st_ino};
}

/// An aspect file opened for appending.
struct OpenAspectFile {
  int fd = -1;            ///< Open with O_APPEND.
  FileId id;              ///< The file it is.
  bool regular = false;   ///< Only a regular file is locked and cut back.
  bool readable = false;  ///< Open for reading too: its end can be checked for a partial line.
  uint64_t known_end = UINT64_MAX;  ///< Where this run's last append through it ended, when it
                                    ///< ended with a line feed; set by whoever appends.
};
