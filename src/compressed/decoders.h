// Decompressing a table as it is read, each format by the library made for it. A decoder owns
// where it stands in the data: inside a member or frame, between two, or past the end, and so
// it alone tells a clean end, a cut, the bytes after the last member and where a member's check
// passed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "compressed/formats.h"
#include "table/read_error.h"

/// What a decoding step did.
enum class DecodeStatus {
  kProgress,         ///< It took or wrote bytes; call again, with more input once it took all.
  kNeedInput,        ///< It can go no further without more input after the bytes it left.
  kUnitEnd,          ///< A member or frame ended in this step and its checks passed.
  kEnd,              ///< The data ended where a member or frame did.
  kTrailingGarbage,  ///< Bytes follow that start no unit of the format: left unread, in the
                     ///< input or in take_unread().
  kError,            ///< The data cannot be read; the error says why.
};

/// Text a decoder decoded into memory of its own and lends out instead of copying it: a whole
/// unit whose checks passed. `head` bytes before the text are the borrower's to write (the start
/// of a line the text ends), and kScanPadding readable bytes follow it.
struct LentText {
  char* text = nullptr;
  size_t size = 0;
  size_t head = 0;
  std::shared_ptr<char[]> memory;  ///< Holds the text for as long as a borrower keeps a copy.
};

/// A decoder that decodes in order, reading concatenated members or frames through, as zcat
/// does.
class Decoder {
 public:
  virtual ~Decoder() = default;

  /// Decodes from *in, moving *in and *in_size past what it took, into out; *produced tells how
  /// many bytes it wrote, which are the table's whatever the status. input_ended says that no
  /// byte follows those offered. Once it said kEnd, kTrailingGarbage or kError, it says so again.
  virtual DecodeStatus decode(const unsigned char** in, size_t* in_size, bool input_ended,
                              char* out, size_t out_size, size_t* produced, ReadError* error) = 0;

  /// As decode(), but a unit decoded whole into memory of the decoder's may be lent in *lent
  /// (its size then not 0, *produced 0) rather than copied into out. Decoders that decode as
  /// they go lend nothing.
  virtual DecodeStatus decode_lending(const unsigned char** in, size_t* in_size, bool input_ended,
                                      char* out, size_t out_size, size_t* produced, LentText* lent,
                                      ReadError* error) {
    *lent = LentText{};
    return decode(in, in_size, input_ended, out, out_size, produced, error);
  }

  /// After kTrailingGarbage: the bytes it took from the input and holds past its last unit,
  /// which come before those it left in the input. Most decoders take none ahead.
  virtual std::string take_unread() { return {}; }

  /// Of the bytes it took, those whose text it has not all handed out yet. A decoder that decodes
  /// as it goes tells none: what it holds is at most a block of its format, small beside a table.
  virtual uint64_t input_held() const { return 0; }
};

/// A decoder for the format; never for kNone. It starts at a unit's first byte, or, when
/// after_unit, after a unit: at another one's, at padding or trailing garbage, or at the end.
/// An xz decoder may use `threads` threads of liblzma's own.
std::unique_ptr<Decoder> make_decoder(Compression compression, bool after_unit = false,
                                      size_t threads = 1);

/// Frees what decode_at_once keeps from one unit for the next (xz blocks' dictionaries), once a
/// table's units are decoded.
void release_kept_decoder_memory();

/// Decodes the whole of one unit (a zstd frame, an xz stream of one block) into out at once, where
/// the format allows it and the text fits in `room`: kEnd, its checks passed, or kError. Nothing
/// when the format has no such way or the text does not fit; a Decoder, decoding in order, is then
/// needed.
std::optional<DecodeStatus> decode_at_once(Compression compression, const unsigned char* in,
                                           size_t in_size, char* out, size_t room, size_t* produced,
                                           ReadError* error);
