// The aspect files: one per aspect ratio, named p_q-psr.txt, each collecting the selected table
// lines of its ratio in the order of the table, appended across runs.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>

#include "table_line.h"

/// The name of the file that collects the lines of a ratio, such as "13_12-psr.txt".
std::string aspect_file_name(AspectRatio ratio);

/// Where the aspect files go and what must never be written to.
struct AspectFiles {
  int directory_fd = AT_FDCWD;                 ///< Directory that relative names resolve against.
  bool table_known = false;                    ///< True when the table's identity below is set.
  dev_t table_device = 0;                      ///< Device of the table being read.
  ino_t table_inode = 0;                       ///< Inode of the table being read.
  std::set<std::string> table_names_reported;  ///< Names already reported as being the table.
};

/// Records the table read from fd so that no line is ever appended to it.
void protect_table_file(AspectFiles& files, int fd);

/// What became of one line.
struct AppendOutcome {
  bool written = false;  ///< True when the whole line is now in its file.
  std::string error;     ///< Text for standard error, or empty when there is nothing new to say.
};

/// Appends the line and a line feed to the file of its ratio, created with mode 0666 under the
/// umask, in one write; a failed write is cut back so that no partial line remains.
AppendOutcome append_line_to_aspect_file(AspectFiles& files, AspectRatio ratio,
                                         std::string_view line);
