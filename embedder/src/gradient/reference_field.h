// The repulsive field of a fixed set of points (a map's embedding), built once
// on an interpolation grid and then read at any position: what placing new
// points against a fixed map needs, where the points that feel the field are
// not the points that make it.
//
// The same construction as the repulsion of the fast method (repulsion.h):
// unit charges spread onto a grid of boxes with nodes_per_box Lagrange nodes
// each, the kernels convolved with them by FFT, the fields interpolated back
// with the same weights. Here the fields are kept, and read at arbitrary
// positions instead of at the charges.
#pragma once

#include <cstdint>
#include <vector>

#include "support/large_blocks.h"
#include "support/status.h"

class reference_field {
public:
    // The field of the n points Y (n x d, d = 2 or 3) on a grid covering
    // their extent and a margin around it (a tenth of the extent and one
    // unit on every side), with the node spacing of the fast method's grid
    // (0.12) unless that needs more than 1024 (2-D) or 128 (3-D) nodes per
    // dimension; then the spacing widens. The result depends on Y alone.
    emb_status build(const double* Y, int32_t n, int32_t d);

    int32_t dims() const { return d_; }
    // Nodes per dimension.
    int32_t nodes() const { return M_; }

    // Moves x (d coordinates) into the box the grid covers, if it lies outside.
    void clamp(double* x) const;

    // At x (inside the box): F[c] = sum_j k_j^2 (x - y_j)_c for every
    // coordinate c, and the return value sum_j k_j, with k_j = 1 / (1 + |x -
    // y_j|^2), over all n points.
    double at(const double* x, double* F) const;

    // Lagrange nodes per box and dimension.
    static constexpr int kNodesPerBox = 5;
    // The grid as a vector kernel reads it, for the same sums as at() (see
    // optimise/placed_point.cpp): phi holds M^d nodes of d + 1 values, node
    // (a0, a1[, a2]) at ((a0 M + a1) M + a2) (d + 1), and 8 zeros after
    // them, so that whole vectors of a row may be read.
    struct grid {
        const double* phi;
        int32_t M, boxes;
        double h;
        double origin[3];
    };
    grid view() const;

private:
    int32_t d_ = 0;
    int32_t M_ = 0;       // nodes per dimension
    int32_t boxes_ = 0;
    double h_ = 0.0;      // box width
    double origin_[3] = {0.0, 0.0, 0.0};
    // M^d nodes, d + 1 fields each (k, then k^2 x_c); 8 zeros. On large pages
    // where the system has them: placed points read it all over.
    std::vector<double, uninitialised_allocator<double>> phi_;
};
