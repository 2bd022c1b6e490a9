#include "table_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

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

TableReader::TableReader(TableSource& source, size_t block_size)
    : source_(source), block_size_(std::max<size_t>(block_size, 1)) {}

ReadStatus TableReader::fill(TableBlock& block) {
  block.size = 0;
  const size_t block_size = this->block_size();
  if (!reserve(block, std::max(block_size, carry_.size() + 1))) {
    error_.kind = ReadError::Kind::kOutOfMemory;
    return ReadStatus::kError;
  }
  std::memcpy(block.data, carry_.data(), carry_.size());
  block.size = carry_.size();
  carry_.clear();

  // Read a block's worth, and on until it holds a line end, or the table stops. Reads of at
  // most a block keep the partial line carried to the next block shorter than a block.
  ReadStatus status = ReadStatus::kMore;
  size_t searched_to = 0;  // no line feed lies before this
  while (!ended_) {
    if (block.size >= block_size) {
      if (std::memchr(block.data + searched_to, '\n', block.size - searched_to) != nullptr) {
        break;
      }
      searched_to = block.size;
    }
    // A line longer than the block grows it by half, so that realloc's remapping keeps the
    // peak near one and a half times the longest line.
    if (block.size == block.capacity && !reserve(block, block.capacity + block.capacity / 2 + 64)) {
      error_.kind = ReadError::Kind::kOutOfMemory;
      status = ReadStatus::kError;
      break;
    }
    size_t got = 0;
    const SourceStatus read = source_.read(block.data + block.size,
                                           std::min(block.capacity - block.size, block_size), &got);
    if (read == SourceStatus::kData) {
      block.size += got;
      continue;
    }
    if (read == SourceStatus::kIdle) {
      break;  // only with a wait bound: the whole lines in hand go now, the table goes on
    }
    ended_ = true;
    if (read == SourceStatus::kError) {
      error_ = source_.error();
    }
    status = read == SourceStatus::kEnd           ? ReadStatus::kEnd
             : read == SourceStatus::kInterrupted ? ReadStatus::kInterrupted
                                                  : ReadStatus::kError;
  }

  if (status == ReadStatus::kEnd) {
    if (block.size > 0 && block.data[block.size - 1] != '\n') {
      block.data[block.size++] =
          '\n';  // a last line without one gets a line feed to be copied with
    }
  } else {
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
  }
  std::memset(block.data + block.size, 0, kScanPadding);
  return status;
}
