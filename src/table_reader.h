// Reading a table in large blocks of whole lines. A block hands out lines without copying them:
// every line in it ends with its line feed (a last line without one is given one), and
// kScanPadding defined bytes follow the block, so each line can be scanned with the 16-byte
// field scan and written with its line end in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "table_source.h"

/// Whole lines of a table, in a buffer the block owns; reused from one fill to the next.
struct TableBlock {
  TableBlock() = default;
  ~TableBlock();
  TableBlock(const TableBlock&) = delete;
  TableBlock& operator=(const TableBlock&) = delete;

  /// Frees the buffer, as after a long line, so that its memory goes back to the system.
  void release();

  char* data = nullptr;  ///< The lines, each ended by '\n', then kScanPadding zero bytes.
  size_t size = 0;       ///< Bytes of whole lines in data.
  size_t capacity = 0;   ///< Bytes data can take, not counting the room for an added line feed
                         ///< and the padding.
};

/// The next line of a block, without its line feed, taken from *at, which moves past it; false
/// when the block has no more lines.
inline bool take_block_line(const TableBlock& block, const char** at, std::string_view* line) {
  const char* end = block.data + block.size;
  if (*at >= end) {
    return false;
  }
  const auto* feed =
      static_cast<const char*>(std::memchr(*at, '\n', static_cast<size_t>(end - *at)));
  *line = std::string_view(*at, static_cast<size_t>(feed - *at));
  *at = feed + 1;
  return true;
}

/// Why a fill stopped: the table goes on, or it ended, was interrupted or failed.
enum class ReadStatus { kMore, kEnd, kInterrupted, kError };

/// Cuts a table into blocks of whole lines. A line longer than a block grows the block.
class TableReader {
 public:
  /// Reads from source, which stays the caller's, in blocks of block_size bytes or more.
  explicit TableReader(TableSource& source, size_t block_size = size_t{1} << 20);

  /// Fills the block with the next whole lines; it holds them whatever the status, and only
  /// kMore says that more may follow. A partial line before an error or an interrupt is dropped.
  ReadStatus fill(TableBlock& block);

  /// The least size of a block.
  size_t block_size() const { return block_size_; }

  /// Bytes read from the table so far.
  uint64_t bytes_read() const { return bytes_read_; }

  /// The reason of a kError, in the system's words.
  const std::string& error() const { return error_; }

 private:
  TableSource& source_;
  size_t block_size_;
  std::string carry_;  // the start of a line that the last block could not hold whole
  std::string error_;
  uint64_t bytes_read_ = 0;
  bool ended_ = false;
};
