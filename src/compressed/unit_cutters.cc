#include "compressed/unit_cutters.h"

#include "base/prefault.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include <lzma.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader: stable, exported, not yet promoted
#include <zstd.h>

namespace {

uint32_t little_endian_32(const unsigned char* data) {
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

uint64_t little_endian_64(const unsigned char* data) {
  return little_endian_32(data) | static_cast<uint64_t>(little_endian_32(data + 4)) << 32;
}

// Raw bytes taken and not yet cut, from where the next unit starts.
class HeldBytes {
 public:
  void take(const unsigned char* data, size_t size) {
    if (bytes_.capacity() < kMostHeld) {
      // Room for the most ever held, with a read of the table past it, made once: growing it
      // by doubling would map in new pages again and again, each costing a fault. Its pages
      // come as they are first filled: a table of small units never needs them all.
      bytes_.reserve(kMostHeld + (size_t{1} << 20));
      advise_huge_pages(bytes_.data(), bytes_.capacity());
    }
    if (begin_ > 0 && begin_ >= bytes_.size() / 2) {
      bytes_.erase(0, begin_);  // now and then, so that the bytes cut do not pile up
      begin_ = 0;
    }
    bytes_.append(reinterpret_cast<const char*>(data), size);
  }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes_.data()) + begin_;
  }
  size_t size() const { return bytes_.size() - begin_; }
  void drop(size_t size) { begin_ += size; }
  std::string rest() {
    std::string rest = bytes_.substr(begin_);
    bytes_.clear();
    begin_ = 0;
    return rest;
  }

 private:
  std::string bytes_;
  size_t begin_ = 0;
};

// A cutter that holds the bytes it is given until it cuts units from them.
class HoldingCutter : public UnitCutter {
 public:
  void take(const unsigned char* data, size_t size) final { held_.take(data, size); }
  size_t held() const final { return held_.size(); }
  std::string rest() final { return held_.rest(); }

 protected:
  HeldBytes held_;
};

// Frames that know their size, or whose blocks tell it, are cut whole; skippable frames between
// them are passed over, as the library would.
class FrameCutter : public HoldingCutter {
 public:
  Cut next(bool input_ended, CutUnit* unit) final {
    for (;;) {
      const size_t size = held_.size();
      if (size == 0) {
        return input_ended ? Cut::kEnd : Cut::kMore;
      }
      if (size < 8) {
        return input_ended ? Cut::kStop : Cut::kMore;
      }
      const unsigned char* data = held_.data();
      if (is_skippable_frame(data)) {
        const uint64_t frame = 8 + uint64_t{little_endian_32(data + 4)};
        if (frame > size) {
          return input_ended || frame > kMostUnitInput ? Cut::kStop : Cut::kMore;
        }
        held_.drop(frame);
        continue;
      }
      // The frame's size, or 0 while more bytes are needed to tell it, or -1: cut no more.
      const int64_t frame = frame_size(data, size);
      if (frame < 0 || (frame == 0 && (input_ended || size >= kMostUnitInput))) {
        return Cut::kStop;
      }
      if (frame == 0) {
        return Cut::kMore;
      }
      if (static_cast<uint64_t>(frame) > size) {
        return input_ended ? Cut::kStop : Cut::kMore;
      }
      // A string given with room enough for it keeps its pages; one without gets room for a
      // frame somewhat larger, as the next are much alike, and the string may be given again.
      if (unit->input.capacity() < static_cast<size_t>(frame)) {
        unit->input.reserve(static_cast<size_t>(frame + frame / 8));
        advise_huge_pages(unit->input.data(), unit->input.capacity());
      }
      unit->input.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(frame));
      unit->text_expected = text_expected(data, static_cast<size_t>(frame));
      held_.drop(static_cast<size_t>(frame));
      return Cut::kUnit;
    }
  }

 protected:
  // The compressed size of the frame at data, `size` bytes of it at hand; 0 when more are
  // needed; -1 when it is not to be cut out: of another kind, unknown size, or too large.
  virtual int64_t frame_size(const unsigned char* data, size_t size) = 0;

  // The text the whole frame at data says it holds; 0 when it does not say.
  virtual size_t text_expected(const unsigned char* /*data*/, size_t /*size*/) { return 0; }
};

// zstd frames: a frame's blocks each tell their size, so a frame is cut once all of it is at
// hand. A frame that says it holds much text (a file compressed whole), or whose blocks go on
// past the most a unit may take, ends the cutting, as does one whose window libzstd does not
// read by default.
class ZstdCutter final : public FrameCutter {
 protected:
  int64_t frame_size(const unsigned char* data, size_t size) override {
    ZSTD_frameHeader header{};
    const size_t needed = ZSTD_getFrameHeader(&header, data, size);
    if (ZSTD_isError(needed) != 0) {
      return -1;
    }
    if (needed > 0) {
      return 0;
    }
    if (header.frameType != ZSTD_frame || header.windowSize > (uint64_t{1} << 27) ||
        (header.frameContentSize != ZSTD_CONTENTSIZE_UNKNOWN &&
         header.frameContentSize > kMostUnitText)) {
      return -1;
    }
    const size_t frame = ZSTD_findFrameCompressedSize(data, size);
    if (ZSTD_isError(frame) != 0) {
      return 0;  // not all of it at hand yet
    }
    return frame > kMostUnitInput ? -1 : static_cast<int64_t>(frame);
  }

  size_t text_expected(const unsigned char* data, size_t size) override {
    const unsigned long long text = ZSTD_getFrameContentSize(data, size);
    return text == ZSTD_CONTENTSIZE_UNKNOWN || text == ZSTD_CONTENTSIZE_ERROR
               ? 0
               : static_cast<size_t>(std::min<unsigned long long>(text, kMostUnitText));
  }

 private:
  static constexpr uint64_t kMostUnitText = uint64_t{16} << 20;
};

// lz4 frames: the frame's blocks each tell their size, and the last is followed by a mark.
class Lz4Cutter final : public FrameCutter {
 protected:
  int64_t frame_size(const unsigned char* data, size_t size) override {
    static constexpr unsigned char kMagic[4] = {0x04, 0x22, 0x4d, 0x18};
    if (std::memcmp(data, kMagic, 4) != 0) {
      return -1;
    }
    const unsigned char flags = data[4];
    const bool block_checksums = (flags & 0x10) != 0;
    const bool content_size = (flags & 0x08) != 0;
    const bool content_checksum = (flags & 0x04) != 0;
    const bool dictionary = (flags & 0x01) != 0;
    if ((flags >> 6) != 1 || dictionary) {
      return -1;  // a version or a dictionary the cutting does not know: the decoder will tell
    }
    uint64_t at = 7 + (content_size ? 8 : 0);
    if (content_size && size >= 14 && little_endian_64(data + 6) > kMostUnitInput * 4) {
      return -1;
    }
    // The blocks, walked from where the last call stopped.
    if (walked_ > at) {
      at = walked_;
    }
    for (;;) {
      if (at > kMostUnitInput) {
        walked_ = 0;
        return -1;
      }
      if (at + 4 > size) {
        walked_ = at;
        return 0;
      }
      const uint32_t block = little_endian_32(data + at) & 0x7fffffffu;
      if (block == 0) {
        walked_ = 0;
        return static_cast<int64_t>(at + 4 + (content_checksum ? 4 : 0));
      }
      at += 4 + block + (block_checksums ? 4 : 0);
    }
  }

  size_t text_expected(const unsigned char* data, size_t size) override {
    const bool content_size = (data[4] & 0x08) != 0;
    return content_size && size >= 14 ? static_cast<size_t>(std::min<uint64_t>(
                                            little_endian_64(data + 6), kMostUnitInput * 4))
                                      : 0;
  }

 private:
  uint64_t walked_ = 0;  // where the next block's size stands in the frame being cut
};

// gzip members as bgzip writes them: each tells its size in the 'BC' field of its header, and
// holds at most 64 KiB of text. A member without it ends the cutting: a gzip member's end is
// known only by decoding it. The field is only a hint, which any tool may have written wrong: a
// unit it cut short, or long into the next member, fails as cut short, and the rest of the
// table is then decoded in order.
class BgzfCutter final : public FrameCutter {
 public:
  Failure judge_failure(const CutUnit& /*unit*/, const ReadError& error) const override {
    return error.is_cut_short() ? Failure::kCutBySizeHint : Failure::kDamage;
  }

 protected:
  int64_t frame_size(const unsigned char* data, size_t size) override {
    if (data[0] != 0x1f || data[1] != 0x8b || data[2] != 8 || (data[3] & 0x04) == 0) {
      return -1;
    }
    if (size < 12) {
      return 0;
    }
    const size_t extra = static_cast<size_t>(data[10]) | static_cast<size_t>(data[11]) << 8;
    if (size < 12 + extra) {
      return 0;
    }
    for (size_t at = 12; at + 4 <= 12 + extra;) {
      const size_t length = static_cast<size_t>(data[at + 2]) | static_cast<size_t>(data[at + 3])
                                                                    << 8;
      if (data[at] == 'B' && data[at + 1] == 'C' && length == 2 && at + 6 <= 12 + extra) {
        return 1 + (static_cast<int64_t>(data[at + 4]) | static_cast<int64_t>(data[at + 5]) << 8);
      }
      at += 4 + length;
    }
    return -1;
  }

  // The member's last 4 bytes: its text's size, modulo 2^32.
  size_t text_expected(const unsigned char* data, size_t size) override {
    return size >= 18 ? little_endian_32(data + size - 4) : 0;
  }
};

// Bits are counted most significant first, in bytes and in the values below.
unsigned read_bit(const unsigned char* data, uint64_t at) {
  return (data[at / 8] >> (7 - at % 8)) & 1u;
}

uint64_t read_bits(const unsigned char* data, uint64_t bit, unsigned count) {
  uint64_t value = 0;
  for (unsigned i = 0; i < count; ++i) {
    value = value << 1 | read_bit(data, bit + i);
  }
  return value;
}

// Appends bits to a string of bytes, whose capacity it keeps.
class BitWriter {
 public:
  explicit BitWriter(std::string* bytes) : bytes_(*bytes) { bytes_.clear(); }

  void bits(uint64_t value, unsigned count) {
    for (unsigned i = count; i-- > 0;) {
      bit(static_cast<unsigned>((value >> i) & 1u));
    }
  }

  // Appends `count` bits of data from bit `from` on: a byte at a time once the bytes written
  // end on a whole byte, shifting those read when they do not start on one.
  void copy(const unsigned char* data, uint64_t from, uint64_t count) {
    for (; count > 0 && used_ % 8 != 0; ++from, --count) {
      bit(read_bit(data, from));
    }
    const size_t whole = static_cast<size_t>(count / 8);
    const size_t at = bytes_.size();
    bytes_.resize(at + whole);
    const unsigned char* source = data + from / 8;
    auto* target = reinterpret_cast<unsigned char*>(bytes_.data() + at);
    const unsigned shift = static_cast<unsigned>(from % 8);
    if (shift == 0) {
      std::memcpy(target, source, whole);
    } else {
      for (size_t i = 0; i < whole; ++i) {
        target[i] = static_cast<unsigned char>(source[i] << shift | source[i + 1] >> (8 - shift));
      }
    }
    used_ += uint64_t{whole} * 8;
    from += uint64_t{whole} * 8;
    count -= uint64_t{whole} * 8;
    for (; count > 0; ++from, --count) {
      bit(read_bit(data, from));
    }
  }

  uint64_t used() const { return used_; }

 private:
  void bit(unsigned value) {
    if (used_ % 8 == 0) {
      bytes_.push_back('\0');
    }
    if (value != 0) {
      bytes_.back() = static_cast<char>(bytes_.back() | (0x80 >> (used_ % 8)));
    }
    ++used_;
  }

  std::string& bytes_;
  uint64_t used_ = 0;
};

// bzip2 blocks. A block starts where its 48-bit magic number stands, on any bit, and ends where
// the next block's or the stream's end magic does; made into a one-block stream of its own (the
// stream header, the block, the end magic and, as the stream's CRC, the block's), libbz2 decodes
// and checks it. The stream's own CRC, which combines the blocks', is checked as the units are
// handed out (handed_out()). A magic number found within a block's bits by chance cuts it in two
// that fail to decode: they are joined again (join()).
class Bzip2Cutter final : public HoldingCutter {
 public:
  Cut next(bool input_ended, CutUnit* unit) override {
    for (;;) {
      const unsigned char* data = held_.data();
      const uint64_t bits = uint64_t{held_.size()} * 8;
      if (at_stream_start_) {
        // Byte-aligned: another stream, or the end; anything else is the decoder's to tell.
        if (held_.size() == 0) {
          return input_ended ? Cut::kEnd : Cut::kMore;
        }
        if (held_.size() < 4 + 6) {
          return input_ended ? Cut::kStop : Cut::kMore;
        }
        if (data[0] != 'B' || data[1] != 'Z' || data[2] != 'h' || data[3] < '1' || data[3] > '9') {
          return Cut::kStop;
        }
        level_ = static_cast<char>(data[3]);
        bit_ = 32;
        at_stream_start_ = false;
        searched_to_ = 0;
      }
      if (bit_ + 80 > bits) {
        return input_ended ? failed(unit, ReadError::cut_short()) : Cut::kMore;
      }
      const uint64_t magic = read_bits(data, bit_, 48);
      const auto check = static_cast<uint32_t>(read_bits(data, bit_ + 48, 32));
      if (magic == kStreamEnd) {
        unit->stream_end = true;
        unit->check = check;
        const uint64_t end = (bit_ + 80 + 7) / 8;  // the stream is padded to a whole byte
        held_.drop(end);
        at_stream_start_ = true;
        return Cut::kUnit;
      }
      if (magic != kBlockStart) {
        return failed(unit, ReadError::decoder("compressed data is corrupt"));
      }
      // The block ends where the next magic number stands.
      const uint64_t from = std::max(bit_ + 80, searched_to_);
      const uint64_t end = find_magic(data, from, bits);
      if (end == 0) {
        searched_to_ = bits >= 47 ? bits - 47 : 0;
        if (bits - bit_ > uint64_t{kMostUnitInput} * 8) {
          return failed(unit, ReadError::decoder("compressed data is corrupt"));
        }
        return input_ended ? failed(unit, ReadError::cut_short()) : Cut::kMore;
      }
      unit->check = check;
      // A block's text is what its level says, or more where runs of a byte were shortened.
      unit->text_expected = static_cast<size_t>(level_ - '0') * 200000;
      make_stream(unit, {{data, bit_, end - bit_}});
      // What follows starts at bit end: drop the whole bytes before it.
      held_.drop(end / 8);
      bit_ = end % 8;
      searched_to_ = 0;
      return Cut::kUnit;
    }
  }

  // A block's unit, not one whose cutting failed nor a stream's end.
  Failure judge_failure(const CutUnit& unit, const ReadError& /*error*/) const override {
    return unit.bit_count > 0 ? Failure::kCutByChance : Failure::kDamage;
  }

  bool join(CutUnit* first, const CutUnit& next) override {
    if (next.stream_end || next.bit_count == 0) {
      return false;
    }
    const std::string first_stream = std::move(first->input);
    make_stream(first, {{block_bits(first_stream), kHeaderBits, first->bit_count},
                        {block_bits(next.input), kHeaderBits, next.bit_count}});
    return true;
  }

  bool handed_out(const CutUnit& unit, ReadError* error) override {
    if (!unit.stream_end) {
      stream_check_ = std::rotl(stream_check_, 1) ^ unit.check;
      return true;
    }
    const bool matches = unit.check == stream_check_;
    stream_check_ = 0;
    if (!matches) {
      *error = ReadError::decoder("data integrity error (CRC mismatch)");
    }
    return matches;
  }

 private:
  static constexpr uint64_t kBlockStart = 0x314159265359;
  static constexpr uint64_t kStreamEnd = 0x177245385090;

  // A unit that cannot be decoded, for the reason given: it comes out in its turn.
  static Cut failed(CutUnit* unit, ReadError reason) {
    unit->error = std::move(reason);
    return Cut::kUnit;
  }

  // Which pairs of bytes stand second and third where a magic number starts in a byte's first,
  // on any of its 8 bits: the two bytes it covers whole whatever the bit. A bit per pair.
  static const std::array<uint64_t, 1024>& magic_pairs() {
    static const std::array<uint64_t, 1024> pairs = [] {
      std::array<uint64_t, 1024> table{};
      for (const uint64_t magic : {kBlockStart, kStreamEnd}) {
        for (unsigned shift = 0; shift < 8; ++shift) {
          const uint64_t window = magic << (8 - shift);  // 7 bytes, the magic from bit `shift` on
          const auto pair = static_cast<unsigned>((window >> 32) & 0xffffu);
          table[pair / 64] |= uint64_t{1} << (pair % 64);
        }
      }
      return table;
    }();
    return pairs;
  }

  // The first bit from `from` on where a block's or the stream's end magic number stands, all 48
  // of its bits before `bits`; 0 when none does yet. Most bytes are passed over by the pair of
  // bytes after them, a table look-up; the others are tried bit by bit.
  static uint64_t find_magic(const unsigned char* data, uint64_t from, uint64_t bits) {
    if (bits < 48) {
      return 0;
    }
    const std::array<uint64_t, 1024>& pairs = magic_pairs();
    const uint64_t last = (bits - 48) / 8;  // the last byte a magic number may start in
    for (uint64_t byte = from / 8; byte <= last; ++byte) {
      const unsigned pair = static_cast<unsigned>(data[byte + 1]) << 8 | data[byte + 2];
      if ((pairs[pair / 64] >> (pair % 64) & 1u) == 0) {
        continue;
      }
      for (unsigned shift = 0; shift < 8; ++shift) {
        const uint64_t bit = byte * 8 + shift;
        if (bit < from || bit + 48 > bits) {
          continue;
        }
        const uint64_t candidate = read_bits(data, bit, 48);
        if (candidate == kBlockStart || candidate == kStreamEnd) {
          return bit;
        }
      }
    }
    return 0;
  }

  // Bits of a block, or of blocks wrongly cut in two: `count` from bit `from` of `data` on.
  struct Bits {
    const unsigned char* data;
    uint64_t from;
    uint64_t count;
  };

  static constexpr uint64_t kHeaderBits = 32;  // "BZh" and the level

  static const unsigned char* block_bits(const std::string& stream) {
    return reinterpret_cast<const unsigned char*>(stream.data());
  }

  // Makes the unit's input a stream of the one block: its header, the block's bits, the end
  // magic and, as the stream's CRC, the block's own, padded to a whole byte.
  void make_stream(CutUnit* unit, std::initializer_list<Bits> block) const {
    BitWriter stream(&unit->input);
    stream.bits('B', 8);
    stream.bits('Z', 8);
    stream.bits('h', 8);
    stream.bits(static_cast<unsigned char>(level_), 8);
    for (const Bits& part : block) {
      stream.copy(part.data, part.from, part.count);
    }
    unit->bit_count = stream.used() - kHeaderBits;
    stream.bits(kStreamEnd, 48);
    stream.bits(unit->check, 32);
  }

  bool at_stream_start_ = true;
  char level_ = '9';
  uint64_t bit_ = 0;           // where the next block or the stream's end stands, in held_
  uint64_t searched_to_ = 0;   // no magic number stands between bit_ + 80 and this
  uint32_t stream_check_ = 0;  // the CRCs of the stream's blocks handed out so far, combined
};

// liblzma's index of an xz file's streams, freed with it.
struct FreeIndex {
  void operator()(lzma_index* index) const { lzma_index_end(index, nullptr); }
};
using IndexPointer = std::unique_ptr<lzma_index, FreeIndex>;

// The memory the indexes of a file may take: tens of bytes a block.
constexpr uint64_t kMostIndexMemory = uint64_t{32} << 20;

// The blocks a plan takes at most, each some 64 bytes of it: 256 GiB of text in xz's blocks of
// 4 MiB. A file of more is decoded by liblzma as a stream.
constexpr lzma_vli kMostPlannedBlocks = lzma_vli{1} << 16;

// The indexes of every stream of an xz file, with their stream flags and padding, as liblzma
// reads them from the file's end, checking them, their footers and the headers they match;
// nothing when the file is not all xz streams and their padding, or a read fails.
IndexPointer read_xz_indexes(uint64_t file_size, const ReadAt& read_at) {
  lzma_stream stream = LZMA_STREAM_INIT;
  lzma_index* index = nullptr;
  if (lzma_file_info_decoder(&stream, &index, kMostIndexMemory, file_size) != LZMA_OK) {
    return nullptr;
  }
  std::vector<unsigned char> buffer(size_t{64} << 10);
  uint64_t at = 0;
  lzma_ret result = LZMA_OK;
  // A stream takes a few reads: this many is a file of thousands of streams, not worth the plan.
  for (int reads = 0; result == LZMA_OK && reads < 4096; ++reads) {
    if (stream.avail_in == 0) {
      const int64_t got = read_at(at, buffer.data(), buffer.size());
      if (got <= 0) {
        break;
      }
      stream.next_in = buffer.data();
      stream.avail_in = static_cast<size_t>(got);
      at += static_cast<uint64_t>(got);
    }
    result = lzma_code(&stream, LZMA_RUN);
    if (result == LZMA_SEEK_NEEDED) {
      at = stream.seek_pos;
      stream.avail_in = 0;
      result = LZMA_OK;
    }
  }
  lzma_end(&stream);
  if (result != LZMA_STREAM_END) {
    if (index != nullptr) {
      lzma_index_end(index, nullptr);
    }
    return nullptr;
  }
  return IndexPointer(index);
}

// The encoded index of a stream of the blocks given, as unpadded and text sizes, and the footer
// that follows it; empty when liblzma cannot make them.
std::string index_and_footer(const lzma_stream_flags& flags,
                             const std::vector<std::pair<uint64_t, uint64_t>>& blocks) {
  IndexPointer index(lzma_index_init(nullptr));
  if (!index) {
    return {};
  }
  for (const auto& [unpadded, text] : blocks) {
    if (lzma_index_append(index.get(), nullptr, unpadded, text) != LZMA_OK) {
      return {};
    }
  }
  const uint64_t index_size = lzma_index_size(index.get());
  std::string bytes(index_size + LZMA_STREAM_HEADER_SIZE, '\0');
  auto* out = reinterpret_cast<uint8_t*>(bytes.data());
  size_t used = 0;
  lzma_stream_flags footer = flags;
  footer.backward_size = index_size;
  if (lzma_index_buffer_encode(index.get(), out, &used, index_size) != LZMA_OK ||
      used != index_size || lzma_stream_footer_encode(&footer, out + index_size) != LZMA_OK) {
    return {};
  }
  return bytes;
}

// The blocks of an xz file, each cut as its stream's index gives its size and made into a stream
// of its own: its stream's header, the block, and an index and a footer of the one block, so
// that liblzma decoding it checks the block's header, its check and both its sizes. The bytes
// between blocks (the streams' headers, indexes and footers, and their padding) are compared
// with those the plan was made from as they come: a file changed since is told as damaged.
class XzBlockCutter final : public HoldingCutter {
 public:
  // A piece of the file, in order: a block, or bytes it must be.
  struct Piece {
    uint64_t size = 0;      // the bytes it takes
    size_t stream = 0;      // the stream it is in
    uint64_t unpadded = 0;  // a block's size as its index gives it, 0 for bytes it must be
    uint64_t text = 0;      // a block's text
    std::string expected;   // the bytes it must be; empty for a block or for padding
  };

  // A stream of the file: its flags, and its header, made of them.
  struct Stream {
    lzma_stream_flags flags{};
    std::string header;
  };

  XzBlockCutter(std::vector<Piece> pieces, std::vector<Stream> streams)
      : pieces_(std::move(pieces)), streams_(std::move(streams)) {}

  Cut next(bool input_ended, CutUnit* unit) override {
    for (;;) {
      if (next_piece_ == pieces_.size()) {
        // Bytes past the file's size when the plan was made are decoded as a stream.
        return held_.size() > 0 ? Cut::kStop : input_ended ? Cut::kEnd : Cut::kMore;
      }
      const Piece& piece = pieces_[next_piece_];
      const size_t at_hand = held_.size();
      if (piece.unpadded == 0) {
        const auto count =
            static_cast<size_t>(std::min<uint64_t>(at_hand, piece.size - piece_done_));
        if (!matches(piece, held_.data(), count)) {
          return failed(unit, ReadError::decoder("compressed data is corrupt"));
        }
        held_.drop(count);
        piece_done_ += count;
        if (piece_done_ < piece.size) {
          return input_ended ? failed(unit, ReadError::cut_short()) : Cut::kMore;
        }
        ++next_piece_;
        piece_done_ = 0;
        continue;
      }
      if (at_hand < piece.size) {
        return input_ended ? failed(unit, ReadError::cut_short()) : Cut::kMore;
      }
      make_stream(piece, held_.data(), unit);
      held_.drop(static_cast<size_t>(piece.size));
      ++next_piece_;
      return Cut::kUnit;
    }
  }

 private:
  // Whether the `count` bytes at data are the next of the piece: its expected bytes, or zeros.
  bool matches(const Piece& piece, const unsigned char* data, size_t count) const {
    if (!piece.expected.empty()) {
      return std::memcmp(data, piece.expected.data() + piece_done_, count) == 0;
    }
    return std::all_of(data, data + count, [](unsigned char byte) { return byte == 0; });
  }

  // A unit that cannot be decoded, for the reason given: it comes out in its turn, the last.
  Cut failed(CutUnit* unit, ReadError reason) {
    unit->error = std::move(reason);
    next_piece_ = pieces_.size();
    held_.drop(held_.size());
    return Cut::kUnit;
  }

  void make_stream(const Piece& block, const unsigned char* data, CutUnit* unit) const {
    const Stream& stream = streams_[block.stream];
    unit->input = stream.header;
    unit->input.append(reinterpret_cast<const char*>(data), static_cast<size_t>(block.size));
    unit->input += index_and_footer(stream.flags, {{block.unpadded, block.text}});
    unit->text_expected = static_cast<size_t>(block.text);
    // Its dictionary is made no larger than its text (decode_at_once).
    unit->decoder_memory = static_cast<size_t>(block.text);
  }

  const std::vector<Piece> pieces_;
  const std::vector<Stream> streams_;
  size_t next_piece_ = 0;
  uint64_t piece_done_ = 0;  // of the next piece, the bytes already compared
};

// Whether the header of the block at `at` tells both its sizes, as xz writes them with threads,
// so that liblzma's own threads can decode it beside others; false when a read fails.
bool block_tells_its_sizes(uint64_t at, const ReadAt& read_at) {
  constexpr unsigned char kBothSizes = 0xc0;  // in the flags, the second byte of its header
  unsigned char header[2] = {};
  return read_at(at, header, 2) == 2 && (header[1] & kBothSizes) == kBothSizes;
}

// The pieces of the file the indexes tell, and each stream's flags; false when a block is too
// large for a unit, the pieces do not make the file, or every stream's blocks tell their sizes:
// liblzma's threads then decode the blocks side by side, each handing out its text as it is
// decoded, which measured faster than units of the same blocks handed out whole.
bool plan_xz_pieces(lzma_index* index, uint64_t file_size, const ReadAt& read_at,
                    std::vector<XzBlockCutter::Piece>* pieces,
                    std::vector<XzBlockCutter::Stream>* streams) {
  if (lzma_index_block_count(index) > kMostPlannedBlocks) {
    return false;
  }
  bool sizes_told = true;
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index);
  uint64_t planned = 0;
  while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM)) {
    if (iter.stream.flags == nullptr || iter.stream.compressed_offset != planned) {
      return false;
    }
    const lzma_stream_flags flags = *iter.stream.flags;
    const size_t stream = streams->size();
    std::string header(LZMA_STREAM_HEADER_SIZE, '\0');
    if (lzma_stream_header_encode(&flags, reinterpret_cast<uint8_t*>(header.data())) != LZMA_OK) {
      return false;
    }
    streams->push_back({flags, header});
    pieces->push_back({header.size(), stream, 0, 0, header});
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    uint64_t blocks_size = 0;
    for (lzma_vli block = 0; block < iter.stream.block_count; ++block) {
      if (block > 0 && lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
        return false;
      }
      if (iter.block.total_size > kMostUnitInput || iter.block.uncompressed_size > kUnitRoom) {
        return false;
      }
      // xz writes a stream's blocks all alike: its first tells for the rest, in one read where
      // each would be a seek on a disk.
      if (block == 0) {
        sizes_told =
            sizes_told && block_tells_its_sizes(iter.block.compressed_file_offset, read_at);
      }
      pieces->push_back({iter.block.total_size, stream, iter.block.unpadded_size,
                         iter.block.uncompressed_size, ""});
      blocks.emplace_back(iter.block.unpadded_size, iter.block.uncompressed_size);
      blocks_size += iter.block.total_size;
    }
    const std::string end = index_and_footer(flags, blocks);
    if (end.empty() || header.size() + blocks_size + end.size() != iter.stream.compressed_size) {
      return false;
    }
    pieces->push_back({end.size(), stream, 0, 0, end});
    if (iter.stream.padding > 0) {
      pieces->push_back({iter.stream.padding, stream, 0, 0, ""});
    }
    planned += iter.stream.compressed_size + iter.stream.padding;
  }
  return planned == file_size && !streams->empty() && !sizes_told;
}

}  // namespace

std::unique_ptr<UnitCutter> make_unit_cutter(Compression compression) {
  switch (compression) {
    case Compression::kZstd:
      return std::make_unique<ZstdCutter>();
    case Compression::kLz4:
      return std::make_unique<Lz4Cutter>();
    case Compression::kGzip:
      return std::make_unique<BgzfCutter>();
    case Compression::kBzip2:
      return std::make_unique<Bzip2Cutter>();
    default:
      return nullptr;
  }
}

std::unique_ptr<UnitCutter> make_xz_block_cutter(uint64_t file_size, const ReadAt& read_at) {
  const IndexPointer index = read_xz_indexes(file_size, read_at);
  std::vector<XzBlockCutter::Piece> pieces;
  std::vector<XzBlockCutter::Stream> streams;
  if (!index || !plan_xz_pieces(index.get(), file_size, read_at, &pieces, &streams)) {
    return nullptr;
  }
  return std::make_unique<XzBlockCutter>(std::move(pieces), std::move(streams));
}
