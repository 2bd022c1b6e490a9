/*
 * Builds ReadError records, one factory per kind. Each factory sets the kind and only the fields
 * that kind uses, and every other field keeps its default. cut_short is a decoder error with fixed
 * words, and is_cut_short recognises it by those words.
 */
#include "table/read_error.h"

#include <utility>

namespace {

// Shared by cut_short and is_cut_short, so the words written and the words compared stay the same.
constexpr const char* kCutShort = "unexpected end of compressed data";

}  // namespace

ReadError ReadError::system(int error_number) {
  ReadError error;
  error.kind = Kind::kSystem;
  error.system_error = error_number;
  return error;
}

ReadError ReadError::decoder(std::string words) {
  ReadError error;
  error.kind = Kind::kDecoder;
  error.detail = std::move(words);
  return error;
}

ReadError ReadError::cut_short() {
  return decoder(kCutShort);
}

bool ReadError::is_cut_short() const {
  // Any decoder error whose words equal kCutShort counts, including one made through decoder()
  // with that text.
  return kind == Kind::kDecoder && detail == kCutShort;
}

ReadError ReadError::trailing_garbage() {
  return decoder("trailing garbage after the compressed data");
}

ReadError ReadError::out_of_memory() {
  ReadError error;
  error.kind = Kind::kOutOfMemory;
  return error;
}

// Here detail holds the format's name, not decoder words.
ReadError ReadError::cut_magic(std::string name, uint64_t bytes) {
  ReadError error;
  error.kind = Kind::kCutMagic;
  error.detail = std::move(name);
  error.bytes = bytes;
  return error;
}

ReadError ReadError::shrank(uint64_t bytes, uint64_t expected_bytes) {
  ReadError error;
  error.kind = Kind::kShrank;
  error.bytes = bytes;
  error.expected_bytes = expected_bytes;
  return error;
}

ReadError ReadError::window_too_large(int window_log) {
  ReadError error;
  error.kind = Kind::kWindowTooLarge;
  error.window_log = window_log;
  return error;
}

// The same record describes both cases: a start text that differs, and a table that ended before
// its start line.
ReadError ReadError::start_differs(uint64_t bytes, uint64_t expected_bytes, uint64_t lines,
                                   uint64_t expected_lines) {
  ReadError error;
  error.kind = Kind::kStartDiffers;
  error.bytes = bytes;
  error.expected_bytes = expected_bytes;
  error.lines = lines;
  error.expected_lines = expected_lines;
  return error;
}
