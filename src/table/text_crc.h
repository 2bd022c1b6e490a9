// The check of a table's text that a run taken up compares with what the stopped run read: the
// CRC-32 of gzip and zlib, which the processor computes many bytes at a time.
#pragma once

#include <cstdint>
#include <string_view>

/// The CRC-32 of the text before `crc`'s followed by `text`; 0 is that of no text.
uint32_t extend_text_crc(uint32_t crc, std::string_view text);

/// The byte count and CRC-32 of the text a run taken up skips, as its command gives them.
struct TextCheck {
  uint64_t bytes = 0;
  uint32_t crc = 0;
  friend bool operator==(const TextCheck&, const TextCheck&) = default;
};
