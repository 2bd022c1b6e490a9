#include "compressed/formats.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// A magic number at an offset, and the format it tells.
struct Magic {
  std::string_view bytes;
  size_t offset;
  bool level_digit;         // followed by one digit 1 to 9 (bzip2's block size)
  Compression compression;  // kNone: a format tavrin does not read
  KnownFormat format;
};

// In the order they are tried; for a table cut inside a magic number shared by several
// formats (0x1F), the first names it.
const Magic kMagics[] = {
    {"\x1f\x8b"sv, 0, false, Compression::kGzip, {"gzip", nullptr, false}},
    {"BZh"sv, 0, true, Compression::kBzip2, {"bzip2", nullptr, false}},
    {"\xfd"
     "7zXZ\0"sv,
     0,
     false,
     Compression::kXz,
     {"xz", nullptr, false}},
    {"\x28\xb5\x2f\xfd"sv, 0, false, Compression::kZstd, {"zstd", nullptr, false}},
    {"\x04\x22\x4d\x18"sv, 0, false, Compression::kLz4, {"lz4", nullptr, false}},
    {"LZIP"sv, 0, false, Compression::kNone, {"lzip", "lzip -dc", false, "lzip -dc"}},
    {"\x1f\x9d"sv,
     0,
     false,
     Compression::kNone,
     {"compress", "uncompress -c", false, "uncompress -c"}},
    {"\x1f\x1e"sv, 0, false, Compression::kNone, {"pack", "gzip -dc", false, "gzip -dc"}},
    {"PK\x03\x04"sv, 0, false, Compression::kNone, {"zip", "unzip -p", true, "funzip"}},
    {"PK\x05\x06"sv, 0, false, Compression::kNone, {"zip", "unzip -p", true, "funzip"}},
    {"PK\x07\x08"sv, 0, false, Compression::kNone, {"zip", "unzip -p", true, "funzip"}},
    {"7z\xbc\xaf\x27\x1c"sv, 0, false, Compression::kNone, {"7z", "7z x -so", true}},
    {"Rar!\x1a\x07"sv, 0, false, Compression::kNone, {"rar", "unrar p -inul", true}},
    {"\x89LZO\0\r\n\x1a\n"sv,
     0,
     false,
     Compression::kNone,
     {"lzop", "lzop -dc", false, "lzop -dc"}},
    {"\x02\x21\x4c\x18"sv, 0, false, Compression::kNone, {"lz4 -l", "lz4 -dc", false, "lz4 -dc"}},
    {"\xff\x06\0\0sNaPpY"sv,
     0,
     false,
     Compression::kNone,
     {"snzip", "snzip -dc", false, "snzip -dc"}},
    {"ustar"sv, 257, false, Compression::kNone, {"tar", "tar -xOf", true, "tar -xOf -"}},
};

// A .lzma file has no magic number; this names it when it is cut inside its header.
const KnownFormat kLzma = {"lzma", nullptr, false};

// Bytes a .lzma header takes: properties, dictionary size, uncompressed size.
constexpr size_t kLzmaHeaderBytes = 13;

size_t magic_size(const Magic& magic) {
  return magic.offset + magic.bytes.size() + (magic.level_digit ? 1 : 0);
}

// Whether the bytes from the magic's offset on agree with it as far as they go.
bool agrees(const Magic& magic, const unsigned char* data, size_t size) {
  const size_t at = std::min(size, magic.offset);
  const size_t count = std::min(size - at, magic.bytes.size());
  if (std::memcmp(data + at, magic.bytes.data(), count) != 0) {
    return false;
  }
  const size_t digit_at = magic.offset + magic.bytes.size();
  return !magic.level_digit || size <= digit_at || (data[digit_at] >= '1' && data[digit_at] <= '9');
}

// Whether the bytes could be plain text: printable ASCII and the blanks only. A magic number cut
// short to such bytes ("BZh", "PK") is taken for the text it may be.
bool is_text(const unsigned char* data, size_t size) {
  return std::all_of(data, data + size, [](unsigned char byte) {
    return (byte >= 0x20 && byte < 0x7f) || (byte >= '\t' && byte <= '\r');
  });
}

// Whether the bytes, as far as they go, agree with the little-endian value.
bool agrees_le(const unsigned char* data, size_t size, uint64_t value) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != static_cast<unsigned char>(value >> (8 * i))) {
      return false;
    }
  }
  return true;
}

// Whether the bytes could start the header of a .lzma file, as xz checks it before reading one
// (the format has no magic number): a properties byte below 225, a dictionary size of 2^n or
// 2^n + 2^(n-1), and an uncompressed size that is unknown (all ones) or below
// 2^38. Text never passes the dictionary size, which needs zero bytes.
bool could_be_lzma(const unsigned char* data, size_t size) {
  if (size == 0 || data[0] >= 225) {
    return false;
  }
  const size_t dictionary_bytes = std::min<size_t>(size - 1, 4);
  bool dictionary = false;
  for (int n = 0; n < 32 && !dictionary; ++n) {
    dictionary = agrees_le(data + 1, dictionary_bytes, uint64_t{1} << n) ||
                 (n > 0 && agrees_le(data + 1, dictionary_bytes, 3 * (uint64_t{1} << (n - 1))));
  }
  if (!dictionary || size <= 5) {
    return dictionary;
  }
  const unsigned char* length = data + 5;
  const size_t length_bytes = std::min<size_t>(size - 5, 8);
  if (agrees_le(length, length_bytes, UINT64_MAX)) {
    return true;
  }
  for (size_t i = 4; i < length_bytes; ++i) {
    if (length[i] >= (i == 4 ? 0x40 : 0x01)) {
      return false;
    }
  }
  return true;
}

// Whether a byte is one that text never holds: a control byte other than the blanks, or DEL.
// Bytes from 0x80 on may be of UTF-8 text.
bool never_in_text(unsigned char byte) {
  return (byte < 0x20 && (byte < '\t' || byte > '\r')) || byte == 0x7f;
}

uint32_t read_le32(const unsigned char* data) {
  return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
         static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
}

}  // namespace

bool is_skippable_frame(const unsigned char* data) {
  return (data[0] & 0xf0) == 0x50 && data[1] == 0x2a && data[2] == 0x4d && data[3] == 0x18;
}

Recognition recognise_format(const unsigned char* data, size_t size, bool complete) {
  Recognition result;
  if (size == 0) {
    result.verdict = complete ? Recognition::Verdict::kReadable : result.verdict;
    return result;
  }
  // Skippable frames (pzstd writes one before each frame) are looked past: what follows tells.
  if (size >= 4 && is_skippable_frame(data)) {
    if (size >= 8) {
      result.verdict = Recognition::Verdict::kSkippableFrame;
      result.skip = 8 + uint64_t{read_le32(data + 4)};
    } else if (complete) {
      // Cut inside the frame's header: zstd's decoder reports it as any cut frame.
      result.verdict = Recognition::Verdict::kReadable;
      result.compression = Compression::kZstd;
    }
    return result;
  }
  for (const Magic& magic : kMagics) {
    if (size >= magic_size(magic) && agrees(magic, data, size)) {
      result.verdict = magic.compression != Compression::kNone ? Recognition::Verdict::kReadable
                                                               : Recognition::Verdict::kForeign;
      result.compression = magic.compression;
      result.format = &magic.format;
      return result;
    }
  }
  if (size >= kLzmaHeaderBytes && could_be_lzma(data, size)) {
    result.verdict = Recognition::Verdict::kReadable;
    result.compression = Compression::kLzma;
    return result;
  }

  // The bytes may still be the start of a magic number. A tar header's name field is padded
  // with zero bytes, which text never holds, so text does not wait for the 262 bytes of "ustar".
  // Whether the bytes are text is asked only of bytes shorter than a magic number: a unit's whole
  // text, handed here to be told from an archive, is not scanned again.
  bool could_grow = false;
  const KnownFormat* cut = nullptr;
  std::optional<bool> text;
  const auto is_all_text = [&] {
    if (!text) {
      text = is_text(data, size);
    }
    return *text;
  };
  for (const Magic& magic : kMagics) {
    if (size >= magic_size(magic) || !agrees(magic, data, size)) {
      continue;
    }
    if (magic.offset > 0) {
      could_grow = could_grow || std::memchr(data, 0, size) != nullptr;
    } else {
      could_grow = true;
      if (cut == nullptr && size > 0 && !is_all_text()) {
        cut = &magic.format;
      }
    }
  }
  const unsigned char skippable[] = {0x50, 0x2a, 0x4d, 0x18};
  if (size > 0 && size < 4 && (data[0] & 0xf0) == 0x50 &&
      std::memcmp(data + 1, skippable + 1, size - 1) == 0) {
    could_grow = true;
  }
  if (size < kLzmaHeaderBytes && could_be_lzma(data, size)) {
    could_grow = true;
    if (cut == nullptr && !is_all_text()) {
      cut = &kLzma;
    }
  }
  if (!complete && could_grow) {
    return result;
  }
  if (complete && cut != nullptr) {
    result.verdict = Recognition::Verdict::kCutMagic;
    result.format = cut;
    return result;
  }
  result.verdict = Recognition::Verdict::kReadable;
  return result;
}

Recognition recognise_after_stream(const unsigned char* data, size_t size, bool complete) {
  Recognition result;
  if (size > 0 && data[0] == 0) {
    result.verdict = Recognition::Verdict::kPadding;
    result.skip = static_cast<uint64_t>(
        std::find_if(data, data + size, [](unsigned char byte) { return byte != 0; }) - data);
    return result;
  }
  result = recognise_format(data, size, complete);
  if (result.verdict != Recognition::Verdict::kReadable ||
      result.compression != Compression::kNone || size == 0) {
    return result;
  }
  // Text, or garbage: told by the first line, or as much of it as the probe takes.
  const size_t probe = std::min(size, kTextProbeBytes);
  const auto* feed = static_cast<const unsigned char*>(std::memchr(data, '\n', probe));
  const size_t line = feed == nullptr ? probe : static_cast<size_t>(feed - data) + 1;
  if (std::any_of(data, data + line, never_in_text)) {
    result.verdict = Recognition::Verdict::kGarbage;
  } else if (feed == nullptr && probe < kTextProbeBytes && !complete) {
    result.verdict = Recognition::Verdict::kUndecided;
  }
  return result;
}

ReadError foreign_format_error(const KnownFormat& format) {
  ReadError error;
  error.kind = ReadError::Kind::kForeignFormat;
  error.detail = format.name;
  error.command = format.command;
  error.filter_command = format.filter_command != nullptr ? format.filter_command : "";
  error.archive = format.archive;
  return error;
}
