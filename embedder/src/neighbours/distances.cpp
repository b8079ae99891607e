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

// A list of pairs, each in its own chain of the same operations as a lane
// of the tile: diff = b_t - a_t, then acc + diff * diff over t in order,
// fused exactly where the tile fuses (every level but the baseline). Eight
// pairs at a time keep the chains' latencies overlapped.
template <bool Fused, int P>
EMB_KERNEL void pair_chains(const double* const* a, const double* const* b, int32_t D,
                            double* out) {
    double acc[P];
    const double* x[P];
    const double* y[P];
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) {
        acc[p] = 0.0;
        x[p] = a[p];
        y[p] = b[p];
    }
    for (int32_t t = 0; t < D; ++t) {
#pragma GCC unroll 8
        for (int p = 0; p < P; ++p) {
            const double diff = y[p][t] - x[p][t];
            if constexpr (Fused)
                acc[p] = __builtin_fma(diff, diff, acc[p]);
            else
                acc[p] = acc[p] + diff * diff;
        }
    }
#pragma GCC unroll 8
    for (int p = 0; p < P; ++p) out[p] = acc[p];
}

struct distance_pairs_family {
    template <class L>
    EMB_KERNEL static void run(const double* const* a, const double* const* b, int32_t count,
                               int32_t D, double* out) {
        constexpr bool fused = L::level != kernel_level::baseline;
        int32_t m = 0;
        for (; m + 8 <= count; m += 8) pair_chains<fused, 8>(a + m, b + m, D, out + m);
        if (count - m >= 4) {
            pair_chains<fused, 4>(a + m, b + m, D, out + m);
            m += 4;
        }
        if (count - m >= 2) {
            pair_chains<fused, 2>(a + m, b + m, D, out + m);
            m += 2;
        }
        if (count - m >= 1) pair_chains<fused, 1>(a + m, b + m, D, out + m);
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

void distance_pairs(const double* const* a, const double* const* b, int32_t count, int32_t D,
                    double* out) {
    if (count <= 0) return;
    kernel_table(kernel_family<distance_pairs_family>)(a, b, count, D, out);
}

bool distance_kernel_fuses() {
    return kernel_table(level_table<distance_fuses>);
}
