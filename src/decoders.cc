/*
 * Decodes gzip, bzip2, xz and zstd tables into text behind one Decoder interface, with error texts
 * worded for the user. detect_compression picks the format from the first bytes of the data, and
 * make_decoder builds the matching decoder. The caller repeatedly calls decode, which moves *in
 * and *in_size past the bytes it consumed, sets *produced, and returns progress, the end of a
 * stream, or an error with error_ set. Once the input runs out the caller calls finish, which
 * reports a table cut short when it ended inside a stream. After an end of stream, the next decode
 * call takes the following bytes as a further concatenated member, stream or frame.
 */
#include "decoders.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// The error text shared by every format's finish when input ends inside a stream.
constexpr const char* kCutShort = "unexpected end of compressed data";

// Sizes handed to the libraries whose counts are 32 bits wide.
unsigned int clamp_to_uint(size_t size) {
  // Bytes beyond UINT_MAX are simply not offered; since consumed counts come from the library's
  // remaining counts, they stay in *in_size for the next call.
  return static_cast<unsigned int>(std::min<size_t>(size, UINT_MAX));
}

// gzip, by ISA-L's inflater, which checks the header, the CRC-32 and the length of each member.
class GzipDecoder : public Decoder {
 public:
  // The inflate state is allocated once and set up for the first member here; later members reuse
  // it.
  GzipDecoder() : state_(std::make_unique<inflate_state>()) { start_member(); }

  DecodeStatus decode(const unsigned char** in, size_t* in_size, char* out, size_t out_size,
                      size_t* produced) override {
    // A finished member leaves the inflater done, so it is started afresh and the next bytes are
    // read as a new gzip member's header.
    if (member_ended_) {
      start_member();
    }
    state_->next_in = const_cast<uint8_t*>(*in);
    state_->avail_in = clamp_to_uint(*in_size);
    state_->next_out = reinterpret_cast<uint8_t*>(out);
    state_->avail_out = clamp_to_uint(out_size);
    // The amounts offered are kept so that the differences after the call give the bytes consumed
    // and produced.
    const uint32_t offered = state_->avail_in;
    const uint32_t room = state_->avail_out;
    const int result = isal_inflate(state_.get());
    *in += offered - state_->avail_in;
    *in_size -= offered - state_->avail_in;
    *produced = room - state_->avail_out;
    // The consumed and produced counts are set before an error is returned, so the caller still
    // sees how far decoding got.
    if (result < 0) {
      error_ = describe(result);
      return DecodeStatus::kError;
    }
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      member_ended_ = true;
      return DecodeStatus::kEndOfStream;
    }
    return DecodeStatus::kProgress;
  }

  // finish never yields more text here; it ends cleanly only right after a member's end, so a
  // table that fed no bytes at all is reported as cut short.
  DecodeStatus finish(char* /*out*/, size_t /*out_size*/, size_t* produced) override {
    *produced = 0;
    if (member_ended_) {
      return DecodeStatus::kEndOfStream;
    }
    error_ = kCutShort;
    return DecodeStatus::kError;
  }

 private:
  void start_member() {
    isal_inflate_init(state_.get());
    // Makes the inflater expect a gzip wrapper rather than raw deflate data.
    state_->crc_flag = ISAL_GZIP;
    member_ended_ = false;
  }

  static std::string describe(int result) {
    switch (result) {
      case ISAL_INVALID_BLOCK:
        return "invalid deflate block";
      case ISAL_INVALID_SYMBOL:
        return "invalid deflate symbol";
      case ISAL_INVALID_LOOKBACK:
        return "invalid lookback distance";
      case ISAL_INVALID_WRAPPER:
        return "invalid gzip header";
      case ISAL_UNSUPPORTED_METHOD:
        return "unsupported compression method";
      case ISAL_INCORRECT_CHECKSUM:
        return "incorrect checksum";
      default:
        return "gzip decoding failed (" + std::to_string(result) + ")";
    }
  }

  std::unique_ptr<inflate_state> state_;  // large: kept off the stack
  bool member_ended_ = false;
};

// bzip2, by libbz2, which checks the CRC of each block and of each stream.
class Bzip2Decoder : public Decoder {
 public:
  ~Bzip2Decoder() override { end_stream(); }

  DecodeStatus decode(const unsigned char** in, size_t* in_size, char* out, size_t out_size,
                      size_t* produced) override {
    // A bzip2 stream is opened lazily, on the first decode and again after each stream's end,
    // which reads concatenated streams; 0 and 0 ask for no verbosity and the normal, faster memory
    // use.
    if (!active_) {
      stream_ = bz_stream{};
      if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
        error_ = "out of memory";
        return DecodeStatus::kError;
      }
      active_ = true;
    }
    stream_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(*in));
    stream_.avail_in = clamp_to_uint(*in_size);
    stream_.next_out = out;
    stream_.avail_out = clamp_to_uint(out_size);
    const unsigned int offered = stream_.avail_in;
    const unsigned int room = stream_.avail_out;
    const int result = BZ2_bzDecompress(&stream_);
    *in += offered - stream_.avail_in;
    *in_size -= offered - stream_.avail_in;
    *produced = room - stream_.avail_out;
    // The ended stream is freed and active_ cleared, so the next decode opens a new one and finish
    // accepts the end.
    if (result == BZ_STREAM_END) {
      end_stream();
      return DecodeStatus::kEndOfStream;
    }
    if (result != BZ_OK) {
      error_ = result == BZ_DATA_ERROR         ? "data integrity error (CRC mismatch)"
               : result == BZ_DATA_ERROR_MAGIC ? "bad magic number in bzip2 data"
               : result == BZ_MEM_ERROR        ? "out of memory"
                                        : "bzip2 decoding failed (" + std::to_string(result) + ")";
      return DecodeStatus::kError;
    }
    return DecodeStatus::kProgress;
  }

  DecodeStatus finish(char* /*out*/, size_t /*out_size*/, size_t* produced) override {
    *produced = 0;
    // No open stream means input stopped between streams, or before any began, so an empty table
    // ends cleanly.
    if (!active_) {
      return DecodeStatus::kEndOfStream;
    }
    error_ = kCutShort;
    return DecodeStatus::kError;
  }

 private:
  void end_stream() {
    if (active_) {
      BZ2_bzDecompressEnd(&stream_);
      active_ = false;
    }
  }

  bz_stream stream_{};
  bool active_ = false;
};

// xz, by liblzma, which reads concatenated streams and their padding itself, and checks each
// block's check.
class XzDecoder : public Decoder {
 public:
  XzDecoder() {
    // UINT64_MAX sets no memory limit; a failed setup is only flagged here and reported by the
    // first decode or finish.
    if (lzma_stream_decoder(&stream_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
      failed_ = true;
    }
  }
  ~XzDecoder() override { lzma_end(&stream_); }

  DecodeStatus decode(const unsigned char** in, size_t* in_size, char* out, size_t out_size,
                      size_t* produced) override {
    return step(in, in_size, out, out_size, produced, LZMA_RUN);
  }

  // Called with no input and LZMA_FINISH so liblzma can flush what it still holds and tell a
  // complete end from a truncated one; unlike the other formats, this may still produce text.
  DecodeStatus finish(char* out, size_t out_size, size_t* produced) override {
    const unsigned char* none = nullptr;
    size_t none_size = 0;
    return step(&none, &none_size, out, out_size, produced, LZMA_FINISH);
  }

 private:
  DecodeStatus step(const unsigned char** in, size_t* in_size, char* out, size_t out_size,
                    size_t* produced, lzma_action action) {
    *produced = 0;
    if (failed_) {
      error_ = "out of memory";
      return DecodeStatus::kError;
    }
    stream_.next_in = *in;
    stream_.avail_in = *in_size;
    stream_.next_out = reinterpret_cast<uint8_t*>(out);
    stream_.avail_out = out_size;
    // The bytes consumed are taken from *in_size before it is overwritten with what remains.
    const lzma_ret result = lzma_code(&stream_, action);
    *in += *in_size - stream_.avail_in;
    *in_size = stream_.avail_in;
    *produced = out_size - stream_.avail_out;
    switch (result) {
      case LZMA_OK:
        return DecodeStatus::kProgress;
      case LZMA_STREAM_END:
        return DecodeStatus::kEndOfStream;
      case LZMA_DATA_ERROR:
        error_ = "compressed data is corrupt";
        break;
      case LZMA_FORMAT_ERROR:
        error_ = "file format not recognized";
        break;
      case LZMA_OPTIONS_ERROR:
        error_ = "unsupported options";
        break;
      // liblzma reports no possible progress this way, such as at LZMA_FINISH inside a stream, so
      // it is worded as data cut short.
      case LZMA_BUF_ERROR:
        error_ = kCutShort;
        break;
      case LZMA_MEM_ERROR:
      case LZMA_MEMLIMIT_ERROR:
        error_ = "out of memory";
        break;
      default:
        error_ = "xz decoding failed (" + std::to_string(static_cast<int>(result)) + ")";
        break;
    }
    return DecodeStatus::kError;
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool failed_ = false;
};

// zstd, by libzstd, which reads frame after frame and checks each frame's checksum if it has
// one.
class ZstdDecoder : public Decoder {
 public:
  // ZSTD_createDStream may return null; decode then reports out of memory.
  ZstdDecoder() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }

  DecodeStatus decode(const unsigned char** in, size_t* in_size, char* out, size_t out_size,
                      size_t* produced) override {
    *produced = 0;
    if (stream_ == nullptr) {
      error_ = "out of memory";
      return DecodeStatus::kError;
    }
    ZSTD_inBuffer input{*in, *in_size, 0};
    ZSTD_outBuffer output{out, out_size, 0};
    const size_t result = ZSTD_decompressStream(stream_, &output, &input);
    *in += input.pos;
    *in_size -= input.pos;
    *produced = output.pos;
    if (ZSTD_isError(result) != 0) {
      error_ = ZSTD_getErrorName(result);
      return DecodeStatus::kError;
    }
    // A result of 0 means a frame was decoded and flushed whole; any other value means more input
    // is needed, so finish would report a cut.
    frame_ended_ = result == 0;
    return frame_ended_ ? DecodeStatus::kEndOfStream : DecodeStatus::kProgress;
  }

  DecodeStatus finish(char* /*out*/, size_t /*out_size*/, size_t* produced) override {
    *produced = 0;
    if (frame_ended_) {
      return DecodeStatus::kEndOfStream;
    }
    error_ = kCutShort;
    return DecodeStatus::kError;
  }

 private:
  ZSTD_DStream* stream_;
  bool frame_ended_ = true;  // no frame begun
};

}  // namespace

Compression detect_compression(const unsigned char* data, size_t size) {
  const auto starts_with = [&](std::initializer_list<unsigned char> magic) {
    // The size is checked first, so data shorter than a signature is never read past its end.
    return size >= magic.size() && std::equal(magic.begin(), magic.end(), data);
  };
  if (starts_with({0x1f, 0x8b})) {
    return Compression::kGzip;
  }
  // Beyond its three letters, bzip2 data must hold a digit from 1 to 9 as its fourth byte.
  if (starts_with({'B', 'Z', 'h'}) && size >= 4 && data[3] >= '1' && data[3] <= '9') {
    return Compression::kBzip2;
  }
  if (starts_with({0xfd, '7', 'z', 'X', 'Z', 0x00})) {
    return Compression::kXz;
  }
  if (starts_with({0x28, 0xb5, 0x2f, 0xfd})) {
    return Compression::kZstd;
  }
  // Anything else, empty data included, is taken as uncompressed.
  return Compression::kNone;
}

std::unique_ptr<Decoder> make_decoder(Compression compression) {
  switch (compression) {
    case Compression::kGzip:
      return std::make_unique<GzipDecoder>();
    case Compression::kBzip2:
      return std::make_unique<Bzip2Decoder>();
    case Compression::kXz:
      return std::make_unique<XzDecoder>();
    case Compression::kZstd:
      return std::make_unique<ZstdDecoder>();
    case Compression::kNone:
      break;
  }
  // kNone gets no decoder, only a null pointer.
  return nullptr;
}
