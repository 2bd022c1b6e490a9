#include "base/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void advise_huge_pages(void* data, size_t size) {
#if defined(MADV_HUGEPAGE)
  // madvise takes whole pages; huge ones are only had for the 2 MiB-aligned stretch inside.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const auto address = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = (address + kHuge - 1) / kHuge * kHuge;
  const uintptr_t end = (address + size) / kHuge * kHuge;
  if (end > begin) {
    (void)::madvise(static_cast<char*>(data) + (begin - address), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)size;
#endif
}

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
