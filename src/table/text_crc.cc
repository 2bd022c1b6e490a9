/*
 * Extends a gzip CRC-32 over text of any length by handing the isa-l routine pieces of at most
 * 2^30 bytes, one after another.
 */
#include "table/text_crc.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <climits>

uint32_t extend_text_crc(uint32_t crc, std::string_view text) {
  // The library takes a length of 32 bits.
  constexpr size_t kMostAtOnce = size_t{1} << 30;
  while (!text.empty()) {
    const size_t size = std::min(text.size(), kMostAtOnce);
    // Each piece starts from the CRC of the pieces before it, so the pieces together give the CRC
    // of the whole text; empty text returns crc unchanged.
    crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<uint64_t>(size));
    text.remove_prefix(size);
  }
  return crc;
}
