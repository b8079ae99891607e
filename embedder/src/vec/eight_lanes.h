// Eight lanes of doubles at every kernel level: the arithmetic of one
// eight-wide vector, whatever the width of the level's registers. Code
// written on eight_lanes<L> does the same operations lane by lane on every
// level, so (without contraction) it gives the same bits everywhere.
#pragma once

#include <type_traits>

#include "vec/kernel_table.h"
#include "vec/level_common.h"

namespace {

// Eight lanes of doubles as 8 / W register vectors V, for a level whose
// registers are narrower than eight doubles but whose compiler keeps
// generic eight-wide vectors in memory.
template <class V>
struct wide {
    static constexpr int W = sizeof(V) / sizeof(double);
    static constexpr int S = 8 / W;
    V part[S];

    EMB_KERNEL static wide splat(double x) {
        V one;
        for (int l = 0; l < W; ++l) one[l] = x;
        wide v;
        for (int s = 0; s < S; ++s) v.part[s] = one;
        return v;
    }
    EMB_KERNEL friend wide operator+(wide a, const wide& b) {
        for (int s = 0; s < S; ++s) a.part[s] = a.part[s] + b.part[s];
        return a;
    }
    EMB_KERNEL friend wide operator-(wide a, const wide& b) {
        for (int s = 0; s < S; ++s) a.part[s] = a.part[s] - b.part[s];
        return a;
    }
    EMB_KERNEL friend wide operator*(wide a, const wide& b) {
        for (int s = 0; s < S; ++s) a.part[s] = a.part[s] * b.part[s];
        return a;
    }
    EMB_KERNEL friend wide operator/(wide a, const wide& b) {
        for (int s = 0; s < S; ++s) a.part[s] = a.part[s] / b.part[s];
        return a;
    }
    EMB_KERNEL wide& operator+=(const wide& b) { return *this = *this + b; }
    EMB_KERNEL double operator[](int lane) const { return part[lane / W][lane % W]; }
};

// Eight lanes of doubles at level L. The baseline keeps generic vectors of
// eight (measured faster there than four SSE2 vectors, which run out of
// registers in the four-row blocks); AVX2 works in two vectors of four;
// AVX-512 in one of eight.
template <class L>
using eight_lanes = std::conditional_t<
    L::level == kernel_level::baseline, f64x8,
    std::conditional_t<L::level == kernel_level::avx2, wide<typename L::f64>, typename L::f64>>;

// v with every lane x.
template <class V>
EMB_KERNEL V splat_eight(double x) {
    if constexpr (requires { V::splat(x); }) {
        return V::splat(x);
    } else {
        return V{} + x;
    }
}

}  // namespace
