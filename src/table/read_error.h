// Why a table could not be read: a record the source and its decoders make with the helpers
// below, and the command line words, so that every console text is written in one place.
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
    kStartDiffers,    ///< the text before the line a table was started at is not the one
                      ///< expected: bytes and expected_bytes, lines the table has when fewer
  };

  /// A read of the table's descriptor failed with errno `error_number`.
  static ReadError system(int error_number);
  /// The compressed data is damaged, in the decoder's words.
  static ReadError decoder(std::string words);
  /// The compressed data ends inside a unit.
  static ReadError cut_short();
  /// Bytes after a compressed stream are neither another stream nor text.
  static ReadError trailing_garbage();
  /// Memory ran out, on whichever thread.
  static ReadError out_of_memory();
  /// The table ends `bytes` bytes into the magic number of the format called `name`.
  static ReadError cut_magic(std::string name, uint64_t bytes);
  /// A file of `expected_bytes` when opened ended after `bytes`.
  static ReadError shrank(uint64_t bytes, uint64_t expected_bytes);
  /// A zstd frame's window of 2^window_log bytes is beyond what the decoder reads unasked.
  static ReadError window_too_large(int window_log);

  /// The `lines` lines before the table's start line, `bytes` long, are not the text expected,
  /// of `expected_bytes`; or the table ended after `lines`, fewer than the `expected_lines` to
  /// be skipped.
  static ReadError start_differs(uint64_t bytes, uint64_t expected_bytes, uint64_t lines,
                                 uint64_t expected_lines);

  /// True for any error, false for kNone.
  bool failed() const { return kind != Kind::kNone; }

  /// True for the error of compressed data that ends inside a unit (cut_short()).
  bool is_cut_short() const;

  Kind kind = Kind::kNone;
  int system_error = 0;  ///< errno, for kSystem.
  std::string detail;    ///< kDecoder: the decoder's words; kForeignFormat, kCutMagic: the
                         ///< format's name, as its tool is called.
  std::string command;   ///< kForeignFormat: the command that writes the table to standard output,
                         ///< to be followed by the file's name.
  std::string filter_command;  ///< kForeignFormat: the same reading its standard input; empty
                               ///< when its tool reads the format from a file only.
  bool archive = false;        ///< kForeignFormat: an archive of files, not one compressed stream.
  uint64_t bytes = 0;  ///< kCutMagic: the table's size; kShrank: the bytes read before the end.
  uint64_t expected_bytes = 0;  ///< kShrank: the file's size when it was opened.
  int window_log = 0;           ///< kWindowTooLarge: the window is 2^window_log bytes.
  uint64_t lines = 0;  ///< kStartDiffers: the lines read before the start, or before the end.
  uint64_t expected_lines = 0;  ///< kStartDiffers: the lines before the start line.
};
