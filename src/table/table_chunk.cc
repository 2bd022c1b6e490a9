/*
 * Frees the chunk's own buffer. Lent memory is left to its shared pointer.
 */
#include "table/table_chunk.h"

#include <cstdlib>

TableChunk::~TableChunk() {
  std::free(buffer);
}

void TableChunk::release() {
  std::free(buffer);
  // Resetting the pointers and sizes lets the chunk be filled again without a double free.
  buffer = nullptr;
  data = nullptr;
  size = 0;
  capacity = 0;
}
