/*
 * Faults in, ready for writing, the whole pages inside a buffer, where the system offers
 * MADV_POPULATE_WRITE; otherwise it does nothing.
 */
#include "prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void prefault_pages(void* data, size_t size) {
#if defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Start rounds up and end down: with 4096-byte pages, 0x1010 plus 0x3000 gives 0x2000 to 0x4000.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > start) {
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
  }
#else
  (void)data;
  (void)size;
#endif
}
