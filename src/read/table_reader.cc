#include "read/table_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/prefault.h"
#include "table/line_fields.h"

namespace {

// Gives the chunk room for `capacity` bytes, keeping its contents; false when memory ran out.
bool reserve(TableChunk& chunk, size_t capacity) {
  if (chunk.capacity >= capacity) {
    return true;
  }
  // One byte for a line feed added after a last line, then the scan's padding.
  char* grown = static_cast<char*>(std::realloc(chunk.buffer, capacity + 1 + kScanPadding));
  if (grown == nullptr) {
    return false;
  }
  if (chunk.buffer == nullptr) {
    prefault_pages(grown, capacity);  // a chunk is filled whole, and again and again
  }
  chunk.buffer = grown;
  chunk.data = grown;
  chunk.capacity = capacity;
  return true;
}

}  // namespace

TableReader::TableReader(TableSource& source, const AspectTest& test, size_t chunk_size,
                         size_t most_line_head)
    : source_(source),
      test_(test),
      chunk_size_(std::max<size_t>(chunk_size, 1)),
      most_line_head_(std::max(most_line_head, chunk_size_)) {}

void TableReader::start_at(const TableStart& start) {
  lines_to_skip_ = start.line > 1 ? start.line - 1 : 0;
  starting_ = lines_to_skip_ > 0 || start.before.has_value();
  start_check_ = start.before;
}

bool TableReader::keeps_sum() const {
  return sum_asked_ || starting_ || source_.compression() != Compression::kNone;
}

void TableReader::pass_text(const char* text, size_t size) {
  if (keeps_sum()) {
    sum_.add(std::string_view(text, size));
  }
  text_passed_ += size;
}

void TableReader::copy_text(char* to, std::string_view text) {
  std::memcpy(to, text.data(), text.size());
  text_copied_ += text.size();
}

size_t TableReader::lent_left() const {
  return lent_.size == 0 ? 0 : static_cast<size_t>(lent_.text + lent_.size - lent_from_);
}

ReadStatus TableReader::read_some(char* to, size_t size, size_t* got, LentText* lend) {
  if (lent_left() > 0) {
    // Lent text that cannot be handed on where it lies (a line longer than a chunk) is read as
    // the source's would be.
    *got = std::min(size, lent_left());
    copy_text(to, std::string_view(lent_from_, *got));
    lent_from_ += *got;
    if (lent_left() == 0) {
      lent_ = LentText{};
    }
    return ReadStatus::kMore;
  }
  // Bytes in hand from a table that keeps the reader waiting are handed on, with a pause, once
  // they have waited kLiveDelayMs: a live pipe's lines reach their files within a second.
  int wait_ms = -1;
  if (held_since_ms_ >= 0) {
    wait_ms =
        static_cast<int>(std::max<int64_t>(0, held_since_ms_ + kLiveDelayMs - monotonic_ms()));
  }
  const ReadStatus read = source_.read(to, size, got, wait_ms, lend);
  text_copied_ += *got;
  if (read == ReadStatus::kMore && held_since_ms_ < 0) {
    held_since_ms_ = monotonic_ms();
  } else if (read == ReadStatus::kIdle) {
    paused_ = true;
    held_since_ms_ = -1;
  }
  return read;
}

ReadStatus TableReader::stop(ReadStatus read) {
  ended_ = true;
  if (read == ReadStatus::kError) {
    error_ = source_.error();
  }
  return read;
}

ReadStatus TableReader::fill(TableChunk& chunk) {
  chunk.return_lent();  // back from the filter, done with
  chunk.size = 0;
  chunk.kind = ChunkKind::kLines;
  ReadStatus status = ReadStatus::kEnd;
  // A carried partial line may be longer than a chunk of the usual size, after a long line's
  // start grew the chunk it came from.
  if (!reserve(chunk, std::max(chunk_size(), carry_.size() + 1))) {
    ended_ = true;
    error_ = ReadError::out_of_memory();
    status = ReadStatus::kError;
  } else if (!ended_) {
    do {
      status = long_line_ == LongLine::kHandingOn ? fill_long_line_piece(chunk) : fill_lines(chunk);
    } while (starting_ && !skip_start_lines(chunk, &status));
  }
  finish(chunk);
  return status;
}

void TableReader::finish(TableChunk& chunk) {
  chunk.table_paused = paused_;
  paused_ = false;
  chunk.lines_skipped = lines_skipped_;
  lines_skipped_ = 0;
  const size_t text_bytes = chunk.size - (added_feed_ ? 1 : 0);
  chunk.text_start = text_passed_;
  chunk.text_checked = keeps_sum();
  chunk.text_sum = sum_;
  // A last line without its line feed (see unended_line_start) is verified only by the table's
  // end; the text before it, no further than the chunk's lines, so that the verified end never
  // passed its start before.
  chunk.unended_line_start = UINT64_MAX;
  if (added_feed_) {
    const void* feed = chunk.size > 1 ? ::memrchr(chunk.data, '\n', chunk.size - 1) : nullptr;
    const size_t line_offset =
        feed == nullptr ? 0 : static_cast<size_t>(static_cast<const char*>(feed) - chunk.data) + 1;
    pass_text(chunk.data, line_offset);
    chunk.unended_line_start = text_passed_;
    chunk.unended_line_check = sum_.check().sum;
    pass_text(chunk.data + line_offset, text_bytes - line_offset);
    added_feed_ = false;
  } else {
    pass_text(chunk.data, text_bytes);
  }
  // In a line being skipped, the whole lines end where it begins.
  chunk.lines_end = long_line_ == LongLine::kSkipping ? skip_from_ : text_passed_;
  chunk.verified_end =
      std::min({source_.bytes_verified(), chunk.lines_end, chunk.unended_line_start});
  chunk.text_check_end = long_line_ == LongLine::kSkipping ? skip_from_check_ : sum_.check().sum;
  chunk.input_end = source_.input_reached(chunk.lines_end);
  if (chunk.data != nullptr && !chunk.lent) {
    std::memset(chunk.data + chunk.size, 0, kScanPadding);  // lent text has readable bytes after
  }
}

// Drops the lines of the chunk that come before the table's start line, taking them into the
// check of the text skipped; when the start is reached, compares that text with the one expected.
// True once the skipping is over, for good or for an error; false when another chunk is needed.
bool TableReader::skip_start_lines(TableChunk& chunk, ReadStatus* status) {
  uint64_t lines_left = lines_to_skip_;
  size_t cut = 0;
  while (lines_left > 0 && cut < chunk.size) {
    const auto* feed =
        static_cast<const char*>(std::memchr(chunk.data + cut, '\n', chunk.size - cut));
    cut = static_cast<size_t>(feed - chunk.data) + 1;
    --lines_left;
  }
  const size_t text_cut = cut == chunk.size && added_feed_ ? cut - 1 : cut;
  pass_text(chunk.data, text_cut);
  lines_skipped_ += lines_to_skip_ - lines_left;
  lines_to_skip_ = lines_left;
  std::memmove(chunk.data, chunk.data + cut, chunk.size - cut);
  chunk.size -= cut;
  if (cut == text_cut + 1) {
    added_feed_ = false;
  }
  const uint64_t skipped_bytes = text_passed_;
  if (lines_left > 0) {
    if (*status == ReadStatus::kMore) {
      return false;  // on to the next chunk
    }
    if (*status == ReadStatus::kEnd) {
      // The table ends before its start line: not the table the start was taken from.
      ended_ = true;
      error_ = ReadError::start_differs(skipped_bytes, start_check_ ? start_check_->bytes : 0,
                                        lines_skipped_, lines_skipped_ + lines_left);
      *status = ReadStatus::kError;
    }
    return true;
  }
  starting_ = false;
  if (start_check_ && !(*start_check_ == TextCheck{skipped_bytes, sum_.check().sum})) {
    ended_ = true;
    error_ = ReadError::start_differs(skipped_bytes, start_check_->bytes, lines_skipped_,
                                      lines_skipped_);
    *status = ReadStatus::kError;
    chunk.size = 0;
  }
  return true;
}

// Hands on the next whole lines of the lent text, about a chunk of them, where they lie; false
// when it holds none within a chunk's size.
bool TableReader::hand_on_lent(TableChunk& chunk) {
  const size_t left = lent_left();
  size_t take = std::min(left, chunk_size());
  if (left - take < chunk_size() / 2) {
    take = left;  // the rest is not left for a small chunk of its own
  }
  const void* feed = take == 0 ? nullptr : ::memrchr(lent_from_, '\n', take);
  if (feed == nullptr) {
    return false;
  }
  const auto whole = static_cast<size_t>(static_cast<const char*>(feed) - lent_from_) + 1;
  chunk.data = lent_from_;
  chunk.size = whole;
  chunk.lent = lent_.memory;
  lent_from_ += whole;
  if (lent_left() == 0) {
    lent_ = LentText{};
  }
  return true;
}

// The first read of a chunk that may be lent text. The partial line that begins the chunk (what
// is left of the text lent before, or carried) is put before lent text, in its head, when it
// fits there; in the chunk's own memory, before the text read, otherwise.
ReadStatus TableReader::read_lending(TableChunk& chunk) {
  const LentText previous = std::move(lent_);  // holds the partial line while it is moved
  const std::string_view carried =
      previous.size > 0
          ? std::string_view(lent_from_,
                             static_cast<size_t>(previous.text + previous.size - lent_from_))
          : std::string_view(carry_);
  lent_ = LentText{};
  size_t got = 0;
  const ReadStatus read =
      read_some(chunk.data + carried.size(), chunk.capacity - carried.size(), &got, &lent_);
  if (lent_.size > 0 && carried.size() <= lent_.head) {
    lent_from_ = lent_.text - carried.size();
    copy_text(lent_from_, carried);
  } else {
    copy_text(chunk.data, carried);
    chunk.size = carried.size() + got;
    lent_from_ = lent_.text;
  }
  carry_.clear();
  return read;
}

ReadStatus TableReader::fill_lines(TableChunk& chunk) {
  // Lent text goes on where it lies, from the partial line carried into it; only lines before
  // the table's start line, and long lines, are read through the chunk's own memory. Plain text
  // is never lent: once a table is known to be plain, it is not asked for.
  const bool lending =
      !starting_ && long_line_ == LongLine::kNone &&
      (source_.compression() != Compression::kNone || source_.bytes_decoded() == 0);
  ReadStatus first_read = ReadStatus::kMore;
  if (lending && carry_.empty() && hand_on_lent(chunk)) {
    return ReadStatus::kMore;
  }
  if (lending && lent_left() < chunk_size() && (carry_.empty() || lent_left() == 0)) {
    first_read = read_lending(chunk);
    if (chunk.size == 0 && hand_on_lent(chunk)) {
      return ReadStatus::kMore;
    }
  } else {
    copy_text(chunk.data, carry_);
    chunk.size = carry_.size();
    carry_.clear();
  }

  // Read until the chunk is full, or the table stops. Reads of at most what the chunk can take
  // keep the partial line carried to the next chunk shorter than a chunk.
  ReadStatus status = ReadStatus::kMore;
  size_t searched_to = 0;  // no line feed lies before this
  if (first_read != ReadStatus::kMore) {
    if (first_read != ReadStatus::kIdle) {
      status = stop(first_read);
    }
  } else {
    for (;;) {
      if (long_line_ == LongLine::kSkipping) {
        if (!skip_long_line(chunk, &status)) {
          break;
        }
        searched_to = 0;
        continue;
      }
      if (chunk.size == chunk.capacity) {
        if (std::memchr(chunk.data + searched_to, '\n', chunk.size - searched_to) != nullptr) {
          break;
        }
        searched_to = chunk.size;
        // The chunk holds one line, not ended: a long line.
        if (take_long_line(chunk, chunk_size())) {
          return ReadStatus::kMore;
        }
        continue;  // more of its start to be held, or it is skipped
      }
      size_t got = 0;
      LentText lent;
      const ReadStatus read = read_some(chunk.data + chunk.size, chunk.capacity - chunk.size, &got,
                                        lending ? &lent : nullptr);
      if (lent.size > 0) {
        // The lines in hand go; the lent text starts the next chunk, after their partial line.
        lent_ = std::move(lent);
        lent_from_ = lent_.text;
        break;
      }
      if (read == ReadStatus::kMore) {
        chunk.size += got;
        continue;
      }
      if (read != ReadStatus::kIdle) {
        status = stop(read);
      }
      break;  // idle: the whole lines in hand go now, the table goes on
    }
  }

  if (status == ReadStatus::kEnd) {
    if (chunk.size > 0 && chunk.data[chunk.size - 1] != '\n') {
      chunk.data[chunk.size++] = '\n';  // a last line without one gets a line feed to be copied
      added_feed_ = true;
    }
    return status;
  }
  // Carry the partial last line over to the next chunk, or drop it when there is none.
  const void* last_feed = chunk.size > 0 ? ::memrchr(chunk.data, '\n', chunk.size) : nullptr;
  const size_t whole =
      last_feed == nullptr
          ? 0
          : static_cast<size_t>(static_cast<const char*>(last_feed) - chunk.data) + 1;
  if (status == ReadStatus::kMore) {
    const std::string_view partial(chunk.data + whole, chunk.size - whole);
    if (lent_.size > 0 && lent_from_ == lent_.text && partial.size() <= lent_.head) {
      lent_from_ -= partial.size();  // into the head of the text it goes on in
      copy_text(lent_from_, partial);
    } else {
      carry_.assign(partial);
      text_copied_ += carry_.size();
    }
  }
  chunk.size = whole;
  return status;
}

bool TableReader::take_long_line(TableChunk& chunk, size_t chunk_size) {
  FieldScan fields;
  fields.take(std::string_view(chunk.data, chunk.size));
  if (fields.known() || lines_to_skip_ > 0) {
    // A line before the table's start line is skipped whatever it is.
    const std::optional<AspectRatio> ratio =
        lines_to_skip_ > 0 ? std::nullopt : select_sides(test_, fields.sides());
    if (ratio) {
      chunk.kind = ChunkKind::kLongLineStart;
      chunk.long_line_ratio = *ratio;
      long_line_ = LongLine::kHandingOn;
      long_line_ratio_ = *ratio;
      return true;
    }
    long_line_ = LongLine::kSkipping;
    skipping_undecided_ = false;
    skip_from_ = text_passed_;
    skip_from_check_ = sum_.check().sum;
    pass_text(chunk.data, chunk.size);
    chunk.size = 0;
    return false;
  }
  // Its width and height are not known yet: hold more of its start, by half again, up to the
  // most a line may hold; then pass it over, reading its fields on as it is skipped.
  const size_t grown = std::min(most_line_head_, chunk.capacity + chunk.capacity / 2 + chunk_size);
  if (grown > chunk.capacity && reserve(chunk, grown)) {
    return false;
  }
  skipped_fields_ = fields;
  skipping_undecided_ = true;
  long_line_ = LongLine::kSkipping;
  skip_from_ = text_passed_;
  skip_from_check_ = sum_.check().sum;
  pass_text(chunk.data, chunk.size);
  chunk.size = 0;
  return false;
}

bool TableReader::skip_long_line(TableChunk& chunk, ReadStatus* status) {
  for (;;) {
    size_t got = 0;
    const ReadStatus read = read_some(chunk.data, chunk.capacity, &got);
    if (read == ReadStatus::kIdle) {
      return false;  // the chunk goes empty, with the pause
    }
    if (read != ReadStatus::kMore) {
      *status = stop(read);
      if (*status == ReadStatus::kEnd) {
        ++lines_skipped_;  // a last line without a line feed
        lines_to_skip_ -= lines_to_skip_ > 0 ? 1 : 0;
        if (skipping_undecided_) {
          skipped_fields_.end_line();
          lines_passed_over_ += select_sides(test_, skipped_fields_.sides()) ? 1U : 0U;
        }
      }
      return false;
    }
    const auto* feed = static_cast<const char*>(std::memchr(chunk.data, '\n', got));
    const size_t line_bytes = feed == nullptr ? got : static_cast<size_t>(feed - chunk.data);
    pass_text(chunk.data, feed == nullptr ? got : line_bytes + 1);
    if (skipping_undecided_) {
      skipped_fields_.take(std::string_view(chunk.data, line_bytes));
    }
    if (feed == nullptr) {
      continue;
    }
    if (skipping_undecided_) {
      skipped_fields_.end_line();
      lines_passed_over_ += select_sides(test_, skipped_fields_.sides()) ? 1U : 0U;
    }
    ++lines_skipped_;
    lines_to_skip_ -= lines_to_skip_ > 0 ? 1 : 0;  // a line before the table's start line
    // What follows its line feed begins the next lines.
    chunk.size = got - line_bytes - 1;
    std::memmove(chunk.data, feed + 1, chunk.size);
    long_line_ = LongLine::kNone;
    return true;
  }
}

ReadStatus TableReader::fill_long_line_piece(TableChunk& chunk) {
  chunk.kind = ChunkKind::kLongLinePart;
  chunk.long_line_ratio = long_line_ratio_;
  while (chunk.size < chunk.capacity) {
    size_t got = 0;
    const ReadStatus read = read_some(chunk.data + chunk.size, chunk.capacity - chunk.size, &got);
    if (read == ReadStatus::kIdle) {
      break;  // the piece so far goes now, with the pause
    }
    if (read != ReadStatus::kMore) {
      const ReadStatus status = stop(read);
      if (status == ReadStatus::kEnd) {
        chunk.data[chunk.size++] = '\n';  // a last line without one gets a line feed
        added_feed_ = true;
        chunk.kind = ChunkKind::kLongLineEnd;
        long_line_ = LongLine::kNone;
      }
      return status;
    }
    const auto* feed = static_cast<const char*>(std::memchr(chunk.data + chunk.size, '\n', got));
    if (feed != nullptr) {
      const size_t end = static_cast<size_t>(feed - chunk.data) + 1;
      carry_.assign(chunk.data + end, chunk.size + got - end);
      text_copied_ += carry_.size();
      chunk.size = end;
      chunk.kind = ChunkKind::kLongLineEnd;
      long_line_ = LongLine::kNone;
      break;
    }
    chunk.size += got;
  }
  return ReadStatus::kMore;
}
