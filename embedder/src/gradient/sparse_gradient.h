// The gradient of the fast method: attraction summed over the sparse
// affinities, repulsion and its normalisation Z interpolated on a grid.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "gradient/gradient_method.h"
#include "gradient/repulsion.h"
#include "gradient/repulsion_1d.h"
#include "affinities/sparse_rows.h"
#include "support/large_blocks.h"

class sparse_gradient final : public gradient_method {
public:
    // The method takes P (pass it with std::move to hand its storage over
    // rather than copy it); allocate() renumbers it.
    sparse_gradient(sparse_rows P, int32_t d) : P_(std::move(P)), d_(d) {}

    // Buffers for `threads` threads and P renumbered; false when memory is
    // short or the output dimension is not 1, 2 or 3.
    //
    // The renumbering puts the points in breadth-first order over P's graph
    // (points and their neighbours in P close together), and every call
    // works on the embedding in that order: the coordinates each row of P
    // reads then lie close in memory, where in input order they are spread
    // over all of Y (most of the attraction's time went to those reads).
    bool allocate(int32_t threads);

    void exaggerate(double factor) override;
    void end_exaggeration(double factor) override;

    // G(i) = 4 (sum_j p_ij k_ij (y_i - y_j) - (1/Z) sum_j k_ij^2 (y_i - y_j)),
    // k_ij = 1 / (1 + |y_i - y_j|^2), Z = sum over all pairs of k_ij (the
    // second sum and Z from the grid). The error is sum p_ij ln(p_ij Z / k_ij)
    // over the stored entries of P, each point's share its row's sum.
    double gradient(const double* Y, double* G, bool error, double* costs) override;

    // Its order is the breadth-first one above.
    const int32_t* own_order() const override { return order_.data(); }
    void use_own_order(bool on) override { own_order_ = on; }

private:
    sparse_rows P_;                  // P as given, until allocate() renumbers it
    // P in breadth-first order, its values in single precision: the
    // attraction's sum needs no more, and at 10^6 points the halved values
    // keep 0.6 GB out of the peak (the copy is made beside P's values).
    int32_t n_ = 0;
    std::vector<int64_t> q_start_;   // n + 1
    std::vector<int32_t> q_column_;
    std::vector<float> q_value_;
    double p_scale_ = 1.0;           // the exaggeration, applied to each row's sums
    std::vector<int32_t> order_;     // position in Q's order -> point
    std::vector<double> Yq_, Gq_;    // n x d in Q's order (for a caller in the input order)
    // Yq_ in single precision, for the attraction, which reads it at random:
    // on large pages where the system has them.
    std::vector<float, uninitialised_allocator<float>> Yf_;
    int32_t d_;
    int32_t threads_ = 1;
    bool own_order_ = false;         // Y and G in Q's order
    interpolated_repulsion repulsion_;  // 2 or 3 dimensions
    repulsion_1d line_repulsion_;       // 1 dimension
    std::vector<double> F_;          // n x d repulsive sums, not divided by Z
    std::vector<double> row_error_;  // n
    std::vector<int32_t> first_row_;  // threads + 1 row boundaries, equal entry counts
};
