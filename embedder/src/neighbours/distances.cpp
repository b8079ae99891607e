// Squared distances: R rows against C panels of eight column points at a
// time. For every coordinate the kernel loads C panel vectors and R row
// values (broadcast to all lanes) and updates R x C accumulators, one per
// group of eight pairs, so each pair sums its coordinates in order in its own
// lane: no horizontal sums and no dependence on where the pair sits. The
// tile is as large as the processor's registers allow (AVX-512: 4 x 3 vectors
// of eight; AVX2: 2 x 2; otherwise 2 x 1), which keeps both multiply-add
// pipes busy while the loads come from the second-level cache.
//
// The implementation is the one of the kernel level in use; all pairs of a
// run use the same one.
#include "neighbours/distances.h"

#include "platform/kernel_level.h"
#include "vec/kernel_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Columns handled per call of the tile loop: the panels stay in the
// second-level cache while every row passes over them.
constexpr int32_t kPanelGroup = 3;

template <class V, int R, int C>
EMB_KERNEL void tile(const double* const* rows, const double* panels, int32_t D,
                     double (&result)[R][C * 8]) {
    constexpr int W = sizeof(V) / sizeof(double);
    constexpr int S = 8 / W;
    const int64_t panel_stride = static_cast<int64_t>(D) * 8;
    V acc[R][C][S];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
            for (int v = 0; v < S; ++v) acc[r][c][v] = V{} * 0.0;
    const double* rp[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) rp[r] = rows[r];
    for (int32_t t = 0; t < D; ++t) {
        V col[C][S];
#pragma GCC unroll 3
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
            for (int v = 0; v < S; ++v)
                col[c][v] = load_aligned_lanes<V>(panels + c * panel_stride + t * 8 + v * W);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            const double a = rp[r][t];
#pragma GCC unroll 3
            for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
                for (int v = 0; v < S; ++v) {
                    const V diff = col[c][v] - a;
                    // Contracted to a fused multiply-add.
                    acc[r][c][v] = acc[r][c][v] + diff * diff;
                }
        }
    }
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
            for (int v = 0; v < S; ++v)
                for (int l = 0; l < W; ++l) result[r][c * 8 + v * W + l] = acc[r][c][v][l];
}

// Stores the lanes of columns [lo, hi) of a tile whose first column is j0.
template <int R, int C>
EMB_KERNEL void store(const double (&result)[R][C * 8], int32_t j0, int32_t lo, int32_t hi,
                      double* out, int64_t out_stride, int32_t col_first) {
    const int32_t a = std::max(lo, j0);
    const int32_t b = std::min(hi, j0 + 8 * C);
    for (int r = 0; r < R; ++r) {
        double* o = out + r * out_stride - col_first;
        for (int32_t j = a; j < b; ++j) o[j] = result[r][j - j0];
    }
}

template <class V, int R, int C>
EMB_KERNEL void tile_store(const double* const* rows, const distance_columns& cols, int32_t p,
                           int32_t lo, int32_t hi, double* out, int64_t out_stride,
                           int32_t col_first) {
    alignas(64) double result[R][C * 8];
    tile<V, R, C>(rows, cols.panel(p), cols.dims(), result);
    store<R, C>(result, p * 8, lo, hi, out, out_stride, col_first);
}

template <class V, int R>
EMB_KERNEL void row_group(const double* const* rows, const distance_columns& cols, int32_t p,
                          int32_t panels, int32_t lo, int32_t hi, double* out, int64_t out_stride,
                          int32_t col_first, int32_t cmax) {
    while (panels > 0) {
        const int32_t c = std::min(panels, cmax);
        switch (c) {
            case 3:
                tile_store<V, R, 3>(rows, cols, p, lo, hi, out, out_stride, col_first);
                break;
            case 2:
                tile_store<V, R, 2>(rows, cols, p, lo, hi, out, out_stride, col_first);
                break;
            default:
                tile_store<V, R, 1>(rows, cols, p, lo, hi, out, out_stride, col_first);
                break;
        }
        p += c;
        panels -= c;
    }
}

template <class V, int RMAX, int CMAX>
EMB_KERNEL void rows_body(const distance_columns& cols, const double* const* rows,
                          int32_t row_count, int32_t lo, int32_t hi, double* out,
                          int64_t out_stride) {
    if (lo >= hi || row_count <= 0) return;
    const int32_t first_panel = lo / 8;
    const int32_t end_panel = (hi + 7) / 8;
    for (int32_t p0 = first_panel; p0 < end_panel; p0 += kPanelGroup) {
        const int32_t panels = std::min(kPanelGroup, end_panel - p0);
        for (int32_t r0 = 0; r0 < row_count; r0 += RMAX) {
            const int32_t left = std::min(row_count - r0, RMAX);
            double* o = out + r0 * out_stride;
            const double* const* rr = rows + r0;
            switch (left) {
                case 4:
                    if constexpr (RMAX >= 4)
                        row_group<V, 4>(rr, cols, p0, panels, lo, hi, o, out_stride, lo, CMAX);
                    break;
                case 3:
                    if constexpr (RMAX >= 3)
                        row_group<V, 3>(rr, cols, p0, panels, lo, hi, o, out_stride, lo, CMAX);
                    break;
                case 2:
                    if constexpr (RMAX >= 2)
                        row_group<V, 2>(rr, cols, p0, panels, lo, hi, o, out_stride, lo, CMAX);
                    break;
                default:
                    row_group<V, 1>(rr, cols, p0, panels, lo, hi, o, out_stride, lo, CMAX);
                    break;
            }
        }
    }
}

// The kernel at each level, in vectors of the level's register width (wider
// generic vectors would be split and kept in memory between the steps; a
// panel of eight points is 8 / W vectors) and its tile as large as the
// level's registers allow (rows x panels: baseline 2 x 1, AVX2 2 x 2,
// AVX-512 4 x 3).
struct distance_family {
    template <class L>
    EMB_KERNEL static void run(const distance_columns& cols, const double* const* rows, int32_t rc,
                               int32_t lo, int32_t hi, double* out, int64_t stride) {
        constexpr bool wide = L::level == kernel_level::avx512;
        constexpr int tile_rows = wide ? 4 : 2;
        constexpr int tile_panels = wide ? 3 : L::level == kernel_level::avx2 ? 2 : 1;
        rows_body<typename L::f64, tile_rows, tile_panels>(cols, rows, rc, lo, hi, out, stride);
    }
};

// The pairs of one row and a list of columns, each pair in its own chain of
// the same operations as a lane of the tile: diff = b_t - a_t, then
// acc + diff * diff over t in order, fused exactly where the tile fuses
// (every level but the baseline). Eight pairs at a time keep the chains'
// latencies overlapped. The baseline runs these; the wider levels put the
// pairs in vector lanes (list_lanes, below).
template <bool Fused, int P>
EMB_KERNEL void list_pairs(const double* a, const double* const* cols, int32_t D, double* out) {
    double acc[P];
    const double* b[P];
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
        acc[p] = 0.0;
        b[p] = cols[p];
    }
    for (int32_t t = 0; t < D; ++t) {
        const double x = a[t];
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
            const double diff = b[p][t] - x;
            if constexpr (Fused)
                acc[p] = __builtin_fma(diff, diff, acc[p]);
            else
                acc[p] = acc[p] + diff * diff;
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) out[p] = acc[p];
}

// W pairs at once in the lanes of vectors V of W doubles (W = 4 or 8):
// W consecutive coordinates of the W columns are loaded as W vectors and
// transposed in registers, so that lane p of vector s holds coordinate t + s
// of column p; then each lane runs the tile's fused steps in coordinate
// order. cols[0 .. W-1] must all be valid rows.
template <class V>
EMB_KERNEL void transpose_lanes(V (&r)[sizeof(V) / sizeof(double)]) {
    constexpr int W = sizeof(V) / sizeof(double);
    if constexpr (W == 8) {
        V t[8], u[8];
        for (int i = 0; i < 8; i += 2) {
            t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 2, 10, 4, 12, 6, 14);
            t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 1, 9, 3, 11, 5, 13, 7, 15);
        }
        for (int i = 0; i < 8; i += 4)
            for (int o = 0; o < 2; ++o) {
                u[i + o] = __builtin_shufflevector(t[i + o], t[i + o + 2], 0, 1, 8, 9, 4, 5, 12, 13);
                u[i + o + 2] =
                    __builtin_shufflevector(t[i + o], t[i + o + 2], 2, 3, 10, 11, 6, 7, 14, 15);
            }
        for (int s = 0; s < 4; ++s) {
            r[s] = __builtin_shufflevector(u[s], u[s + 4], 0, 1, 2, 3, 8, 9, 10, 11);
            r[s + 4] = __builtin_shufflevector(u[s], u[s + 4], 4, 5, 6, 7, 12, 13, 14, 15);
        }
    } else {
        static_assert(W == 4);
        const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
        const V t1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
        const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
        const V t3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
        r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        r[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        r[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
    }
}

template <class V>
EMB_KERNEL void list_lanes(const double* a, const double* const* cols, int32_t D, double* out) {
    constexpr int W = sizeof(V) / sizeof(double);
    V acc = V{} * 0.0;
    int32_t t = 0;
    for (; t + W <= D; t += W) {
        V r[W];
#pragma GCC unroll 8
        for (int p = 0; p < W; ++p) r[p] = load_lanes<V>(cols[p] + t);
        transpose_lanes<V>(r);
#pragma GCC unroll 8
        for (int s = 0; s < W; ++s) {
            const V diff = r[s] - a[t + s];
            // Contracted to a fused multiply-add, as in the tile.
            acc = acc + diff * diff;
        }
    }
    for (; t < D; ++t) {
        V col;
        for (int p = 0; p < W; ++p) col[p] = cols[p][t];
        const V diff = col - a[t];
        acc = acc + diff * diff;
    }
    store_lanes(out, acc);
}

struct distance_list_family {
    template <class L>
    EMB_KERNEL static void run(const double* a, const double* const* cols, int32_t count,
                               int32_t D, double* out) {
        if constexpr (L::level == kernel_level::baseline) {
            int32_t m = 0;
            for (; m + 8 <= count; m += 8) list_pairs<false, 8>(a, cols + m, D, out + m);
            for (; m < count; ++m) list_pairs<false, 1>(a, cols + m, D, out + m);
        } else {
            using V = typename L::f64;
            constexpr int W = sizeof(V) / sizeof(double);
            for (int32_t m = 0; m < count; m += W) {
                const int32_t q = std::min<int32_t>(W, count - m);
                if (q == W) {
                    list_lanes<V>(a, cols + m, D, out + m);
                    continue;
                }
                // The last few: the last of them repeated in the spare lanes.
                const double* c[W];
                double o[W];
                for (int p = 0; p < W; ++p) c[p] = cols[m + std::min(p, q - 1)];
                list_lanes<V>(a, c, D, o);
                for (int p = 0; p < q; ++p) out[m + p] = o[p];
            }
        }
    }
};

// Whether each level's kernel fuses its multiply-adds. The baseline has no
// fused multiply-add, so its sums round after every multiplication and
// differ from the others in the last bits; the two wider levels compute the
// same values.
struct distance_fuses {
    template <class L>
    static constexpr bool at() {
        return L::level != kernel_level::baseline;
    }
};

}  // namespace

distance_columns::~distance_columns() {
    release();
}

void distance_columns::release() {
    if (data_ != nullptr) ::operator delete (data_, std::align_val_t{64});
    data_ = nullptr;
}

bool distance_columns::assign(const double* const* cols, int32_t count, int32_t D) {
    release();
    count_ = 0;
    dims_ = 0;
    if (count < 0 || D < 0) return false;
    const size_t panels = (static_cast<size_t>(count) + 7) / 8;
    const size_t bytes = std::max<size_t>(64, panels * static_cast<size_t>(D) * 8 * sizeof(double));
    data_ = static_cast<double*>(::operator new (bytes, std::align_val_t{64}, std::nothrow));
    if (data_ == nullptr) return false;
    count_ = count;
    dims_ = D;
    for (size_t p = 0; p < panels; ++p) {
        double* dst = data_ + p * static_cast<size_t>(D) * 8;
        for (int32_t lane = 0; lane < 8; ++lane) {
            const size_t j = p * 8 + static_cast<size_t>(lane);
            if (j < static_cast<size_t>(count)) {
                const double* src = cols[j];
                for (int32_t t = 0; t < D; ++t) dst[static_cast<size_t>(t) * 8 + lane] = src[t];
            } else {
                for (int32_t t = 0; t < D; ++t) dst[static_cast<size_t>(t) * 8 + lane] = 0.0;
            }
        }
    }
    return true;
}

void distance_rows(const distance_columns& cols, const double* const* rows, int32_t row_count,
                   int32_t col_first, int32_t col_last, double* out, int64_t out_stride) {
    col_first = std::max(col_first, 0);
    col_last = std::min(col_last, cols.count());
    kernel_table(kernel_family<distance_family>)(cols, rows, row_count, col_first, col_last, out,
                                                 out_stride);
}

bool distance_block(const double* const* rows, int32_t row_count, const double* const* cols,
                    int32_t col_count, int32_t D, double* out, int64_t out_stride) {
    distance_columns panels;
    if (!panels.assign(cols, col_count, D)) return false;
    distance_rows(panels, rows, row_count, 0, col_count, out, out_stride);
    return true;
}

double pair_distance(const double* a, const double* b, int32_t D) {
    double out = 0.0;
    distance_block(&a, 1, &b, 1, D, &out, 1);
    return out;
}

void distance_list(const double* a, const double* const* cols, int32_t count, int32_t D,
                   double* out) {
    if (count <= 0) return;
    kernel_table(kernel_family<distance_list_family>)(a, cols, count, D, out);
}

bool distance_kernel_fuses() {
    return kernel_table(level_table<distance_fuses>);
}
