// Squared Euclidean distances between data rows, the hot loop of both
// affinity paths.
#pragma once

#include <cstdint>

// out[r * out_stride + j] = squared distance between rows[r] and cols[j] for
// r < row_count (at most 32) and j < col_count; every row and column has D
// doubles. Each pair's value is computed the same way whatever the block it
// falls in, and is symmetric: the distance of a to b equals that of b to a.
void distance_block(const double* const* rows, int32_t row_count, const double* const* cols,
                    int32_t col_count, int32_t D, double* out, int64_t out_stride);

// The distance of one pair, equal to what distance_block computes for it.
double pair_distance(const double* a, const double* b, int32_t D);
