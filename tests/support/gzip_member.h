// gzip members made by hand, for damage that gzip itself never writes: text changed after its
// check was computed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// The CRC-32 of the bytes, as gzip's trailer holds it.
uint32_t gzip_crc32(std::string_view bytes);

/// A gzip member of deflate's stored blocks holding `text`, whose trailer holds the CRC-32 and
/// size of `trailer_text`. Given the same text twice it is sound; given an altered text, every
/// byte of it decodes and only the check at its end fails.
std::string stored_gzip_member(std::string_view text, std::string_view trailer_text);
