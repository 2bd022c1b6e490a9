// Recognising a table's format by its first bytes, whatever the table is called: the formats
// tavrin reads, those it knows by their magic number and refuses, and plain text, which is
// everything else (brotli and raw deflate, which have no magic number, included).
#pragma once

#include <cstddef>
#include <cstdint>

#include "table/read_error.h"

/// The formats a table is read in.
enum class Compression { kNone, kGzip, kBzip2, kXz, kLzma, kZstd, kLz4 };

/// A format known by its magic number.
struct KnownFormat {
  const char* name;     ///< As its tool is called ("lzip"), or "lz4 -l" for lz4's legacy format.
  const char* command;  ///< Writes a file of the format to standard output, decompressed, given
                        ///< the file's name after these words; nullptr for those tavrin reads.
  bool archive;         ///< An archive of files rather than one compressed stream.
  const char* filter_command = nullptr;  ///< The same reading its standard input; nullptr when
                                         ///< the tool reads the format from a file only.
};

/// What the first bytes of a table say it is.
struct Recognition {
  /// The answer.
  enum class Verdict {
    kUndecided,       ///< More bytes could change the answer.
    kReadable,        ///< compression: a format tavrin reads, or kNone for plain text.
    kSkippableFrame,  ///< A zstd/lz4 skippable frame of skip bytes comes first: skip it, look on.
    kForeign,         ///< format: a format tavrin does not read.
    kCutMagic,        ///< The table ends inside format's magic number.
    kPadding,         ///< After a stream: skip zero bytes of padding, then look on.
    kGarbage,         ///< After a stream: bytes that are neither a format's nor text.
  };

  Verdict verdict = Verdict::kUndecided;
  Compression compression = Compression::kNone;  ///< For kReadable.
  const KnownFormat* format = nullptr;           ///< For kForeign and kCutMagic.
  uint64_t skip = 0;  ///< For kSkippableFrame: with its header; for kPadding: the zeros.
};

/// Tells the format from the first size bytes of a table. complete says that no byte follows
/// them, when the verdict is never kUndecided. It is kUndecided only while the bytes are the
/// start of some magic number, so a plain first line is known as such however short it is.
Recognition recognise_format(const unsigned char* data, size_t size, bool complete);

/// At most how many bytes after a compressed stream tell text from garbage: those of its first
/// line, up to this many.
constexpr size_t kTextProbeBytes = 64;

/// Tells what follows the end of a compressed stream from its first size bytes, as
/// recognise_format() tells a table's start (another stream, of any format, follows as `cat`
/// joins tables), with two differences: zero bytes are padding, skipped; and bytes that would be
/// plain text are text only when their first line, up to kTextProbeBytes of it, holds no byte
/// that text never holds (NUL, DEL and the control bytes other than the blanks: tab, line feed,
/// vertical tab, form feed, carriage return); otherwise they are garbage.
Recognition recognise_after_stream(const unsigned char* data, size_t size, bool complete);

/// True when the four bytes at data open a zstd/lz4 skippable frame (magic 0x184D2A5?).
bool is_skippable_frame(const unsigned char* data);

/// The read error of a table in a format tavrin knows by its magic number and does not read.
ReadError foreign_format_error(const KnownFormat& format);
