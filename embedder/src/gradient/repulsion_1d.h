// The repulsive forces of the Student-t kernel over all pairs for
// embeddings in one dimension, by the same interpolation onto an equispaced
// grid as in two and three (repulsion.h), with the convolution done by FFT.
#pragma once

#include <cstdint>

// The grid along the line: boxes of equal width, each holding nodes_per_box
// equispaced nodes between which the field is Lagrange-interpolated. The
// width is at most box_width, at least min_boxes boxes cover the
// embedding's extent, and at most max_nodes nodes are used (beyond that the
// boxes widen instead).
struct repulsion_grid_1d {
    int32_t nodes_per_box = 5;  // 2 to 8
    double box_width = 0.4;     // > 0
    int32_t min_boxes = 8;      // >= 1
    int32_t max_nodes = 1 << 22;
    // Sum over all pairs directly when that costs less than the grid (small
    // n): exact and cheaper. Off, the grid is always used (tests).
    bool direct_when_cheaper = true;
};

class repulsion_1d {
public:
    repulsion_1d();
    ~repulsion_1d();
    repulsion_1d(const repulsion_1d&) = delete;
    repulsion_1d& operator=(const repulsion_1d&) = delete;

    // Prepares for n points on `threads` threads; false when memory is short
    // or n is negative.
    bool allocate(int32_t n, int32_t threads);

    // Replaces the grid rule (after allocate); false, and the rule
    // unchanged, when a value is out of range.
    bool set_grid(const repulsion_grid_1d& grid);

    // For the embedding Y (n values): F (n values) receives, per point, sum
    // over j != i of k_ij^2 (y_i - y_j), k_ij = 1 / (1 + (y_i - y_j)^2) (not
    // divided by Z). Returns Z = sum over i != j of k_ij. The same bits on
    // any thread count: every node's charge and every point's field are
    // computed by one thread in a fixed order, and Z is summed over the
    // points in order. When Y holds a value that is not finite, or memory is
    // short, F is filled with NaN and NaN returned.
    double compute(const double* Y, double* F);

    // Nodes of the grid the last compute used (0 before, and when it summed
    // over the pairs directly).
    int32_t grid_nodes() const;

private:
    struct state;
    state* s_ = nullptr;
};
