// Squared distances between rows of single-precision coordinates, compiled
// per kernel level: the neighbour descent's distances, and the ranking of a
// map's candidates in the input space.
//
// Rows are stored with their length rounded up to kRowAlign floats (zeros
// after the coordinates), so every level walks whole vectors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vec/kernel_table.h"
#include "vec/level_common.h"

namespace {

constexpr size_t kRowAlign = 16;

// Squared distances of row a to rows b[0 .. P-1] (P <= 4), each of Dp
// floats, in vectors V of the level's width: per pair, the blocks of 16
// floats alternate between two sets of 16 / W vector accumulators; then the
// sets and the 16 lanes are added in a fixed order. Every pair's value is
// the same whichever P and position it is computed in, the same with a and
// b swapped, and the same on every kernel level.
template <class V, int P>
EMB_KERNEL void squared_distances(const float* a, const float* const* b, size_t Dp, float* out) {
    constexpr size_t W = sizeof(V) / sizeof(float);
    constexpr size_t L = kRowAlign / W;
    V acc[P][2][L];
    for (int p = 0; p < P; ++p)
        for (size_t h = 0; h < 2; ++h)
            for (size_t l = 0; l < L; ++l) acc[p][h][l] = splat_lanes<V>(0.0f);
    size_t t = 0;
    for (; t + 2 * kRowAlign <= Dp; t += 2 * kRowAlign) {
        for (size_t h = 0; h < 2; ++h)
            for (size_t l = 0; l < L; ++l) {
                const V x = load_lanes<V>(a + t + h * kRowAlign + l * W);
                for (int p = 0; p < P; ++p) {
                    const V y = x - load_lanes<V>(b[p] + t + h * kRowAlign + l * W);
                    acc[p][h][l] += y * y;
                }
            }
    }
    if (t < Dp) {
        for (size_t l = 0; l < L; ++l) {
            const V x = load_lanes<V>(a + t + l * W);
            for (int p = 0; p < P; ++p) {
                const V y = x - load_lanes<V>(b[p] + t + l * W);
                acc[p][0][l] += y * y;
            }
        }
    }
    // Lane m of the 16 holds the coordinates t + m and t + 16 + m of every
    // block on every level; the two sets are added lane by lane, then the
    // 16 lanes in order: the same sum on every level.
    for (int p = 0; p < P; ++p) {
        float lanes[kRowAlign];
        for (size_t l = 0; l < L; ++l) store_lanes(lanes + l * W, acc[p][0][l] + acc[p][1][l]);
        float r = 0.0f;
        for (size_t m = 0; m < kRowAlign; ++m) r += lanes[m];
        out[p] = r;
    }
}

// out[m] = distance of row a to row data[idx[m]], m < count: four rows at a
// time, then one.
struct float_distance_family {
    template <class L>
    EMB_KERNEL static void run(const float* a, const float* data, size_t Dp, const int32_t* idx,
                               int32_t count, float* out) {
        using V = typename L::f32;
        const auto row = [&](int32_t m) { return data + static_cast<size_t>(idx[m]) * Dp; };
        int32_t m = 0;
        for (; m + 4 <= count; m += 4) {
            const float* b[4] = {row(m), row(m + 1), row(m + 2), row(m + 3)};
            squared_distances<V, 4>(a, b, Dp, out + m);
        }
        for (; m < count; ++m) {
            const float* b[1] = {row(m)};
            squared_distances<V, 1>(a, b, Dp, out + m);
        }
    }
};

// The row length of D coordinates in that storage.
inline size_t padded_row(int32_t D) {
    return (static_cast<size_t>(D) + kRowAlign - 1) / kRowAlign * kRowAlign;
}

}  // namespace
