// Squared Euclidean distances between data rows, the hot loop of both
// affinity paths.
//
// Every pair's value is the sum over the coordinates t = 0, 1, ..., D-1, in
// that order, of (b_t - a_t)^2, each step a fused multiply-add where the
// processor has one (acc = fma(diff, diff, acc)) and a multiply and an add
// otherwise. The value therefore does not depend on the block, the position
// in it or the thread that computes it, and the distance of a to b equals
// that of b to a.
#pragma once

#include <cstddef>
#include <cstdint>

// A set of column points stored for the kernel: transposed in panels of
// eight points, panel p holding coordinate t of points 8p .. 8p+7 at
// [(p * D + t) * 8 + lane]; the last panel is padded with zeros.
class distance_columns {
  public:
    distance_columns() = default;
    ~distance_columns();
    distance_columns(const distance_columns&) = delete;
    distance_columns& operator=(const distance_columns&) = delete;

    // Copies the points cols[0 .. count-1] of D coordinates each; false when
    // the memory cannot be had.
    bool assign(const double* const* cols, int32_t count, int32_t D);

    int32_t count() const { return count_; }
    int32_t dims() const { return dims_; }
    const double* panel(int32_t p) const { return data_ + static_cast<size_t>(p) * dims_ * 8; }

  private:
    void release();

    double* data_ = nullptr;
    int32_t count_ = 0;
    int32_t dims_ = 0;
};

// out[r * out_stride + (j - col_first)] = squared distance between rows[r]
// and column j, for r < row_count and col_first <= j < col_last.
void distance_rows(const distance_columns& cols, const double* const* rows, int32_t row_count,
                   int32_t col_first, int32_t col_last, double* out, int64_t out_stride);

// The same for columns given as row pointers (builds the panels itself):
// out[r * out_stride + j] for r < row_count, j < col_count. Returns false
// when the memory for the panels cannot be had.
bool distance_block(const double* const* rows, int32_t row_count, const double* const* cols,
                    int32_t col_count, int32_t D, double* out, int64_t out_stride);

// The distance of one pair, equal to what the block routines compute for it.
double pair_distance(const double* a, const double* b, int32_t D);

// out[m] = squared distance between a[m] and b[m], m < count, each equal
// to what the block routines compute for that pair (for pairs scattered
// over the rows, without building panels).
void distance_pairs(const double* const* a, const double* const* b, int32_t count, int32_t D,
                    double* out);

// Whether the kernel of the level in use fuses its multiply-adds.
bool distance_kernel_fuses();
