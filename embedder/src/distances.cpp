// Squared distances in eight lanes over the coordinates: lane l sums the
// coordinates c = l (mod 8) with fused multiply-adds where the processor has
// them, the remaining D mod 8 coordinates are added one by one, and the lanes
// are added in a fixed order. Rows are taken eight at a time against one
// column, so the column's coordinates are loaded once for eight pairs.
//
// The implementation is chosen once for the processor (AVX-512, AVX2 with
// FMA, or the generic one); all pairs of a run use the same one.
#include "distances.h"

#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

typedef double v8 __attribute__((vector_size(64)));

inline v8 load8(const double* p) {
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline double lane_sum(v8 v) {
    return ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
}

template <int R>
__attribute__((always_inline)) inline void tile(const double* const* rows, const double* col,
                                                int32_t D, double* out, int64_t out_stride) {
    const int32_t D8 = D - D % 8;
    const double* rp[R];
    v8 acc[R];
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
        rp[r] = rows[r];
        acc[r] = v8{0, 0, 0, 0, 0, 0, 0, 0};
    }
    for (int32_t c = 0; c < D8; c += 8) {
        const v8 b = load8(col + c);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
            const v8 diff = load8(rp[r] + c) - b;
            acc[r] = acc[r] + diff * diff;  // contracted to a fused multiply-add
        }
    }
    for (int r = 0; r < R; ++r) {
        double tail = 0.0;
        for (int32_t c = D8; c < D; ++c) {
            const double diff = rows[r][c] - col[c];
            tail = tail + diff * diff;
        }
        out[r * out_stride] = lane_sum(acc[r]) + tail;
    }
}

template <int R>
__attribute__((always_inline)) inline void tile_columns(const double* const* rows,
                                                        const double* const* cols,
                                                        int32_t col_count, int32_t D, double* out,
                                                        int64_t out_stride) {
    for (int32_t j = 0; j < col_count; ++j) tile<R>(rows, cols[j], D, out + j, out_stride);
}

__attribute__((always_inline)) inline void block_body(const double* const* rows,
                                                      int32_t row_count,
                                                      const double* const* cols,
                                                      int32_t col_count, int32_t D, double* out,
                                                      int64_t out_stride) {
    // Columns in slices that stay in the first-level cache while every group
    // of eight rows passes over them.
    const int32_t slice = D > 0 ? (D >= 512 ? 2 : (D >= 64 ? 16 : 64)) : 64;
    for (int32_t j0 = 0; j0 < col_count; j0 += slice) {
        const int32_t cols_here = col_count - j0 < slice ? col_count - j0 : slice;
        for (int32_t r0 = 0; r0 < row_count; r0 += 8) {
            const int32_t left = row_count - r0;
            double* o = out + r0 * out_stride + j0;
            const double* const* rr = rows + r0;
            const double* const* cc = cols + j0;
            switch (left >= 8 ? 8 : left) {
                case 8: tile_columns<8>(rr, cc, cols_here, D, o, out_stride); break;
                case 7: tile_columns<7>(rr, cc, cols_here, D, o, out_stride); break;
                case 6: tile_columns<6>(rr, cc, cols_here, D, o, out_stride); break;
                case 5: tile_columns<5>(rr, cc, cols_here, D, o, out_stride); break;
                case 4: tile_columns<4>(rr, cc, cols_here, D, o, out_stride); break;
                case 3: tile_columns<3>(rr, cc, cols_here, D, o, out_stride); break;
                case 2: tile_columns<2>(rr, cc, cols_here, D, o, out_stride); break;
                default: tile_columns<1>(rr, cc, cols_here, D, o, out_stride); break;
            }
        }
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx512f,fma"))) void block_avx512(const double* const* rows, int32_t rc,
                                                         const double* const* cols, int32_t cc,
                                                         int32_t D, double* out, int64_t stride) {
    block_body(rows, rc, cols, cc, D, out, stride);
}
__attribute__((target("avx2,fma"))) void block_avx2(const double* const* rows, int32_t rc,
                                                    const double* const* cols, int32_t cc,
                                                    int32_t D, double* out, int64_t stride) {
    block_body(rows, rc, cols, cc, D, out, stride);
}
#endif
void block_generic(const double* const* rows, int32_t rc, const double* const* cols, int32_t cc,
                   int32_t D, double* out, int64_t stride) {
    block_body(rows, rc, cols, cc, D, out, stride);
}

using block_fn = void (*)(const double* const*, int32_t, const double* const*, int32_t, int32_t,
                          double*, int64_t);

block_fn choose_block() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")) return block_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return block_avx2;
#endif
    return block_generic;
}

const block_fn g_block = choose_block();

}  // namespace

void distance_block(const double* const* rows, int32_t row_count, const double* const* cols,
                    int32_t col_count, int32_t D, double* out, int64_t out_stride) {
    g_block(rows, row_count, cols, col_count, D, out, out_stride);
}

double pair_distance(const double* a, const double* b, int32_t D) {
    double out = 0.0;
    g_block(&a, 1, &b, 1, D, &out, 1);
    return out;
}
