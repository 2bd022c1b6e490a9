#include "table_reader.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "line_fields.h"
#include "prefault.h"

TableBlock::~TableBlock() {
  std::free(data);
}

void TableBlock::release() {
  std::free(data);
  data = nullptr;
  size = 0;
  capacity = 0;
}

namespace {

// Gives the block room for `capacity` bytes, keeping its contents; false when memory ran out.
bool reserve(TableBlock& block, size_t capacity) {
  if (block.capacity >= capacity) {
    return true;
  }
  // One byte for a line feed added after a last line, then the scan's padding.
  char* grown = static_cast<char*>(std::realloc(block.data, capacity + 1 + kScanPadding));
  if (grown == nullptr) {
    return false;
  }
  if (block.data == nullptr) {
    prefault_pages(grown, capacity);  // a block is filled whole, and again and again
  }
  block.data = grown;
  block.capacity = capacity;
  return true;
}

}  // namespace

TableReader::TableReader(TableSource& source, const AspectTest& test, size_t block_size,
                         size_t most_line_head)
    : source_(source),
      test_(test),
      block_size_(std::max<size_t>(block_size, 1)),
      most_line_head_(std::max(most_line_head, block_size_)) {}

namespace {

int64_t now_ms() {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

SourceStatus TableReader::read_some(char* to, size_t size, size_t* got) {
  // Bytes in hand from a table that keeps the reader waiting are handed on, with a pause, once
  // they have waited kLiveDelayMs: a live pipe's lines reach their files within a second.
  int wait_ms = -1;
  if (held_since_ms_ >= 0) {
    wait_ms = static_cast<int>(std::max<int64_t>(0, held_since_ms_ + kLiveDelayMs - now_ms()));
  }
  const SourceStatus read = source_.read(to, size, got, wait_ms);
  if (read == SourceStatus::kData && held_since_ms_ < 0) {
    held_since_ms_ = now_ms();
  } else if (read == SourceStatus::kIdle) {
    paused_ = true;
    held_since_ms_ = -1;
  }
  return read;
}

ReadStatus TableReader::stop(SourceStatus read) {
  ended_ = true;
  if (read == SourceStatus::kError) {
    error_ = source_.error();
  }
  return read == SourceStatus::kEnd           ? ReadStatus::kEnd
         : read == SourceStatus::kInterrupted ? ReadStatus::kInterrupted
                                              : ReadStatus::kError;
}

ReadStatus TableReader::fill(TableBlock& block) {
  block.size = 0;
  block.kind = BlockKind::kLines;
  ReadStatus status = ReadStatus::kEnd;
  // A carried partial line may be longer than a block of the usual size, after a long line's
  // start grew the block it came from.
  if (!reserve(block, std::max(block_size(), carry_.size() + 1))) {
    ended_ = true;
    error_ = ReadError{};
    error_.kind = ReadError::Kind::kOutOfMemory;
    status = ReadStatus::kError;
  } else if (!ended_) {
    status = long_line_ == LongLine::kStreaming ? fill_long_line_piece(block) : fill_lines(block);
  }
  finish(block);
  return status;
}

void TableReader::finish(TableBlock& block) {
  block.table_paused = paused_;
  paused_ = false;
  block.lines_skipped = lines_skipped_;
  lines_skipped_ = 0;
  block.lines_end = source_.bytes_decoded() - carry_.size();
  block.verified_end = source_.bytes_verified();
  if (block.data != nullptr) {
    std::memset(block.data + block.size, 0, kScanPadding);
  }
}

ReadStatus TableReader::fill_lines(TableBlock& block) {
  std::memcpy(block.data, carry_.data(), carry_.size());
  block.size = carry_.size();
  carry_.clear();

  // Read until the block is full, or the table stops. Reads of at most what the block can take
  // keep the partial line carried to the next block shorter than a block.
  ReadStatus status = ReadStatus::kMore;
  size_t searched_to = 0;  // no line feed lies before this
  for (;;) {
    if (long_line_ == LongLine::kSkipping) {
      if (!skip_long_line(block, &status)) {
        break;
      }
      searched_to = 0;
      continue;
    }
    if (block.size == block.capacity) {
      if (std::memchr(block.data + searched_to, '\n', block.size - searched_to) != nullptr) {
        break;
      }
      searched_to = block.size;
      // The block holds one line, not ended: a long line.
      if (take_long_line(block, block_size())) {
        return ReadStatus::kMore;
      }
      continue;  // more of its start to be held, or it is skipped
    }
    size_t got = 0;
    const SourceStatus read = read_some(block.data + block.size, block.capacity - block.size, &got);
    if (read == SourceStatus::kData) {
      block.size += got;
      continue;
    }
    if (read != SourceStatus::kIdle) {
      status = stop(read);
    }
    break;  // idle: the whole lines in hand go now, the table goes on
  }

  if (status == ReadStatus::kEnd) {
    if (block.size > 0 && block.data[block.size - 1] != '\n') {
      block.data[block.size++] = '\n';  // a last line without one gets a line feed to be copied
    }
    return status;
  }
  // Carry the partial last line over to the next block, or drop it when there is none.
  const void* last_feed = block.size > 0 ? ::memrchr(block.data, '\n', block.size) : nullptr;
  const size_t whole =
      last_feed == nullptr
          ? 0
          : static_cast<size_t>(static_cast<const char*>(last_feed) - block.data) + 1;
  if (status == ReadStatus::kMore) {
    carry_.assign(block.data + whole, block.size - whole);
  }
  block.size = whole;
  return status;
}

bool TableReader::take_long_line(TableBlock& block, size_t block_size) {
  FieldScan fields;
  fields.take(std::string_view(block.data, block.size));
  if (fields.known()) {
    if (const std::optional<AspectRatio> ratio = select_sides(test_, fields.sides())) {
      block.kind = BlockKind::kLongLineStart;
      block.long_line_ratio = *ratio;
      long_line_ = LongLine::kStreaming;
      long_line_ratio_ = *ratio;
      return true;
    }
    long_line_ = LongLine::kSkipping;
    skipping_undecided_ = false;
    block.size = 0;
    return false;
  }
  // Its width and height are not known yet: hold more of its start, by half again, up to the
  // most a line may hold; then pass it over, reading its fields on as it is skipped.
  const size_t grown = std::min(most_line_head_, block.capacity + block.capacity / 2 + block_size);
  if (grown > block.capacity && reserve(block, grown)) {
    return false;
  }
  skipped_fields_ = fields;
  skipping_undecided_ = true;
  long_line_ = LongLine::kSkipping;
  block.size = 0;
  return false;
}

bool TableReader::skip_long_line(TableBlock& block, ReadStatus* status) {
  for (;;) {
    size_t got = 0;
    const SourceStatus read = read_some(block.data, block.capacity, &got);
    if (read == SourceStatus::kIdle) {
      return false;  // the block goes empty, with the pause
    }
    if (read != SourceStatus::kData) {
      *status = stop(read);
      if (*status == ReadStatus::kEnd) {
        ++lines_skipped_;  // a last line without a line feed
        if (skipping_undecided_) {
          skipped_fields_.end_line();
          lines_passed_over_ += select_sides(test_, skipped_fields_.sides()) ? 1U : 0U;
        }
      }
      return false;
    }
    const auto* feed = static_cast<const char*>(std::memchr(block.data, '\n', got));
    const size_t line_bytes = feed == nullptr ? got : static_cast<size_t>(feed - block.data);
    if (skipping_undecided_) {
      skipped_fields_.take(std::string_view(block.data, line_bytes));
    }
    if (feed == nullptr) {
      continue;
    }
    if (skipping_undecided_) {
      skipped_fields_.end_line();
      lines_passed_over_ += select_sides(test_, skipped_fields_.sides()) ? 1U : 0U;
    }
    ++lines_skipped_;
    // What follows its line feed begins the next lines.
    block.size = got - line_bytes - 1;
    std::memmove(block.data, feed + 1, block.size);
    long_line_ = LongLine::kNone;
    return true;
  }
}

ReadStatus TableReader::fill_long_line_piece(TableBlock& block) {
  block.kind = BlockKind::kLongLinePart;
  block.long_line_ratio = long_line_ratio_;
  while (block.size < block.capacity) {
    size_t got = 0;
    const SourceStatus read = read_some(block.data + block.size, block.capacity - block.size, &got);
    if (read == SourceStatus::kIdle) {
      break;  // the piece so far goes now, with the pause
    }
    if (read != SourceStatus::kData) {
      const ReadStatus status = stop(read);
      if (status == ReadStatus::kEnd) {
        block.data[block.size++] = '\n';  // a last line without one gets a line feed
        block.kind = BlockKind::kLongLineEnd;
        long_line_ = LongLine::kNone;
      }
      return status;
    }
    const auto* feed = static_cast<const char*>(std::memchr(block.data + block.size, '\n', got));
    if (feed != nullptr) {
      const size_t end = static_cast<size_t>(feed - block.data) + 1;
      carry_.assign(block.data + end, block.size + got - end);
      block.size = end;
      block.kind = BlockKind::kLongLineEnd;
      long_line_ = LongLine::kNone;
      break;
    }
    block.size += got;
  }
  return ReadStatus::kMore;
}
