#include "compressed/decoders.h"

#include <bzlib.h>
#include <isa-l/igzip_lib.h>
#include <lz4frame.h>
#include <lzma.h>
// ZSTD_getFrameHeader, for the window a frame needs, is among libzstd's functions that are
// stable but not yet promoted; the shared library exports it.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace {

// Sizes handed to the libraries whose counts are 32 bits wide.
unsigned int clamp_to_uint(size_t size) {
  return static_cast<unsigned int>(std::min<size_t>(size, UINT_MAX));
}

// Fills in the error of a step that failed.
DecodeStatus fail(ReadError* error, ReadError why) {
  *error = std::move(why);
  return DecodeStatus::kError;
}

DecodeStatus fail(ReadError* error, std::string words) {
  return fail(error, ReadError::decoder(std::move(words)));
}

DecodeStatus out_of_memory(ReadError* error) {
  return fail(error, ReadError::out_of_memory());
}

// What a step with no progress means: more input is needed, or the data was cut short.
DecodeStatus starved(bool input_ended, ReadError* error) {
  return input_ended ? fail(error, ReadError::cut_short()) : DecodeStatus::kNeedInput;
}

// A format read as a sequence of units (members, streams or frames), each decoded by one of the
// libraries and checked at its end. This class keeps where the data stands; each format says
// how a unit starts, how it is decoded and what may follow one. Bytes after a unit that start no
// other are left unread (kTrailingGarbage), for the caller to tell what they are: another
// format's stream, text, or garbage.
class UnitDecoder : public Decoder {
 public:
  /// Starts where the data is: at a unit's first byte, or after a unit.
  void start_after_unit() { place_ = Place::kBetweenUnits; }

  DecodeStatus decode(const unsigned char** in, size_t* in_size, bool input_ended, char* out,
                      size_t out_size, size_t* produced, ReadError* error) final {
    *produced = 0;
    for (;;) {
      switch (place_) {
        case Place::kUnitStart: {
          const DecodeStatus begun = begin_unit(*in, *in_size, input_ended, error);
          if (begun != DecodeStatus::kProgress) {
            place_ = begun == DecodeStatus::kError ? Place::kFailed : place_;
            return begun;
          }
          place_ = Place::kInUnit;
          break;
        }
        case Place::kInUnit: {
          const DecodeStatus status = run(in, in_size, input_ended, out, out_size, produced, error);
          if (status == DecodeStatus::kUnitEnd) {
            place_ = Place::kBetweenUnits;
            padding_ = 0;
          } else if (status == DecodeStatus::kError) {
            place_ = Place::kFailed;
          }
          return status;
        }
        case Place::kBetweenUnits:
          place_ = look_after_unit(in, in_size, input_ended);
          if (place_ == Place::kBetweenUnits) {
            return DecodeStatus::kNeedInput;
          }
          break;
        case Place::kEnded:
          return DecodeStatus::kEnd;
        case Place::kGarbage:
          return DecodeStatus::kTrailingGarbage;
        case Place::kFailed:
          return DecodeStatus::kError;
      }
    }
  }

 protected:
  /// At a unit's first byte: kProgress once the unit is begun, kNeedInput or kError.
  virtual DecodeStatus begin_unit(const unsigned char* in, size_t in_size, bool input_ended,
                                  ReadError* error) = 0;

  /// One library call inside a unit: kProgress, kNeedInput, kUnitEnd or kError.
  virtual DecodeStatus run(const unsigned char** in, size_t* in_size, bool input_ended, char* out,
                           size_t out_size, size_t* produced, ReadError* error) = 0;

  /// Bytes that tell whether another unit starts.
  virtual size_t magic_size() const = 0;

  /// Whether the magic_size() bytes at data start another unit.
  virtual bool starts_unit(const unsigned char* data) const = 0;

  /// Whether zero bytes after a unit are padding that is skipped; ends_padding then says
  /// whether that many zeros may end the data (at_end) or come before another unit.
  virtual bool skips_zeros() const { return false; }
  virtual bool ends_padding(uint64_t /*zeros*/, bool /*at_end*/) const { return false; }

 private:
  enum class Place { kUnitStart, kInUnit, kBetweenUnits, kEnded, kGarbage, kFailed };

  // After a unit: where the data stands now, kBetweenUnits while more input is needed to tell.
  Place look_after_unit(const unsigned char** in, size_t* in_size, bool input_ended) {
    if (skips_zeros()) {
      const auto* nonzero = std::find_if(*in, *in + *in_size, [](unsigned char b) { return b; });
      const auto zeros = static_cast<size_t>(nonzero - *in);
      padding_ += zeros;
      *in += zeros;
      *in_size -= zeros;
    }
    if (*in_size == 0) {
      if (!input_ended) {
        return Place::kBetweenUnits;
      }
      return padding_ == 0 || ends_padding(padding_, true) ? Place::kEnded : Place::kGarbage;
    }
    if (padding_ > 0 && !ends_padding(padding_, false)) {
      return Place::kGarbage;
    }
    if (*in_size < magic_size()) {
      return input_ended ? Place::kGarbage : Place::kBetweenUnits;
    }
    return starts_unit(*in) ? Place::kUnitStart : Place::kGarbage;
  }

  Place place_ = Place::kUnitStart;  // the first unit's magic was recognised before, unless
                                     // start_after_unit() says otherwise
  uint64_t padding_ = 0;             // zero bytes since the last unit ended
};

// gzip, by ISA-L's inflater, which checks the header, the CRC-32 and the length of each member.
// Zero bytes after the last member (a tape's or a block device's padding) end the data quietly,
// as gzip -d lets them.
class GzipDecoder final : public UnitDecoder {
 public:
  GzipDecoder() : state_(std::make_unique<inflate_state>()) {}

 protected:
  DecodeStatus begin_unit(const unsigned char* in, size_t in_size, bool input_ended,
                          ReadError* error) override {
    // The magic, the method and the flags. ISA-L passes the reserved flag bits, which RFC 1952
    // and gzip refuse: a header that sets them belongs to some other format.
    constexpr size_t kFlagsAt = 3;
    if (in_size <= kFlagsAt) {
      return starved(input_ended, error);
    }
    if ((in[kFlagsAt] & 0xe0) != 0) {
      return fail(error, "a gzip header has reserved flags set");
    }
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_GZIP;
    return DecodeStatus::kProgress;
  }

  DecodeStatus run(const unsigned char** in, size_t* in_size, bool input_ended, char* out,
                   size_t out_size, size_t* produced, ReadError* error) override {
    state_->next_in = const_cast<uint8_t*>(*in);
    state_->avail_in = clamp_to_uint(*in_size);
    state_->next_out = reinterpret_cast<uint8_t*>(out);
    state_->avail_out = clamp_to_uint(out_size);
    const uint32_t offered = state_->avail_in;
    const uint32_t room = state_->avail_out;
    const int result = isal_inflate(state_.get());
    const uint32_t used = offered - state_->avail_in;
    *in += used;
    *in_size -= used;
    *produced = room - state_->avail_out;
    if (result < 0) {
      return fail(error, describe(result));
    }
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      return DecodeStatus::kUnitEnd;
    }
    return used > 0 || *produced > 0 ? DecodeStatus::kProgress : starved(input_ended, error);
  }

  size_t magic_size() const override { return 2; }
  bool starts_unit(const unsigned char* data) const override {
    return data[0] == 0x1f && data[1] == 0x8b;
  }
  bool skips_zeros() const override { return true; }
  bool ends_padding(uint64_t /*zeros*/, bool at_end) const override { return at_end; }

 private:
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
};

// bzip2, by libbz2, which checks the CRC of each block and of each stream; a unit is a stream,
// since libbz2's interface does not show where a block ends.
class Bzip2Decoder final : public UnitDecoder {
 public:
  ~Bzip2Decoder() override { end_stream(); }
  Bzip2Decoder() = default;
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

 protected:
  DecodeStatus begin_unit(const unsigned char* /*in*/, size_t /*in_size*/, bool /*input_ended*/,
                          ReadError* error) override {
    end_stream();
    stream_ = bz_stream{};
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
      return out_of_memory(error);
    }
    active_ = true;
    return DecodeStatus::kProgress;
  }

  DecodeStatus run(const unsigned char** in, size_t* in_size, bool input_ended, char* out,
                   size_t out_size, size_t* produced, ReadError* error) override {
    stream_.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(*in));
    stream_.avail_in = clamp_to_uint(*in_size);
    stream_.next_out = out;
    stream_.avail_out = clamp_to_uint(out_size);
    const unsigned int offered = stream_.avail_in;
    const unsigned int room = stream_.avail_out;
    const int result = BZ2_bzDecompress(&stream_);
    const unsigned int used = offered - stream_.avail_in;
    *in += used;
    *in_size -= used;
    *produced = room - stream_.avail_out;
    switch (result) {
      case BZ_STREAM_END:
        end_stream();
        return DecodeStatus::kUnitEnd;
      case BZ_OK:
        return used > 0 || *produced > 0 ? DecodeStatus::kProgress : starved(input_ended, error);
      case BZ_DATA_ERROR:
        return fail(error, "data integrity error (CRC mismatch)");
      case BZ_DATA_ERROR_MAGIC:
        return fail(error, "bad magic number in bzip2 data");
      case BZ_MEM_ERROR:
        return out_of_memory(error);
      default:
        return fail(error, "bzip2 decoding failed (" + std::to_string(result) + ")");
    }
  }

  size_t magic_size() const override { return 4; }
  bool starts_unit(const unsigned char* data) const override {
    return data[0] == 'B' && data[1] == 'Z' && data[2] == 'h' && data[3] >= '1' && data[3] <= '9';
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

// xz, by liblzma, which checks each block's check and the stream's index; a unit is a stream,
// since liblzma does not show where a block ends. Streams may be followed by stream padding,
// zero bytes in fours. Also .lzma (LZMA-alone): one stream with no check of its own and nothing
// after it, as xz reads it.
class LzmaDecoder final : public UnitDecoder {
 public:
  /// .lzma when `alone`, else xz, decoded by `threads` threads of liblzma's where a stream's
  /// blocks allow it.
  LzmaDecoder(bool alone, size_t threads) : alone_(alone), threads_(threads) {}
  ~LzmaDecoder() override { lzma_end(&stream_); }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

 protected:
  DecodeStatus begin_unit(const unsigned char* /*in*/, size_t /*in_size*/, bool /*input_ended*/,
                          ReadError* error) override {
    const lzma_ret result = alone_         ? lzma_alone_decoder(&stream_, UINT64_MAX)
                            : threads_ > 1 ? threaded_decoder()
                                           : lzma_stream_decoder(&stream_, UINT64_MAX, 0);
    return result == LZMA_OK ? DecodeStatus::kProgress : describe(result, error);
  }

  DecodeStatus run(const unsigned char** in, size_t* in_size, bool input_ended, char* out,
                   size_t out_size, size_t* produced, ReadError* error) override {
    stream_.next_in = *in;
    stream_.avail_in = *in_size;
    stream_.next_out = reinterpret_cast<uint8_t*>(out);
    stream_.avail_out = out_size;
    const lzma_ret result = lzma_code(&stream_, input_ended ? LZMA_FINISH : LZMA_RUN);
    const size_t used = *in_size - stream_.avail_in;
    *in += used;
    *in_size -= used;
    *produced = out_size - stream_.avail_out;
    if (result == LZMA_STREAM_END) {
      return DecodeStatus::kUnitEnd;
    }
    if (result == LZMA_OK) {
      return used > 0 || *produced > 0 ? DecodeStatus::kProgress : starved(input_ended, error);
    }
    return describe(result, error);
  }

  // liblzma's threads take blocks far ahead of the text handed out; its progress tells the
  // input of the text decoded, which is counted in proportion to the text handed out of it.
  uint64_t input_held() const override {
    if (stream_.internal == nullptr) {
      return 0;  // no stream begun, or ended
    }
    uint64_t decoded_in = 0;
    uint64_t decoded_out = 0;
    lzma_get_progress(const_cast<lzma_stream*>(&stream_), &decoded_in, &decoded_out);
    uint64_t reached = decoded_in;
    if (decoded_out > stream_.total_out) {
      reached = static_cast<uint64_t>(static_cast<double>(decoded_in) *
                                      static_cast<double>(stream_.total_out) /
                                      static_cast<double>(decoded_out));
    }
    return stream_.total_in - std::min(stream_.total_in, reached);
  }

  size_t magic_size() const override { return 6; }
  bool starts_unit(const unsigned char* data) const override {
    return !alone_ && std::memcmp(data,
                                  "\xfd"
                                  "7zXZ\0",
                                  6) == 0;
  }
  bool skips_zeros() const override { return !alone_; }
  bool ends_padding(uint64_t zeros, bool /*at_end*/) const override { return zeros % 4 == 0; }

 private:
  static DecodeStatus describe(lzma_ret result, ReadError* error) {
    switch (result) {
      case LZMA_DATA_ERROR:
        return fail(error, "compressed data is corrupt");
      case LZMA_FORMAT_ERROR:
        return fail(error, "file format not recognized");
      case LZMA_OPTIONS_ERROR:
        return fail(error, "unsupported options");
      case LZMA_BUF_ERROR:
        return fail(error, ReadError::cut_short());
      case LZMA_MEM_ERROR:
      case LZMA_MEMLIMIT_ERROR:
        return out_of_memory(error);
      default:
        return fail(error, "xz decoding failed (" + std::to_string(static_cast<int>(result)) + ")");
    }
  }

  // liblzma's own threads decode the blocks of a stream side by side, in order, where the
  // stream's headers tell the blocks' sizes (as xz writes them with threads); a stream of one
  // block, or without sizes, is decoded on one thread all the same.
  lzma_ret threaded_decoder() {
#if LZMA_VERSION >= 50040002
    lzma_mt options{};
    options.threads = static_cast<uint32_t>(threads_);
    options.timeout = 0;
    // Past this, liblzma decodes on one thread rather than hold more blocks in memory.
    options.memlimit_threading = uint64_t{48} << 20;
    options.memlimit_stop = UINT64_MAX;
    return lzma_stream_decoder_mt(&stream_, &options);
#else
    return lzma_stream_decoder(&stream_, UINT64_MAX, 0);
#endif
  }

  const bool alone_;
  const size_t threads_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

// zstd and lz4 frames may be followed by skippable frames, which their libraries skip.
bool starts_frame(const unsigned char* data, const unsigned char (&magic)[4]) {
  return std::memcmp(data, magic, 4) == 0 || is_skippable_frame(data);
}

// zstd, by libzstd, which checks each frame's checksum if it has one. A frame whose window is
// beyond the library's default limit is refused by it; the frame's header tells how large.
class ZstdDecoder final : public UnitDecoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

 protected:
  DecodeStatus begin_unit(const unsigned char* in, size_t in_size, bool input_ended,
                          ReadError* error) override {
    if (stream_ == nullptr) {
      return out_of_memory(error);
    }
    ZSTD_frameHeader header{};
    const size_t result = ZSTD_getFrameHeader(&header, in, in_size);
    if (ZSTD_isError(result) == 0 && result > 0 && !input_ended) {
      return DecodeStatus::kNeedInput;  // the header is not all in yet
    }
    // A bad or cut header is the decoder's to report.
    window_size_ = ZSTD_isError(result) == 0 && result == 0 ? header.windowSize : 0;
    return DecodeStatus::kProgress;
  }

  DecodeStatus run(const unsigned char** in, size_t* in_size, bool input_ended, char* out,
                   size_t out_size, size_t* produced, ReadError* error) override {
    ZSTD_inBuffer input{*in, *in_size, 0};
    ZSTD_outBuffer output{out, out_size, 0};
    const size_t result = ZSTD_decompressStream(stream_, &output, &input);
    *in += input.pos;
    *in_size -= input.pos;
    *produced = output.pos;
    if (ZSTD_isError(result) != 0) {
      if (ZSTD_getErrorCode(result) == ZSTD_error_frameParameter_windowTooLarge &&
          window_size_ > 0) {
        return fail(
            error, ReadError::window_too_large(static_cast<int>(std::bit_width(window_size_ - 1))));
      }
      if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation) {
        return out_of_memory(error);
      }
      return fail(error, ZSTD_getErrorName(result));
    }
    if (result == 0) {
      return DecodeStatus::kUnitEnd;
    }
    return input.pos > 0 || output.pos > 0 ? DecodeStatus::kProgress : starved(input_ended, error);
  }

  size_t magic_size() const override { return 4; }
  bool starts_unit(const unsigned char* data) const override {
    static const unsigned char kMagic[4] = {0x28, 0xb5, 0x2f, 0xfd};
    return starts_frame(data, kMagic);
  }

 private:
  ZSTD_DStream* stream_;
  unsigned long long window_size_ = 0;  // of the frame being decoded, 0 when unknown
};

// lz4 frames, by liblz4's frame decoder, which checks the header's checksum and, when the
// frame has them, each block's checksum and the content's checksum at the frame's end.
class Lz4Decoder final : public UnitDecoder {
 public:
  Lz4Decoder() {
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context_, LZ4F_VERSION)) != 0) {
      context_ = nullptr;
    }
  }
  ~Lz4Decoder() override { LZ4F_freeDecompressionContext(context_); }
  Lz4Decoder(const Lz4Decoder&) = delete;
  Lz4Decoder& operator=(const Lz4Decoder&) = delete;

 protected:
  DecodeStatus begin_unit(const unsigned char* /*in*/, size_t /*in_size*/, bool /*input_ended*/,
                          ReadError* error) override {
    return context_ == nullptr ? out_of_memory(error) : DecodeStatus::kProgress;
  }

  DecodeStatus run(const unsigned char** in, size_t* in_size, bool input_ended, char* out,
                   size_t out_size, size_t* produced, ReadError* error) override {
    size_t used = *in_size;
    size_t wrote = out_size;
    const size_t result = LZ4F_decompress(context_, out, &wrote, *in, &used, nullptr);
    *in += used;
    *in_size -= used;
    *produced = wrote;
    if (LZ4F_isError(result) != 0) {
      return describe(LZ4F_getErrorName(result), error);
    }
    if (result == 0) {
      return DecodeStatus::kUnitEnd;
    }
    return used > 0 || wrote > 0 ? DecodeStatus::kProgress : starved(input_ended, error);
  }

  size_t magic_size() const override { return 4; }
  bool starts_unit(const unsigned char* data) const override {
    static const unsigned char kMagic[4] = {0x04, 0x22, 0x4d, 0x18};
    return starts_frame(data, kMagic);
  }

 private:
  // liblz4 names its errors after its own constants; the common ones in words.
  static DecodeStatus describe(std::string_view name, ReadError* error) {
    static const std::pair<std::string_view, const char*> kWords[] = {
        {"ERROR_contentChecksum_invalid", "incorrect content checksum"},
        {"ERROR_blockChecksum_invalid", "incorrect block checksum"},
        {"ERROR_headerChecksum_invalid", "incorrect header checksum"},
        {"ERROR_decompressionFailed", "compressed data is corrupt"},
        {"ERROR_frameType_unknown", "not an lz4 frame"},
        {"ERROR_frameSize_wrong", "the frame's content size is wrong"},
    };
    if (name == "ERROR_allocation_failed") {
      return out_of_memory(error);
    }
    for (const auto& [known, words] : kWords) {
      if (name == known) {
        return fail(error, words);
      }
    }
    return fail(error, "lz4 decoding failed (" + std::string(name) + ")");
  }

  LZ4F_dctx* context_ = nullptr;
};

}  // namespace

std::unique_ptr<Decoder> make_decoder(Compression compression, bool after_unit, size_t threads) {
  std::unique_ptr<UnitDecoder> decoder;
  switch (compression) {
    case Compression::kGzip:
      decoder = std::make_unique<GzipDecoder>();
      break;
    case Compression::kBzip2:
      decoder = std::make_unique<Bzip2Decoder>();
      break;
    case Compression::kXz:
      decoder = std::make_unique<LzmaDecoder>(false, threads);
      break;
    case Compression::kLzma:
      decoder = std::make_unique<LzmaDecoder>(true, 1);
      break;
    case Compression::kZstd:
      decoder = std::make_unique<ZstdDecoder>();
      break;
    case Compression::kLz4:
      decoder = std::make_unique<Lz4Decoder>();
      break;
    case Compression::kNone:
      return nullptr;
  }
  if (after_unit) {
    decoder->start_after_unit();
  }
  return decoder;
}

namespace {

// liblzma's allocations for xz blocks, their dictionaries kept for the next blocks rather than
// mapped in afresh, a fault a page, for each; kept only while a table's blocks are decoded
// (release_kept_decoder_memory). A dictionary is the one allocation of a megabyte or more that
// the block decoder makes.
class KeptDictionaries {
 public:
  static const lzma_allocator* allocator() {
    static const lzma_allocator kAllocator = {&allocate, &release, nullptr};
    return &kAllocator;
  }

  static void release_spares() {
    KeptDictionaries& kept = the();
    const MutexLock lock(kept.mutex_);
    for (const Dictionary& spare : kept.spare_) {
      std::free(spare.memory);
    }
    kept.spare_.clear();
  }

 private:
  static constexpr size_t kLeast = size_t{1} << 20;

  struct Dictionary {
    void* memory = nullptr;
    size_t size = 0;
  };

  static KeptDictionaries& the() {
    static KeptDictionaries kept;
    return kept;
  }

  ~KeptDictionaries() {
    for (const Dictionary& spare : spare_) {
      std::free(spare.memory);
    }
  }

  static void* allocate(void* /*opaque*/, size_t count, size_t size) {
    const size_t bytes = count * size;
    if (bytes < kLeast) {
      return std::malloc(bytes);
    }
    KeptDictionaries& kept = the();
    {
      const MutexLock lock(kept.mutex_);
      const auto spare = std::find_if(kept.spare_.begin(), kept.spare_.end(),
                                      [bytes](const Dictionary& d) { return d.size >= bytes; });
      if (spare != kept.spare_.end()) {
        kept.in_use_.push_back(*spare);
        kept.spare_.erase(spare);
        return kept.in_use_.back().memory;
      }
    }
    void* const memory = std::malloc(bytes);
    if (memory != nullptr) {
      const MutexLock lock(kept.mutex_);
      kept.in_use_.push_back({memory, bytes});
    }
    return memory;
  }

  static void release(void* /*opaque*/, void* memory) {
    KeptDictionaries& kept = the();
    {
      const MutexLock lock(kept.mutex_);
      const auto used = std::find_if(kept.in_use_.begin(), kept.in_use_.end(),
                                     [memory](const Dictionary& d) { return d.memory == memory; });
      if (used != kept.in_use_.end()) {
        kept.spare_.push_back(*used);
        kept.in_use_.erase(used);
        return;
      }
    }
    std::free(memory);
  }

  Mutex mutex_;
  std::vector<Dictionary> in_use_ GUARDED_BY(mutex_);  // lent to a block decoder
  std::vector<Dictionary> spare_ GUARDED_BY(mutex_);   // for the next
};

// An xz stream of one block, as the cutting of an xz file makes them, decoded by liblzma's block
// decoder with the sizes its index gives, which the decoder checks with the block's own check,
// and with a dictionary no larger than the block's text: the stream decoder would take the one
// the block's header names, which xz makes the same for every block, 8 MiB at its default level
// whatever the block holds. Nothing when the stream is not such, or its text does not fit.
std::optional<DecodeStatus> decode_xz_block_at_once(const unsigned char* in, size_t in_size,
                                                    char* out, size_t room, size_t* produced,
                                                    ReadError* error) {
  constexpr size_t kHeader = LZMA_STREAM_HEADER_SIZE;
  lzma_stream_flags header{};
  lzma_stream_flags footer{};
  if (in_size < 2 * kHeader || lzma_stream_header_decode(&header, in) != LZMA_OK ||
      lzma_stream_footer_decode(&footer, in + in_size - kHeader) != LZMA_OK ||
      lzma_stream_flags_compare(&header, &footer) != LZMA_OK ||
      footer.backward_size > in_size - 2 * kHeader) {
    return std::nullopt;
  }
  lzma_index* index = nullptr;
  uint64_t index_memory = uint64_t{1} << 20;
  size_t index_used = 0;
  const size_t block_end = in_size - kHeader - static_cast<size_t>(footer.backward_size);
  if (lzma_index_buffer_decode(&index, &index_memory, nullptr, in + block_end, &index_used,
                               static_cast<size_t>(footer.backward_size)) != LZMA_OK) {
    return std::nullopt;
  }
  lzma_index_iter block_entry;
  lzma_index_iter_init(&block_entry, index);
  const bool one_block = lzma_index_block_count(index) == 1 &&
                         !lzma_index_iter_next(&block_entry, LZMA_INDEX_ITER_BLOCK) &&
                         kHeader + block_entry.block.total_size == block_end &&
                         block_entry.block.uncompressed_size <= room;
  lzma_index_end(index, nullptr);
  if (!one_block) {
    return std::nullopt;
  }
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 1;
  block.check = header.check;
  block.filters = filters;
  block.header_size = lzma_block_header_size_decode(in[kHeader]);
  if (block.header_size > block_end - kHeader ||
      lzma_block_header_decode(&block, KeptDictionaries::allocator(), in + kHeader) != LZMA_OK) {
    return fail(error, "compressed data is corrupt");
  }
  lzma_ret result = lzma_block_compressed_size(&block, block_entry.block.unpadded_size);
  block.uncompressed_size = block_entry.block.uncompressed_size;
  for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
    if (filters[i].id == LZMA_FILTER_LZMA2 || filters[i].id == LZMA_FILTER_LZMA1) {
      auto* options = static_cast<lzma_options_lzma*>(filters[i].options);
      options->dict_size = static_cast<uint32_t>(
          std::clamp<uint64_t>(block.uncompressed_size, LZMA_DICT_SIZE_MIN, options->dict_size));
    }
  }
  size_t in_used = kHeader + block.header_size;  // the block decoder reads what follows it
  size_t out_used = 0;
  if (result == LZMA_OK) {
    result = lzma_block_buffer_decode(&block, KeptDictionaries::allocator(), in, &in_used,
                                      block_end, reinterpret_cast<uint8_t*>(out), &out_used, room);
  }
  for (size_t i = 0; filters[i].id != LZMA_VLI_UNKNOWN; ++i) {
    KeptDictionaries::allocator()->free(nullptr, filters[i].options);
  }
  *produced = out_used;
  switch (result) {
    case LZMA_OK:
      return in_used == block_end && out_used == block.uncompressed_size
                 ? DecodeStatus::kEnd
                 : fail(error, "compressed data is corrupt");
    case LZMA_MEM_ERROR:
      return out_of_memory(error);
    case LZMA_OPTIONS_ERROR:
      return fail(error, "unsupported options");
    default:
      return fail(error, "compressed data is corrupt");
  }
}

}  // namespace

void release_kept_decoder_memory() {
  KeptDictionaries::release_spares();
}

std::optional<DecodeStatus> decode_at_once(Compression compression, const unsigned char* in,
                                           size_t in_size, char* out, size_t room, size_t* produced,
                                           ReadError* error) {
  *produced = 0;
  if (compression == Compression::kXz) {
    return decode_xz_block_at_once(in, in_size, out, room, produced, error);
  }
  if (compression != Compression::kZstd) {
    return std::nullopt;
  }
  // Decoded straight into `out`, which serves as the window: none is allocated. A context per
  // thread, kept: it holds no window either.
  struct FreeContext {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
  };
  thread_local const std::unique_ptr<ZSTD_DCtx, FreeContext> context(ZSTD_createDCtx());
  if (!context) {
    return out_of_memory(error);
  }
  const size_t result = ZSTD_decompressDCtx(context.get(), out, room, in, in_size);
  if (ZSTD_isError(result) != 0) {
    switch (ZSTD_getErrorCode(result)) {
      case ZSTD_error_dstSize_tooSmall:
        return std::nullopt;
      case ZSTD_error_memory_allocation:
        return out_of_memory(error);
      default:
        return fail(error, ZSTD_getErrorName(result));
    }
  }
  *produced = result;
  return DecodeStatus::kEnd;
}
