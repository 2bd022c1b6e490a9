// A chunk of a table's text: whole lines, or a piece of one long line, as the reader hands it to
// the selection and the filter, and how to walk its lines.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "table/aspect_ratio.h"
#include "table/text_check.h"

/// What a chunk holds.
enum class ChunkKind {
  kLines,          ///< Whole lines, each with its line feed.
  kLongLineStart,  ///< The first bytes of a selected line longer than a chunk.
  kLongLinePart,   ///< Later bytes of that line.
  kLongLineEnd,    ///< Its last bytes, with its line feed.
};

/// Whole lines of a table, or a piece of one long line, in a buffer the chunk owns or in memory
/// a decoder lent, which the chunk holds until it is filled again; reused from one fill to the
/// next.
struct TableChunk {
  TableChunk() = default;
  ~TableChunk();
  TableChunk(const TableChunk&) = delete;
  TableChunk& operator=(const TableChunk&) = delete;

  /// Frees the buffer, as after a long line, so that its memory goes back to the system. Lent
  /// memory stays until the chunk is filled again, on the reader's thread: the decoder that lent
  /// it gives it to its next unit once it sees it let go.
  void release();

  /// Lets lent memory go: data is the chunk's own buffer again.
  void return_lent() {
    lent.reset();
    data = buffer;
  }

  char* data = nullptr;    ///< The lines, each ended by '\n', then kScanPadding readable bytes:
                           ///< in buffer, or in the lent memory.
  size_t size = 0;         ///< Bytes of whole lines in data.
  char* buffer = nullptr;  ///< The chunk's own memory, of capacity bytes.
  size_t capacity = 0;     ///< Bytes buffer can take, not counting the room for an added line
                           ///< feed and the padding.
  std::shared_ptr<const char[]> lent;  ///< What data lies in when a decoder lent it.
  ChunkKind kind = ChunkKind::kLines;  ///< What data holds.
  AspectRatio long_line_ratio;         ///< The ratio of the long line a piece is of.
  bool table_paused = false;    ///< No byte of the table came for a while after this chunk: what
                                ///< was selected is worth writing now.
  uint64_t text_start = 0;      ///< Where the chunk's bytes begin in the table's text.
  uint64_t lines_end = 0;       ///< How far into the table's text the chunk's bytes reach.
  uint64_t input_end = 0;       ///< How far into the table's bytes read their text reaches.
  uint64_t verified_end = 0;    ///< How much of the table's text was verified when it was filled.
  uint64_t lines_skipped = 0;   ///< Long lines skipped, not selected, since the last chunk; or
                                ///< the lines before the line a table was started at.
  bool text_checked = false;    ///< The reader keeps the sums of the text (TextSum): these are.
  TextSum text_sum;             ///< The sums of the table's text before the chunk's bytes.
  uint64_t text_check_end = 0;  ///< The check (TextCheck::sum) of the text up to lines_end.
  /// Where the chunk's last line begins in the table's text when it is the table's last and
  /// came without its line feed, which the reader added; UINT64_MAX otherwise. Such a line may
  /// be one torn by the interrupt that killed the pipe's writer: it is not verified before the
  /// table's end, and a run that ends early goes on from it.
  uint64_t unended_line_start = UINT64_MAX;
  uint64_t unended_line_check = 0;  ///< The check of the text before it, when text_checked.
};

/// Calls take_line with each line from begin to end, without its line feed, in order; end
/// follows a line feed. Line feeds are found 64 bytes at a time, which for lines of a hundred
/// bytes beats a search per line.
template <typename TakeLine>
inline void for_each_line(const char* begin, const char* end, TakeLine&& take_line) {
  const auto size = static_cast<size_t>(end - begin);
  const char* line_start = begin;
  size_t at = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  const auto feeds_in = [&](const char* p) {
    return static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), feed))));
  };
  for (; at + 64 <= size; at += 64) {
    const char* chunk = begin + at;
    uint64_t feeds = feeds_in(chunk) | feeds_in(chunk + 16) << 16 | feeds_in(chunk + 32) << 32 |
                     feeds_in(chunk + 48) << 48;
    while (feeds != 0) {
      const char* line_end = chunk + __builtin_ctzll(feeds);
      take_line(std::string_view(line_start, static_cast<size_t>(line_end - line_start)));
      line_start = line_end + 1;
      feeds &= feeds - 1;
    }
  }
#endif
  for (const char* from = begin + at; from < end;) {
    const auto* line_end =
        static_cast<const char*>(std::memchr(from, '\n', static_cast<size_t>(end - from)));
    take_line(std::string_view(line_start, static_cast<size_t>(line_end - line_start)));
    line_start = from = line_end + 1;
  }
}

/// Calls take_line with each line of the chunk, without its line feed, in order.
template <typename TakeLine>
inline void for_each_chunk_line(const TableChunk& chunk, TakeLine&& take_line) {
  for_each_line(chunk.data, chunk.data + chunk.size, take_line);
}

/// The offset of the first line of the chunk that starts at `at` or after it: chunk.size when
/// none does.
inline size_t line_start_from(const TableChunk& chunk, size_t at) {
  if (at == 0 || at > chunk.size) {
    return std::min(at, chunk.size);
  }
  // The chunk ends with a line feed, so the search finds one.
  const char* feed =
      static_cast<const char*>(std::memchr(chunk.data + at - 1, '\n', chunk.size - (at - 1)));
  return static_cast<size_t>(feed - chunk.data) + 1;
}
