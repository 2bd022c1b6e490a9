// Where the bytes of a table come from: the opened table file, read as it is.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

/// Opens the table for reading and fills *info; -1 with errno set when it cannot be opened or is
/// a directory (EISDIR), which is no table.
int open_table(const char* name, struct stat* info);

/// What a read from a table source gave.
enum class SourceStatus { kData, kEnd, kInterrupted, kError };

/// The bytes of a table, read in order from a descriptor that stays the caller's.
class TableSource {
 public:
  /// Reads from fd; a table that is no regular file (a pipe, a terminal) is waited on in a way
  /// an interrupt can end.
  TableSource(int fd, bool regular_file);

  /// Reads up to size bytes into `to`, at least one unless the status is not kData.
  SourceStatus read(char* to, size_t size, size_t* got);

  /// The reason of the last kError, in the system's words.
  const std::string& error() const { return error_; }

 private:
  int fd_;
  bool regular_file_;
  std::string error_;
};
