// The optimiser's gradient in two passes over the pairs i < j, on all cores.
#pragma once

#include <cstdint>
#include <vector>

#include "support/vec_buffer.h"

class pair_gradient {
public:
    pair_gradient() = default;
    pair_gradient(const pair_gradient&) = delete;
    pair_gradient& operator=(const pair_gradient&) = delete;

    // Allocates every buffer for n points in d dimensions and `threads`
    // threads; false when memory is short.
    bool allocate(int32_t n, int32_t d, int32_t threads);

    // One iteration's gradient G (n x d, row-major) of the embedding Y under
    // P: the Student-t kernel, its normalisation, the pair weights
    // 4 (p - q) k and their forces. Per pair it performs the same operations
    // as the step-by-step path. With `error` it also returns the divergence
    // sum P ln(P / Q) over all entries; with `costs` (n values) it stores each
    // row's share. Returns 0 when no error was asked for.
    double gradient(const double* P, const double* Y, double* G, bool error, double* costs);

private:
    int32_t n_ = 0, d_ = 0, threads_ = 1;
    vec_buffer Yt_;                        // d x n, the embedding by coordinate
    vec_buffer row_values_;                // n: per-row kernel sums, then per-row errors
    std::vector<vec_buffer> forces_;       // per thread, d x n
    std::vector<vec_buffer> row_costs_;    // per thread, n
    std::vector<vec_buffer> ratios_;       // per thread, n
    std::vector<int32_t> first_row_;       // threads + 1 row boundaries, equal pair counts
};
