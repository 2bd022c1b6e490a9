// Where the bytes of a table come from: the opened table file, read as it is, or decompressed
// when its first bytes are those of gzip, bzip2, xz or zstd.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "decoders.h"

/// Opens the table for reading and fills *info; -1 with errno set when it cannot be opened or is
/// a directory (EISDIR), which is no table.
int open_table(const char* name, struct stat* info);

/// What a read from a table source gave.
enum class SourceStatus { kData, kEnd, kInterrupted, kError };

/// The bytes of a table, decompressed if need be, read in order from a descriptor that stays
/// the caller's.
class TableSource {
 public:
  /// Reads from fd, of the type in info; a table that is no regular file (a pipe, a terminal)
  /// is waited on in a way an interrupt can end, and a pipe is given a larger buffer.
  TableSource(int fd, const struct stat& info);
  ~TableSource();
  TableSource(const TableSource&) = delete;
  TableSource& operator=(const TableSource&) = delete;

  /// Reads up to size bytes of the table into `to`, at least one unless the status is not kData.
  SourceStatus read(char* to, size_t size, size_t* got);

  /// Bytes read from the table's descriptor so far: compressed bytes for a compressed table, so
  /// that they compare with the size of its file.
  uint64_t bytes_read() const { return bytes_read_; }

  /// The format of the table, known after the first read.
  Compression compression() const { return compression_; }

  /// The reason of the last kError, in the system's or the decoder's words.
  const std::string& error() const { return error_; }

 private:
  SourceStatus read_raw(unsigned char* to, size_t size, size_t* got);
  SourceStatus start();
  SourceStatus read_decoded(char* to, size_t size, size_t* got);

  int fd_;
  bool regular_file_;
  bool started_ = false;
  Compression compression_ = Compression::kNone;
  std::unique_ptr<Decoder> decoder_;
  std::unique_ptr<unsigned char[]> input_;  // raw bytes read ahead: the magic, or the decoder's
                                            // input; kInputSize bytes
  size_t input_begin_ = 0;
  size_t input_end_ = 0;
  uint64_t bytes_read_ = 0;
  bool raw_ended_ = false;
  bool at_member_end_ = false;  // the decoder ended a member and has taken nothing since
  bool failed_ = false;         // the decoder failed after handing out its last bytes
  std::string error_;
};
