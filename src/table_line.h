// Reading a Bouwkamp table: its lines, their width and height, and the aspect ratio that decides
// whether a line is selected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

/// A number read from a table field or from the command line.
struct TableNumber {
  int64_t value = 0;        ///< The number, held at the nearest 64-bit bound when it overflowed.
  bool overflowed = false;  ///< True when the digits did not fit a signed 64-bit integer.
};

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

/// Fields 2 and 3 of a table line: the rectangle's width and height.
struct RectangleSides {
  TableNumber width;
  TableNumber height;
};

/// The width and height of a line, or nothing when it has fewer than three fields.
std::optional<RectangleSides> scan_table_line(std::string_view line);

/// A width:height ratio in lowest terms; p comes from the width, q from the height.
struct AspectRatio {
  int64_t p = 0;
  int64_t q = 0;
  friend bool operator==(const AspectRatio&, const AspectRatio&) = default;
};

/// The ratio of a positive width and height in lowest terms when both its terms are at most the
/// limit, or nothing. Stops as soon as a convergent of width/height exceeds the limit.
std::optional<AspectRatio> reduce_aspect_within_limit(int64_t width, int64_t height, int64_t limit);

/// The aspect ratio of a line that is selected under the limit, or nothing. Only rectangles are
/// selected: three fields or more, width and height positive and within 64 bits.
std::optional<AspectRatio> select_table_line(std::string_view line, int64_t limit);

/// Reads a table from a descriptor in large blocks and hands out its lines. Every line handed out
/// is followed in memory by a line feed, the table's own or, after a last line without one, an
/// added one; so a line can be copied with its line end in one piece.
struct TableReader {
  /// Reads from fd, which stays the caller's; block_size is the least size of one read.
  explicit TableReader(int fd, size_t block_size = size_t{1} << 20);
  ~TableReader();
  TableReader(const TableReader&) = delete;
  TableReader& operator=(const TableReader&) = delete;

  int fd;
  size_t block_size;
  char* buffer = nullptr;  ///< Unread data in [begin, end), then a line feed as a sentinel.
  size_t capacity = 0;     ///< Bytes the buffer can hold, not counting the sentinel.
  size_t begin = 0;
  size_t end = 0;
  size_t searched_to = 0;   ///< No line feed lies in [begin, searched_to).
  uint64_t bytes_read = 0;  ///< Bytes read from fd so far.
  bool at_end_of_file = false;
};

/// What refill_table found.
enum class RefillResult { kMore, kEndOfTable, kInterrupted, kError };

/// Reads the next block after the unread part of the buffer. kInterrupted when a signal came
/// before any data; kError leaves the reason in errno.
RefillResult refill_table(TableReader& reader);

/// Takes the next line held whole in the buffer, without its line feed, into *line; it stays
/// valid until the next refill_table. False when a refill is needed.
bool take_buffered_line(TableReader& reader, std::string_view* line);

/// Like take_buffered_line, but passes over the lines that are not selected under the limit and
/// gives the ratio of the one it takes. Of each line it reads no further than the third field,
/// besides finding its end.
bool take_selected_line(TableReader& reader, int64_t limit, std::string_view* line,
                        AspectRatio* ratio);

/// What read_table_line found.
enum class ReadResult { kLine, kEndOfTable, kError };

/// Takes the next line, refilling as needed and retrying interrupted reads; on kError errno
/// tells why. The line stays valid until the next call.
ReadResult read_table_line(TableReader& reader, std::string_view* line);
