// Primitives that every level shares: the aligned allocator, the normal
// random generator (sequential by nature) and the strided transpose (memory
// movement only).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "vec/vec_common.h"

namespace {

constexpr std::uintptr_t kBlockAlign = 32;

}  // namespace

// The runtime block holds n doubles, kBlockAlign bytes of slack and one saved
// pointer; the aligned block starts at the first multiple of 32 that leaves
// room for the saved pointer just before it.
double* vec_alloc_any(int32_t n) {
    if (n <= 0) return nullptr;
    const std::size_t bytes =
        static_cast<std::size_t>(n) * sizeof(double) + kBlockAlign + sizeof(void*);
    void* raw = std::malloc(bytes);
    if (raw == nullptr) return nullptr;
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (base + sizeof(void*) + kBlockAlign - 1) & ~(kBlockAlign - 1);
    void* saved = raw;
    std::memcpy(reinterpret_cast<void*>(aligned - sizeof(void*)), &saved, sizeof saved);
    return reinterpret_cast<double*>(aligned);
}

void vec_free_any(double* block) {
    if (block == nullptr) return;
    void* raw;
    std::memcpy(&raw, reinterpret_cast<const char*>(block) - sizeof(void*), sizeof raw);
    std::free(raw);
}

// Marsaglia's polar method over a subtract-with-borrow sequence combined with
// a congruential sequence. z0 is the newest of the three lagged values.
int32_t vec_rand_gauss_any(double* dst, int32_t n, double mean, double deviation, int32_t* seed) {
    if (dst == nullptr || seed == nullptr) return VEC_NULL_POINTER;
    if (n <= 0) return VEC_BAD_COUNT;
    auto lcg = [](uint32_t v) -> uint32_t { return 69069u * v + 1013904243u; };
    uint32_t z2 = static_cast<uint32_t>(*seed);
    uint32_t z1 = lcg(z2);
    uint32_t z0 = lcg(z1);
    uint32_t borrow = 1;
    uint32_t w = 1131199209u;
    auto uniform = [&]() -> double {
        const uint32_t d = z1 - z2 - borrow;
        uint32_t z;
        if (static_cast<int32_t>(d) < 0) {
            z = d - 18u;
            borrow = 1;
        } else {
            z = d;
            borrow = 0;
        }
        z2 = z1;
        z1 = z0;
        z0 = z;
        w = lcg(w);
        return static_cast<double>(static_cast<int32_t>(z + w)) * 4.656612873077e-10;
    };
    for (int32_t i = 0; i < n;) {
        double u1, u2, s;
        do {
            u1 = uniform();
            u2 = uniform();
            s = u1 * u1 + u2 * u2;
        } while (!(s < 1.0 && s != 0.0));
        const double f = std::sqrt(-2.0 * std::log(s) / s);
        dst[i++] = mean + deviation * f * u2;
        if (i < n) dst[i++] = mean + deviation * f * u1;
    }
    *seed = static_cast<int32_t>(z0);
    return VEC_OK;
}

// Element (r, c) of a matrix lies at base + r * RowBytes + c * ColBytes. The
// copy runs in square tiles so that neither side is walked with a long stride
// for long. The one overlapping case with a defined meaning, a square matrix
// transposed onto itself with the same layout, swaps element pairs in place.
int32_t mat_transpose_any(const double* src, int32_t srcRowBytes, int32_t srcColBytes, int32_t cols,
                          int32_t rows, double* dst, int32_t dstRowBytes, int32_t dstColBytes) {
    if (src == nullptr || dst == nullptr) return VEC_NULL_POINTER;
    if (cols <= 0 || rows <= 0) return VEC_BAD_COUNT;
    for (int32_t s : {srcRowBytes, srcColBytes, dstRowBytes, dstColBytes}) {
        if (s <= 0 || s % 8 != 0) return VEC_BAD_BYTE_STRIDE;
    }
    const char* sb = reinterpret_cast<const char*>(src);
    char* db = reinterpret_cast<char*>(dst);
    const std::ptrdiff_t sr = srcRowBytes, sc = srcColBytes, dr = dstRowBytes, dc = dstColBytes;
    auto at_src = [&](std::ptrdiff_t r, std::ptrdiff_t c) {
        return reinterpret_cast<const double*>(sb + r * sr + c * sc);
    };
    auto at_dst = [&](std::ptrdiff_t r, std::ptrdiff_t c) {
        return reinterpret_cast<double*>(db + r * dr + c * dc);
    };
    if (static_cast<const void*>(src) == static_cast<void*>(dst) && rows == cols && sr == dr &&
        sc == dc) {
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            for (std::ptrdiff_t c = r + 1; c < cols; ++c) {
                double* a = at_dst(r, c);
                double* b = at_dst(c, r);
                const double t = *a;
                *a = *b;
                *b = t;
            }
        }
        return VEC_OK;
    }
    constexpr std::ptrdiff_t kTile = 16;
    for (std::ptrdiff_t r0 = 0; r0 < rows; r0 += kTile) {
        const std::ptrdiff_t r1 = r0 + kTile < rows ? r0 + kTile : rows;
        for (std::ptrdiff_t c0 = 0; c0 < cols; c0 += kTile) {
            const std::ptrdiff_t c1 = c0 + kTile < cols ? c0 + kTile : cols;
            for (std::ptrdiff_t r = r0; r < r1; ++r) {
                for (std::ptrdiff_t c = c0; c < c1; ++c) *at_dst(c, r) = *at_src(r, c);
            }
        }
    }
    return VEC_OK;
}
