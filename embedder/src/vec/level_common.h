// What every kernel level's header (level_sse2.h, level_avx2.h,
// level_avx512.h) builds on: the helpers that move vector types to and from
// memory, and the entry through which a kernel family is compiled for a
// level (kernel_table.h builds the families' tables from it).
//
// A level is a struct L with
//   level                the kernel_level it stands for;
//   f64, f32             GCC vector types of the level's register width
//                        (doubles and floats), u32 and i16 likewise for
//                        32-bit unsigned and 16-bit signed integers, and
//                        i16half: as many 16-bit lanes as u32 has;
//   first_above(a, b)    the first 16-bit lane where a > b, or the lane count;
//   below_bits(a, b)     bit l set where float lane a[l] < b[l];
//   V, M, I, W and the operations the vector primitives use (vec_simd.h
//   lists them), written with the level's intrinsics.
// Everything here has internal linkage: each file that includes it gets its
// own copy, compiled with that file's options (the rounding rules differ
// between files: see embedder/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/kernel_level.h"

#pragma GCC diagnostic ignored "-Wpsabi"

// A kernel: inlined into the entry of each level, so that it is compiled for
// that level's instruction set.
#define EMB_KERNEL __attribute__((always_inline)) inline

namespace {

// Eight doubles as one generic vector, at any level: the compiler splits it
// into the level's registers.
typedef double f64x8 __attribute__((vector_size(64)));

// A vector V from the elements at any element's address, and back.
template <class V, class T>
EMB_KERNEL V load_lanes(const T* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// The same from an address aligned to the vector's size.
template <class V, class T>
EMB_KERNEL V load_aligned_lanes(const T* p) {
    return *reinterpret_cast<const V*>(p);
}
template <class V, class T>
EMB_KERNEL void store_lanes(T* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}
// A vector V with every lane x.
template <class V, class T>
EMB_KERNEL V splat_lanes(T x) {
    V v;
    for (size_t l = 0; l < sizeof(V) / sizeof(T); ++l) v[l] = x;
    return v;
}

// Family::run<L> compiled for level L: each level's header specialises this
// with its instruction set. Fn is the entry's function pointer type.
template <class L, class Family, class Fn>
struct level_entry;

}  // namespace
