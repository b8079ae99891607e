// Squared distances in single precision between the points of one set, for
// ranking them before their double-precision distances are computed (the
// exact nearest-neighbour search, exact_nearest.h).
//
// Every pair's value is the sum over the coordinates t = 0, 1, ..., D-1, in
// that order, of (b_t - a_t)^2, with a and b the coordinates rounded to the
// nearest float, each step a fused multiply-add where the processor has one
// and a multiply and an add otherwise: a sum of D terms in order, whose
// rounding error is bounded by the usual bound of such sums.
#pragma once

#include <cstddef>
#include <cstdint>

// The points stored once in single precision, transposed in panels of
// sixteen: panel p holds coordinate t of points 16p .. 16p+15 at
// [(p * D + t) * 16 + lane]; the last panel is padded with zeros. The
// kernel reads the rows' coordinates from the same panels.
class float_distance_columns {
  public:
    static constexpr int32_t kPanel = 16;

    float_distance_columns() = default;
    ~float_distance_columns();
    float_distance_columns(const float_distance_columns&) = delete;
    float_distance_columns& operator=(const float_distance_columns&) = delete;

    // Copies the points rows[0 .. count-1] of D coordinates each, every
    // coordinate rounded to the nearest float; false when the memory cannot
    // be had.
    bool assign(const double* const* rows, int32_t count, int32_t D);
    // Lets go of the storage.
    void release();

    int32_t count() const { return count_; }
    int32_t dims() const { return dims_; }
    const float* panel(int32_t p) const {
        return data_ + static_cast<size_t>(p) * static_cast<size_t>(dims_) * kPanel;
    }
    // Point i's coordinate t is at point(i)[t * kPanel].
    const float* point(int32_t i) const { return panel(i / kPanel) + i % kPanel; }

  private:
    float* data_ = nullptr;
    int32_t count_ = 0;
    int32_t dims_ = 0;
};

// out[r * out_stride + (j - col_first)] = squared distance between point
// row_first + r and point j, for r < row_count and col_first <= j < col_last
// (both clipped to the set).
void float_distance_rows(const float_distance_columns& points, int32_t row_first, int32_t row_count,
                         int32_t col_first, int32_t col_last, float* out, int64_t out_stride);

// The first j in [from, n) with f[j] < bound (false for NaN), else n: the
// scan that keeps a row's smallest distances, sixteen values per step.
int32_t first_below(const float* f, int32_t from, int32_t n, float bound);
