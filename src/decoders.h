// Decompressing a table as it is read, each format by the library made for it. A decoder owns
// where it stands in the data: inside a member or frame, between two, or past the end, and so
// it alone tells a clean end, a cut, the bytes after the last member and where a member's check
// passed.
#pragma once

#include <cstddef>
#include <memory>

#include "formats.h"
#include "read_error.h"

/// What a decoding step did.
enum class DecodeStatus {
  kProgress,         ///< It took or wrote bytes; call again, with more input once it took all.
  kNeedInput,        ///< It can go no further without more input after the bytes it left.
  kUnitEnd,          ///< A member or frame ended in this step and its checks passed.
  kEnd,              ///< The data ended where a member or frame did.
  kTrailingGarbage,  ///< The data ended with bytes that are not of the format, left unread.
  kError,            ///< The data cannot be read; the error says why.
};

/// A streaming decoder that reads concatenated members or frames through, as zcat does.
class Decoder {
 public:
  virtual ~Decoder() = default;

  /// Decodes from *in, moving *in and *in_size past what it took, into out; *produced tells how
  /// many bytes it wrote, which are the table's whatever the status. input_ended says that no
  /// byte follows those offered. Once it said kEnd, kTrailingGarbage or kError, it says so again.
  virtual DecodeStatus decode(const unsigned char** in, size_t* in_size, bool input_ended,
                              char* out, size_t out_size, size_t* produced, ReadError* error) = 0;
};

/// A decoder for the format; never for kNone.
std::unique_ptr<Decoder> make_decoder(Compression compression);
