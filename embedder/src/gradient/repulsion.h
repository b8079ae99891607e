// The repulsive forces of the Student-t kernel over all pairs, estimated by
// interpolation onto an equispaced grid with the convolutions done by FFT,
// for embeddings in 2 or 3 dimensions.
#pragma once

#include <cstdint>

// The interpolation grid. Each dimension is cut into boxes of equal width,
// each box holding nodes_per_box equispaced nodes; the field between nodes is
// Lagrange-interpolated. The width is at most box_width (embedding units), at
// least min_boxes boxes cover the embedding's extent, and no dimension gets
// more than max_nodes nodes (beyond that the boxes widen instead).
struct repulsion_grid {
    // How the kernel is put on the grid: whole, or split into a near part
    // summed over the pairs closer than near_radius and a smooth far part on
    // a grid of boxes up to far_box_width wide (same nodes per box, minimum
    // and cap); `cheaper` takes whichever costs less by an estimate.
    enum class form : int32_t { cheaper = 0, whole = 1, split = 2 };

    int32_t nodes_per_box = 5;  // 2 to 8
    double box_width = 0.6;
    int32_t min_boxes = 8;
    int32_t max_nodes = 2560;  // 2 to 8192
    form kernel_form = form::cheaper;
    double near_radius = 5.0;    // > 0
    double far_box_width = 2.5;  // > 0
    // Sum over all pairs directly when that costs less than the grid would
    // for the embedding's extent (small n, wide embeddings): exact and
    // cheaper. Off, the grid is always used (tests and benchmarks of it).
    bool direct_when_cheaper = true;

    // The grid that keeps the force field and Z within 1e-3 (relative) of
    // the exact sums, for d = 2 or 3, in either form.
    static repulsion_grid for_dims(int32_t d);
};

class interpolated_repulsion {
public:
    interpolated_repulsion();
    ~interpolated_repulsion();
    interpolated_repulsion(const interpolated_repulsion&) = delete;
    interpolated_repulsion& operator=(const interpolated_repulsion&) = delete;

    // Prepares for n points in d dimensions (2 or 3) on `threads` threads,
    // with the grid repulsion_grid::for_dims(d); false when memory is short
    // or d is not 2 or 3.
    bool allocate(int32_t n, int32_t d, int32_t threads);

    // Replaces the grid rule (after allocate; benchmarks and tests). False,
    // and the rule unchanged, when a value is out of range.
    bool set_grid(const repulsion_grid& grid);

    // For the embedding Y (n x d, row-major): F (n x d) receives, per point,
    // sum over j != i of k_ij^2 (y_i - y_j) with k_ij = 1 / (1 + |y_i - y_j|^2)
    // (not divided by Z). Returns Z = sum over i != j of k_ij. The same bits
    // on any thread count. When Y holds a value that is not finite, or
    // memory for the grid is short, F is filled with NaN and NaN returned.
    double compute(const double* Y, double* F);

    // Nodes per dimension of the grid the last compute used (0 before, and
    // when it summed over the pairs directly).
    int32_t grid_nodes() const;
    // Whether the last compute split the kernel into near pairs and a far grid.
    bool split_used() const;

private:
    struct state;
    state* s_ = nullptr;
};
