// The fields of a table line that tavrin reads: field 2, the width, and field 3, the height, as
// lenient decimals. The scan is inlined into the filter's line loop: it runs once per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/// A number read from a table field or from the command line.
struct TableNumber {
  int64_t value = 0;        ///< The number, held at the nearest 64-bit bound when it overflowed.
  bool overflowed = false;  ///< True when the digits did not fit a signed 64-bit integer.
};

/// Fields 2 and 3 of a table line: the rectangle's width and height.
struct RectangleSides {
  TableNumber width;
  TableNumber height;
};

/// Readable bytes that must follow the line feed after a line handed to scan_line_fields.
constexpr size_t kScanPadding = 16;

/// True for the bytes that separate fields: space, tab, line feed, vertical tab, form feed, CR.
inline bool is_field_space(char c) {
  // One shift and mask of a 64-bit set of the bytes below 64, all the separators among them.
  constexpr uint64_t kSeparators = (uint64_t{1} << ' ') | (uint64_t{1} << '\t') |
                                   (uint64_t{1} << '\n') | (uint64_t{1} << '\v') |
                                   (uint64_t{1} << '\f') | (uint64_t{1} << '\r');
  const auto byte = static_cast<unsigned char>(c);
  return byte < 64 && ((kSeparators >> byte) & 1) != 0;
}

/// Reads an optionally signed decimal after leading blanks, up to the first non-digit; no digits
/// give 0, and too many digits saturate instead of wrapping around.
TableNumber parse_table_field(std::string_view text);

/// The width and height of the line at p, or nothing when it has fewer than three fields; reads
/// byte by byte. The line must be ended by a line feed.
std::optional<RectangleSides> scan_line_fields_bytewise(const char* p);

/// Fields 2 and 3 of a line read in pieces, for a line too long to be held whole: they are known
/// once the third field has ended, or the line has, whatever its length. Reads as
/// scan_line_fields does.
class FieldScan {
 public:
  /// Reads the next bytes of the line, which hold no line feed; returns how many it read, fewer
  /// than given only once the sides are known.
  size_t take(std::string_view bytes);

  /// The line has ended: any third field has ended with it.
  void end_line();

  /// True once the sides are known, or the line is known to have fewer than three fields.
  bool known() const { return fields_ == 3 ? !in_field_ : line_ended_; }

  /// The width and height once known(); nothing for a line of fewer than three fields.
  std::optional<RectangleSides> sides() const;

 private:
  // Takes one byte of field 2 or 3 into its number, as parse_table_field reads a field.
  void take_number_byte(char c, TableNumber* number);

  int fields_ = 0;            // fields begun so far, at most 3
  bool in_field_ = false;     // the last byte read was part of a field
  bool line_ended_ = false;   // end_line() was called
  uint64_t field_bytes_ = 0;  // bytes of the current field read so far
  bool in_number_ = false;    // still reading the sign or digits of field 2 or 3
  bool negative_ = false;     // the current number has a minus sign
  uint64_t magnitude_ = 0;    // its digits so far, saturated
  RectangleSides sides_;
};

#if defined(__SSE2__)

/// The value of 1 to 8 decimal digits at p, eight bytes being readable there.
inline uint64_t parse_up_to_eight_digits(const char* p, unsigned digits) {
  // Little-endian: byte i of the word holds digit i, the most significant first.
  uint64_t chunk = 0;
  std::memcpy(&chunk, p, sizeof chunk);
  chunk -= 0x3030303030303030u;  // a digit byte to its value; bytes after the digits do not matter
  chunk <<= 8 * (8 - digits);    // right-align the digits, zeros before them: d0 .. d7
  // Bytes 0, 2, 4 and 6 now hold the two-digit values P0 = 10 d0 + d1, P1, P2, P3 (at most 99;
  // the odd bytes hold junk, masked off below).
  chunk = chunk * 10 + (chunk >> 8);
  // Bytes 0 and 4 (P0, P2), and bytes 2 and 6 (P1, P3) moved down, are multiplied so that the
  // high word collects P0 10^6 + P2 10^2 and P1 10^4 + P3: the value, below 10^8 < 2^32. The
  // low words (at most 99 * 100 + 99) never carry into it; what overflows 64 bits is not needed.
  constexpr uint64_t kPairs = 0x000000FF000000FFu;
  chunk = ((chunk & kPairs) * (100 + (1000000u * (uint64_t{1} << 32))) +
           ((chunk >> 16) & kPairs) * (1 + (10000u * (uint64_t{1} << 32)))) >>
          32;
  return chunk;
}

/// The width and height of the line at p, or nothing when it has fewer than three fields. Finds
/// the first three fields among the 16 bytes at p at once and reads the usual plain numbers
/// without a branch per byte; lines it cannot settle from those bytes go byte by byte. The line
/// must be ended by a line feed, with kScanPadding readable bytes after it.
[[gnu::always_inline]] inline std::optional<RectangleSides> scan_line_fields(const char* p) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i spaces =
      _mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(' ')),
                   _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('\t' - 1)),
                                 _mm_cmplt_epi8(bytes, _mm_set1_epi8('\r' + 1))));
  const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8('0' - 1)),
                                       _mm_cmplt_epi8(bytes, _mm_set1_epi8('9' + 1)));
  const auto newlines =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
  const unsigned line_end = newlines != 0 ? static_cast<unsigned>(__builtin_ctz(newlines)) : 16;
  // Bits for the bytes of fields, up to the end of the line or of the window.
  const unsigned in_field =
      ~static_cast<unsigned>(_mm_movemask_epi8(spaces)) & ((1u << line_end) - 1);
  unsigned starts = in_field & ~(in_field << 1);
  unsigned ends = ~in_field & (in_field << 1);  // the byte after each field, bit 16 possible
  unsigned third_end = ends & 0xFFFF;
  third_end &= third_end - 1;
  third_end &= third_end - 1;
  if (third_end == 0) {
    // Fewer than three fields end in the window: a short line if it ends there, else one to
    // read byte by byte.
    return line_end < 16 ? std::nullopt : scan_line_fields_bytewise(p);
  }
  starts &= starts - 1;  // past field 1
  ends &= ends - 1;
  const auto digit_bits = static_cast<unsigned>(_mm_movemask_epi8(digits));
  // The number of the next field, by value: no local array or address, so that the per-line
  // path carries no stack guard in a hardened build.
  const auto next_number = [&]() {
    const auto start = static_cast<unsigned>(__builtin_ctz(starts));
    const auto end = static_cast<unsigned>(__builtin_ctz(ends));
    starts &= starts - 1;
    ends &= ends - 1;
    // The digits from the start of the field, ended by the field's end at the latest.
    const unsigned digit_count =
        static_cast<unsigned>(__builtin_ctz(~(digit_bits >> start) | (1u << (end - start))));
    if (digit_count == 0 || digit_count > 8) {
      return parse_table_field(std::string_view(p + start, end - start));
    }
    return TableNumber{static_cast<int64_t>(parse_up_to_eight_digits(p + start, digit_count)),
                       false};
  };
  const TableNumber width = next_number();
  const TableNumber height = next_number();
  return RectangleSides{width, height};
}

#else

/// The width and height of the line at p, or nothing when it has fewer than three fields. The
/// line must be ended by a line feed, with kScanPadding readable bytes after it.
inline std::optional<RectangleSides> scan_line_fields(const char* p) {
  return scan_line_fields_bytewise(p);
}

#endif
