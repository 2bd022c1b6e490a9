// Why a table could not be read: a record the source and its decoders fill in, and the command
// line words, so that every console text is written in one place.
#pragma once

#include <cstdint>
#include <string>

/// Why a table could not be read, for the command line to word.
struct ReadError {
  /// What went wrong.
  enum class Kind {
    kNone,            ///< nothing: the table was read
    kSystem,          ///< a read failed: system_error
    kDecoder,         ///< the compressed data is damaged or cut short: detail, the decoder's words
    kForeignFormat,   ///< compressed in a format tavrin knows but does not read: detail, command
    kCutMagic,        ///< the table ends inside the magic number of a format: detail, bytes
    kShrank,          ///< a file ended before the size it had when opened: bytes, expected_bytes
    kWindowTooLarge,  ///< a zstd frame's window is beyond the decoder's limit: window_log
    kOutOfMemory,     ///< memory ran out
  };

  Kind kind = Kind::kNone;
  int system_error = 0;  ///< errno, for kSystem.
  std::string detail;    ///< kDecoder: the decoder's words; kForeignFormat, kCutMagic: the
                         ///< format's name, as its tool is called.
  std::string command;   ///< kForeignFormat: the command that writes the table to standard output,
                         ///< to be followed by the file's name.
  bool archive = false;  ///< kForeignFormat: an archive of files, not one compressed stream.
  uint64_t bytes = 0;    ///< kCutMagic: the table's size; kShrank: the bytes read before the end.
  uint64_t expected_bytes = 0;  ///< kShrank: the file's size when it was opened.
  int window_log = 0;           ///< kWindowTooLarge: the window is 2^window_log bytes.
};
