// Decompressing a table as it is read: the format is known by the first bytes of the data,
// whatever the table is called, and each format is decoded by the library made for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

/// The formats a table may come in.
enum class Compression { kNone, kGzip, kBzip2, kXz, kZstd };

/// Bytes at the start of a table enough to tell its format.
constexpr size_t kMagicBytes = 6;

/// The format whose magic bytes start the data; kNone for anything else, plain text included.
Compression detect_compression(const unsigned char* data, size_t size);

/// What a decoding step did.
enum class DecodeStatus { kProgress, kEndOfStream, kError };

/// A streaming decoder that reads concatenated members or frames through, as zcat does.
class Decoder {
 public:
  virtual ~Decoder() = default;

  /// Decodes from *in, moving *in and *in_size past what it used, into out; *produced tells how
  /// many bytes it wrote. kEndOfStream when a member ended where *in now points; what follows,
  /// if anything, is the next member.
  virtual DecodeStatus decode(const unsigned char** in, size_t* in_size, char* out, size_t out_size,
                              size_t* produced) = 0;

  /// Called when the input has ended: writes what is left into out and says kEndOfStream when
  /// the data ended where a member did, kError when it was cut short.
  virtual DecodeStatus finish(char* out, size_t out_size, size_t* produced) = 0;

  /// The reason of the last kError, in the decoder's words.
  const std::string& error() const { return error_; }

 protected:
  std::string error_;
};

/// A decoder for the format; never for kNone.
std::unique_ptr<Decoder> make_decoder(Compression compression);
