#include "base/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void prefault_pages(void* data, size_t size) {
#if defined(MADV_POPULATE_WRITE)
  // madvise takes whole pages: from the first page boundary in the buffer to the last.
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<uintptr_t>(data);
  const uintptr_t skip = (page - address % page) % page;
  if (size > skip && (size - skip) / page > 0) {
    (void)::madvise(static_cast<char*>(data) + skip, (size - skip) / page * page,
                    MADV_POPULATE_WRITE);
  }
#else
  (void)data;
  (void)size;
#endif
}
