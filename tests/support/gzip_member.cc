#include "gzip_member.h"

#include <algorithm>
#include <array>

namespace {

// The table of the reflected CRC-32 polynomial, one entry per byte value.
std::array<uint32_t, 256> crc32_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1) != 0 ? 0xedb88320U ^ (c >> 1) : c >> 1;
    }
    table[n] = c;
  }
  return table;
}

// Appends a number as `bytes` bytes, least significant first, as gzip and deflate store them.
void append_little_endian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xff);
  }
}

}  // namespace

uint32_t gzip_crc32(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = crc32_table();
  uint32_t crc = 0xffffffffU;
  for (const char byte : bytes) {
    crc = table[(crc ^ static_cast<unsigned char>(byte)) & 0xff] ^ (crc >> 8);
  }
  return crc ^ 0xffffffffU;
}

std::string stored_gzip_member(std::string_view text, std::string_view trailer_text) {
  // Magic, deflate, no flags, no time, no extra flags, unknown system.
  std::string member = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xff'};
  constexpr size_t kMostStored = 65535;
  size_t at = 0;
  do {
    const size_t size = std::min(kMostStored, text.size() - at);
    const bool last = at + size == text.size();
    member += static_cast<char>(last ? 1 : 0);  // BFINAL, and BTYPE 00: stored
    append_little_endian(member, static_cast<uint32_t>(size), 2);
    append_little_endian(member, static_cast<uint32_t>(~size & 0xffff), 2);
    member.append(text.substr(at, size));
    at += size;
  } while (at < text.size());
  append_little_endian(member, gzip_crc32(trailer_text), 4);
  append_little_endian(member, static_cast<uint32_t>(trailer_text.size() & 0xffffffffU), 4);
  return member;
}
