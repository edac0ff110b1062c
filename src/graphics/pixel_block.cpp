#include "graphics/pixel_block.h"

#include <stdlib.h>
#include <sys/mman.h>

namespace {

constexpr size_t kHugePage = 2u << 20;

}  // namespace

uint8_t* pixel_block_alloc(size_t bytes) {
    void* block = nullptr;
    if (bytes < kHugePage) return static_cast<uint8_t*>(malloc(bytes ? bytes : 1));
    if (posix_memalign(&block, kHugePage, bytes) != 0) return nullptr;
#ifdef MADV_HUGEPAGE
    // Only the advice: where the kernel has no huge pages the block works all the same.
    madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    return static_cast<uint8_t*>(block);
}
