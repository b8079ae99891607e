// The exact neighbour search's loop: rows in blocks as large as fit in
// about 256 MB of distances, so every panel of column points is reused by
// many rows while it is cached.
#include "neighbours/exact_search.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "neighbours/distances.h"
#include "support/parallel.h"
#include "support/vec_buffer.h"

namespace {

// Rows whose distances are computed together: as many as fit in about
// 256 MB of distance rows (at least 32, at most one progress interval).
int32_t row_block(int32_t n) {
    const int64_t fit = (int64_t{256} << 20) / (8 * static_cast<int64_t>(n));
    return static_cast<int32_t>(std::clamp<int64_t>(fit, 32, kExactProgressEvery));
}

}  // namespace

int32_t exact_search_threads(int32_t n) {
    return std::max<int32_t>(1, std::min<int32_t>(thread_count(), n));
}

emb_status exact_search(const double* const* rows, int32_t n, int32_t D,
                        const std::function<void(double* dist, int32_t i, int32_t t)>& select) {
    const int32_t threads = exact_search_threads(n);
    const int32_t block = std::min(row_block(n), n);
    distance_columns columns;
    const malloc_ptr<double> dist_block(static_cast<double*>(
        std::malloc(sizeof(double) * static_cast<size_t>(block) * static_cast<size_t>(n))));
    double* const dist = dist_block.get();
    if (dist == nullptr || !columns.assign(rows, n, D)) return out_of_memory();
    const int32_t panels = (n + 7) / 8;
    for (int32_t start = 0; start < n; start += kExactProgressEvery) {
        if (start > 0) {
            std::printf("Processing point %d of %d...\n", start, n);
            std::fflush(stdout);
        }
        const int32_t end = std::min(n, start + kExactProgressEvery);
        for (int32_t b0 = start; b0 < end; b0 += block) {
            const int32_t count = std::min(block, end - b0);
            // Distances: the threads share the columns, in whole panels.
            run_on_threads(std::min(threads, panels), [&](int32_t t, int32_t used) {
                const int32_t lo = 8 * share_start(panels, t, used);
                const int32_t hi = std::min<int32_t>(n, 8 * share_start(panels, t + 1, used));
                distance_rows(columns, rows + b0, count, lo, hi, dist + lo, n);
            });
            // Selections: the threads share the rows.
            run_on_threads(std::min(threads, count), [&](int32_t t, int32_t used) {
                const int32_t a = share_start(count, t, used);
                const int32_t b = share_start(count, t + 1, used);
                for (int32_t r = a; r < b; ++r)
                    select(dist + static_cast<size_t>(r) * n, b0 + r, t);
            });
        }
    }
    return status_ok();
}
