// Reading a table in large chunks of whole lines. A chunk hands out lines without copying them:
// every line in it ends with its line feed (a last line without one is given one), and
// kScanPadding defined bytes follow the chunk, so each line can be scanned with the 16-byte
// field scan and written with its line end in one piece. A line longer than a chunk is never
// held whole: once its width and height are known, it is handed on in pieces when it is
// selected, and skipped to its line feed when it is not, so that memory stays bounded whatever
// the lines' length. Text a decoder lends (a unit decoded whole) is handed on where it lies: only
// the partial lines at its edges are moved, the one carried into it put just before its text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "compressed/decoders.h"
#include "read/table_source.h"
#include "table/aspect_ratio.h"
#include "table/line_fields.h"
#include "table/read_error.h"
#include "table/read_status.h"
#include "table/table_chunk.h"
#include "table/text_check.h"

/// How many times larger a chunk of decompressed text is than one of plain text. Plain text is
/// read in chunks that stay in the cache from their reading to the scan of their lines; a
/// decoder is the slower side, and larger chunks wake the filter less often.
constexpr size_t kDecodedChunkScale = 4;

/// How long the first bytes of a table that keeps the reader waiting (a live pipe) may wait in
/// hand before a chunk is handed on, marked as a pause, so that their lines reach their files.
constexpr int kLiveDelayMs = 400;

/// At most this much of a line is held before its width and height are known; a line whose
/// first three fields take more is passed over, and counted when it would have been selected.
constexpr size_t kMostLineHead = size_t{8} << 20;

/// Where a table's reading starts: at a line after its first when a stopped run is taken up.
struct TableStart {
  uint64_t line = 1;                ///< The first line handed on, from 1.
  std::optional<TextCheck> before;  ///< What the text before it must be, when it is checked.
};

/// Cuts a table into chunks of whole lines, and long lines into pieces.
class TableReader {
 public:
  /// Reads from source, which stays the caller's, in chunks of chunk_size bytes, or of
  /// kDecodedChunkScale times that once the table is known to be compressed; `test` tells which
  /// long lines are selected; most_line_head bounds what of a line is held before that is known.
  TableReader(TableSource& source, const AspectTest& test, size_t chunk_size = size_t{256} << 10,
              size_t most_line_head = kMostLineHead);

  /// Starts the table at `start.line`: the lines before it are read, checked against
  /// `start.before` when given, and not handed on; the first chunk tells them skipped. A text
  /// that differs, or a table with fewer lines, ends the reading with a kStartDiffers error
  /// before any line is handed on. Called before the first fill.
  void start_at(const TableStart& start);

  /// Keeps the sums of the text handed on, told with each chunk, from the table's start: for a
  /// table that cannot be read again for them at a stop (a pipe). A compressed table always has
  /// them kept, since reading it again would mean decoding it again.
  void keep_text_sum() { sum_asked_ = true; }

  /// Fills the chunk with the next whole lines, or the next piece of a long selected line; it
  /// holds them whatever the status, which is never kIdle, and only kMore says that more may
  /// follow. A partial line
  /// before an error or an interrupt is dropped; a piece of a long line is then the last given.
  ReadStatus fill(TableChunk& chunk);

  /// The least size of a chunk, for what the table is known to be so far.
  size_t chunk_size() const {
    return source_.compression() == Compression::kNone ? chunk_size_
                                                       : chunk_size_ * kDecodedChunkScale;
  }

  /// Bytes read from the table so far, as its source counts them.
  uint64_t bytes_read() const { return source_.bytes_read(); }

  /// When the table fell silent while the reader waits on it now, as its source tells; -1 when
  /// it does not wait. Safe to ask from any thread.
  int64_t waiting_since_ms() const { return source_.waiting_since_ms(); }

  /// Why a kError came: the source's error, or kOutOfMemory when a chunk could not grow.
  const ReadError& error() const { return error_; }

  /// Ends the table as a read error for want of memory, found by the caller while reading it.
  void note_out_of_memory() {
    ended_ = true;
    error_ = ReadError::out_of_memory();
  }

  /// Selected lines passed over because their first three fields took more than the most a
  /// line may hold before its width and height are known.
  uint64_t lines_passed_over() const { return lines_passed_over_; }

  /// Bytes of text copied, from the source into the chunks' own memory, or moved within it: all
  /// the text but what a decoder lent and the reader handed on where it lay.
  uint64_t text_copied() const { return text_copied_; }

 private:
  // What the reader is in the middle of.
  enum class LongLine { kNone, kHandingOn, kSkipping };

  ReadStatus read_some(char* to, size_t size, size_t* got, LentText* lend = nullptr);
  void copy_text(char* to, std::string_view text);
  size_t lent_left() const;
  bool hand_on_lent(TableChunk& chunk);
  ReadStatus read_lending(TableChunk& chunk);
  ReadStatus stop(ReadStatus read);
  ReadStatus fill_lines(TableChunk& chunk);
  ReadStatus fill_long_line_piece(TableChunk& chunk);
  bool keeps_sum() const;
  void pass_text(const char* text, size_t size);
  bool skip_start_lines(TableChunk& chunk, ReadStatus* status);
  bool skip_long_line(TableChunk& chunk, ReadStatus* status);
  bool take_long_line(TableChunk& chunk, size_t chunk_size);
  void finish(TableChunk& chunk);

  TableSource& source_;
  const AspectTest& test_;
  size_t chunk_size_;
  size_t most_line_head_;
  std::string carry_;          // the start of a line that the last chunk could not hold whole
  LentText lent_;              // text a decoder lent, not all handed on: from lent_from_, which may
  char* lent_from_ = nullptr;  // lie in its head, where a line carried into it was put
  uint64_t text_copied_ = 0;
  ReadError error_;
  bool ended_ = false;
  LongLine long_line_ = LongLine::kNone;
  AspectRatio long_line_ratio_;
  FieldScan skipped_fields_;         // of a line passed over before its sides were known
  bool skipping_undecided_ = false;  // the line skipped may yet prove selected
  uint64_t lines_passed_over_ = 0;
  uint64_t lines_skipped_ = 0;  // since the last chunk was filled
  int64_t held_since_ms_ = -1;  // when the first byte not yet handed on with a pause came
  bool paused_ = false;         // the last read found the table silent past the delay
  bool added_feed_ = false;     // the chunk's last line feed is not the table's: it had none
  bool sum_asked_ = false;
  uint64_t text_passed_ = 0;  // text handed on or skipped: where the bytes in hand begin
  TextSum sum_;               // of that text, when kept
  uint64_t skip_from_ = 0;    // where the line being skipped begins, and the check before it
  uint64_t skip_from_check_ = 0;
  bool starting_ = false;       // the lines before the table's start line are being read
  uint64_t lines_to_skip_ = 0;  // of those, the ones still to come
  std::optional<TextCheck> start_check_;
};
