#include "table/table_chunk.h"

#include <cstdlib>

TableChunk::~TableChunk() {
  std::free(data);
}

void TableChunk::release() {
  std::free(data);
  data = nullptr;
  size = 0;
  capacity = 0;
}
