// Random-walk affinities over all points (landmark runs).
#include <cstdint>
#include <cstdio>

#include "affinities.h"

int32_t walk_affinities(const double*, int32_t, int32_t, const int32_t*, int32_t, const int32_t*,
                        double*, int32_t) {
    std::puts(
        "Error: embedding a subset of the points (random-walk affinities) is not available in "
        "this build.");
    return 1;
}

extern "C" EMB_API void compute_walk_affinities(const double* data, int32_t point_count,
                                                int32_t input_dims, const int32_t* landmark_index,
                                                int32_t landmark_count,
                                                const int32_t* landmark_slot, double* P,
                                                int32_t walk_neighbours) {
    walk_affinities(data, point_count, input_dims, landmark_index, landmark_count, landmark_slot,
                    P, walk_neighbours);
}
