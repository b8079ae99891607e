// The optimisation of one new point against a fixed map: gradient descent
// with momentum and per-coordinate gains, as the optimiser's, on
//   G = 4 (sum_j p_j k_j (x - y_j) - (1/Z) sum_j k_j^2 (x - y_j)),
// the attraction summed over the point's neighbours in the map, the
// repulsion from every reference point read from the reference field.
//
// The attraction is summed in eight lanes (neighbour e in lane e mod 8,
// each lane in neighbour order, the lanes then added in order), the same
// operations on every kernel level: a point's position has the same bits on
// every processor, and depends on the point and the map alone.
#pragma once

#include <cstdint>

#include "io/map_file.h"

class reference_field;

struct placed_point {
    // The neighbours' positions, one array per output coordinate, and their
    // weights (p_j times the map's attraction factor); `count` entries each,
    // a multiple of 8, the padding with weight 0.
    const double* y[3] = {nullptr, nullptr, nullptr};
    const double* weight = nullptr;
    int32_t count = 0;
};

// Points optimised side by side at most (their arithmetic is each one's own).
constexpr int32_t kPlacedTogether = 4;

// Moves each x[i] (d = 2 or 3 coordinates, the point's start; inside the
// field's box) to its point's place, i < count: the map's schedule,
// positions kept inside the field's box; from the momentum switch on a
// point stops once its step and the force's share of its next step are
// both below 1e-4 units in every coordinate. Each point's result is the
// same whichever points come with it.
void optimise_placed_points(const placed_point* points, int32_t count, int32_t d,
                            const reference_field& field, double inverse_z,
                            const placement_settings& settings, double* const* x);

// The field as the optimisation reads it at x (inside the box): the same
// values as field.at(x, F), bit for bit.
void read_reference_field(const reference_field& field, int32_t d, const double* x, double* F);
