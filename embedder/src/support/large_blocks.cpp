// Large blocks on large pages (see large_blocks.h).
#include "support/large_blocks.h"

#include <cstdlib>
#if defined(__linux__)
#include <sys/mman.h>
#endif

void* allocate_large(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t kLargePage = size_t{2} << 20;
    if (bytes >= 2 * kLargePage && bytes <= SIZE_MAX - kLargePage) {
        const size_t rounded = (bytes + kLargePage - 1) / kLargePage * kLargePage;
        void* p = std::aligned_alloc(kLargePage, rounded);
        // Advice only: where large pages cannot be had the block stays as it is.
        if (p != nullptr) madvise(p, rounded, MADV_HUGEPAGE);
        return p;
    }
#endif
    return std::malloc(bytes == 0 ? 1 : bytes);
}

void release_large(void* p) noexcept { std::free(p); }
