/*
 * Builds an aspect file's name, such as "13_12-psr.txt", in a fixed buffer without allocating, and
 * derives its string form and its ".partial" neighbour.
 */
#include "write/aspect_file.h"

#include <charconv>
#include <cstring>

AspectFileName::AspectFileName(AspectRatio ratio) {
  // Each number gets at most 20 characters, which the buffer reserves twice; the returned end is
  // where the next character goes.
  char* at = std::to_chars(text_, text_ + 20, ratio.p).ptr;
  *at++ = '_';
  at = std::to_chars(at, at + 20, ratio.q).ptr;
  std::memcpy(at, "-psr.txt", sizeof "-psr.txt");  // with its zero byte
}

std::string aspect_file_name(AspectRatio ratio) {
  return AspectFileName(ratio).c_str();
}

std::string partial_line_file_name(const std::string& aspect_file_name) {
  return aspect_file_name + ".partial";
}
