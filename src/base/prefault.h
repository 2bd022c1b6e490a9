// Mapping in the pages of a large buffer before it is filled.
#pragma once

#include <cstddef>

/// Maps in the pages of a fresh buffer that will be filled whole, in one call rather than one
/// fault at a time, which costs much more on some virtual machines. Only a hint: where the
/// system cannot, the pages come at first touch as usual.
void prefault_pages(void* data, size_t size);

/// Asks for huge pages (2 MiB) for a large buffer about to be filled, where the system gives
/// them on request: a fault, or a mapping in, then brings 512 pages at once. Only a hint.
void advise_huge_pages(void* data, size_t size);
