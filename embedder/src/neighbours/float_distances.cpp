// Single-precision squared distances: R rows against C panels of sixteen
// column points at a time, laid out as the double-precision kernel's
// (distances.cpp), with twice the points per vector. For every coordinate
// the kernel loads C panel vectors and R row values (broadcast to all
// lanes) and updates R x C accumulators, so each pair sums its coordinates
// in order in its own lane. The tile is as large as the level's registers
// allow (AVX-512: 4 rows x 3 panels of one vector; AVX2: 2 x 2 of two
// vectors; otherwise 2 x 1 of four).
#include "neighbours/float_distances.h"

#include "platform/kernel_level.h"
#include "vec/kernel_table.h"

#include <algorithm>
#include <new>

namespace {

constexpr int32_t kPanel = float_distance_columns::kPanel;
// Column panels handled per pass of the rows: they stay in the
// second-level cache while every row of the block passes over them.
constexpr int32_t kPanelGroup = 3;

// Each pair's sum lives in one lane of acc. A panel keeps one coordinate of its kPanel points side
// by side, so a single load gives that coordinate for W column points. With W = 8 and S = 2,
// column 27 of the tile is c = 1, v = 1, lane 3, since 16 + 8 + 3 = 27. When D is 0 the
// accumulators stay zero, and so does the result.
template <class V, int R, int C>
EMB_KERNEL void tile(const float* const* rows, const float* panels, int32_t D,
                     float (&result)[R][C * kPanel]) {
    constexpr int W = sizeof(V) / sizeof(float);
    // The panel width has to be a multiple of the vector width, or the S vectors would not cover a
    // panel exactly.
    constexpr int S = kPanel / W;
    const int64_t panel_stride = static_cast<int64_t>(D) * kPanel;
    V acc[R][C][S];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 3
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
            for (int v = 0; v < S; ++v) acc[r][c][v] = V{} * 0.0f;
    const float* rp[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) rp[r] = rows[r];
    for (int32_t t = 0; t < D; ++t) {
        V col[C][S];
#pragma GCC unroll 3
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
            for (int v = 0; v < S; ++v)
                col[c][v] = load_aligned_lanes<V>(panels + c * panel_stride + t * kPanel + v * W);
#pragma GCC unroll 4
        for (int r = 0; r < R; ++r) {
            // The row points are read from the same panel layout as the columns, so a point's next
            // coordinate lies kPanel floats further on, not one.
            const float a = rp[r][static_cast<int64_t>(t) * kPanel];
#pragma GCC unroll 3
            for (int c = 0; c < C; ++c)
#pragma GCC unroll 4
                for (int v = 0; v < S; ++v) {
                    const V diff = col[c][v] - a;
                    // Contracted to a fused multiply-add where there is one.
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
                for (int l = 0; l < W; ++l) result[r][c * kPanel + v * W + l] = acc[r][c][v][l];
}

// Stores the lanes of columns [lo, hi) of a tile whose first column is j0.
template <int R, int C>
EMB_KERNEL void store(const float (&result)[R][C * kPanel], int32_t j0, int32_t lo, int32_t hi,
                      float* out, int64_t out_stride, int32_t col_first) {
    // The tile always computes whole panels, and this clipping keeps only the wanted columns. With
    // j0 = 16, C = 3, lo = 20 and hi = 40, the tile covers columns 16 to 63 but only 20 to 39 are
    // copied.
    const int32_t a = std::max(lo, j0);
    const int32_t b = std::min(hi, j0 + kPanel * C);
    for (int r = 0; r < R; ++r) {
        // The shift by col_first lets o be indexed by the absolute column number, so column
        // col_first lands at the start of the output row.
        float* o = out + r * out_stride - col_first;
        for (int32_t j = a; j < b; ++j) o[j] = result[r][j - j0];
    }
}

template <class V, int R, int C>
EMB_KERNEL void tile_store(const float* const* rows, const float_distance_columns& cols, int32_t p,
                           int32_t lo, int32_t hi, float* out, int64_t out_stride,
                           int32_t col_first) {
    // The tile goes through this buffer because it can be wider than the requested range; writing
    // it straight to out could overwrite entries beyond the row's part.
    alignas(64) float result[R][C * kPanel];
    tile<V, R, C>(rows, cols.panel(p), cols.dims(), result);
    store<R, C>(result, p * kPanel, lo, hi, out, out_stride, col_first);
}

// Covers the given panels for R rows with the widest tiles allowed, then a narrower one for the
// rest: 3 panels with cmax = 2 take a tile of two and a tile of one. The widths are template
// arguments, so the switch turns the run-time count into a fixed-size kernel.
template <class V, int R>
EMB_KERNEL void row_group(const float* const* rows, const float_distance_columns& cols, int32_t p,
                          int32_t panels, int32_t lo, int32_t hi, float* out, int64_t out_stride,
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
EMB_KERNEL void rows_body(const float_distance_columns& cols, int32_t row_first, int32_t row_count,
                          int32_t lo, int32_t hi, float* out, int64_t out_stride) {
    if (lo >= hi || row_count <= 0) return;
    // The range is widened to whole panels here and cut back in store. With 16 columns per panel,
    // lo = 20 and hi = 70 give panels 1 to 4, handled as a group of three and a group of one.
    const int32_t first_panel = lo / kPanel;
    const int32_t end_panel = (hi + kPanel - 1) / kPanel;
    for (int32_t p0 = first_panel; p0 < end_panel; p0 += kPanelGroup) {
        const int32_t panels = std::min(kPanelGroup, end_panel - p0);
        for (int32_t r0 = 0; r0 < row_count; r0 += RMAX) {
            const int32_t left = std::min(row_count - r0, RMAX);
            const float* rr[RMAX];
            // The last group may have fewer than RMAX rows. Its spare slots repeat the last real
            // row, so no point past the requested rows is looked up; row_group is then chosen for
            // exactly `left` rows and does not read them.
            for (int32_t r = 0; r < RMAX; ++r)
                rr[r] = cols.point(row_first + r0 + std::min(r, left - 1));
            float* o = out + r0 * out_stride;
            // `left` is at most RMAX, so the cases discarded by if constexpr cannot be reached;
            // discarding them avoids building tiles taller than the level's own.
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

struct float_panel_family {
    template <class L>
    EMB_KERNEL static void run(const float_distance_columns& cols, int32_t row_first, int32_t rc,
                               int32_t lo, int32_t hi, float* out, int64_t stride) {
        constexpr bool wide = L::level == kernel_level::avx512;
        constexpr int tile_rows = wide ? 4 : 2;
        // On AVX2, 2 x 2 panels of two vectors need 8 accumulators, 4 column vectors and one
        // broadcast value, 13 of the 16 registers. A third panel would need 12 + 6 and spill.
        constexpr int tile_panels = wide ? 3 : L::level == kernel_level::avx2 ? 2 : 1;
        rows_body<typename L::f32, tile_rows, tile_panels>(cols, row_first, rc, lo, hi, out,
                                                           stride);
    }
};

struct first_below_family {
    template <class L>
    EMB_KERNEL static int32_t run(const float* f, int32_t from, int32_t n, float bound) {
        using V = typename L::f32;
        constexpr int32_t W = sizeof(V) / sizeof(float);
        constexpr int32_t S = 16 / W;
        const V b = splat_lanes<V>(bound);
        int32_t j = from;
        for (; j + 16 <= n; j += 16) {
            // Bit l stands for f[j + l], because each vector's mask is shifted by the lanes before
            // it. The lowest set bit is therefore the first hit: with W = 8, lane 2 of the second
            // vector gives bit 10 and the result j + 10. The zero test must come first, as
            // __builtin_ctz is undefined for 0.
            uint32_t bits = 0;
#pragma GCC unroll 4
            for (int32_t v = 0; v < S; ++v)
                bits |= L::below_bits(load_lanes<V>(f + j + v * W), b) << (v * W);
            if (bits != 0) return j + __builtin_ctz(bits);
        }
        // The last fewer than 16 values are tested singly, so nothing at or beyond f[n] is read.
        for (; j < n; ++j)
            if (f[j] < bound) return j;
        return n;
    }
};

}  // namespace

float_distance_columns::~float_distance_columns() {
    release();
}

void float_distance_columns::release() {
    // Storage from the aligned operator new must be freed by the delete with the same alignment.
    // Clearing the members afterwards makes a second release harmless.
    if (data_ != nullptr) ::operator delete (data_, std::align_val_t{64});
    data_ = nullptr;
    count_ = 0;
    dims_ = 0;
}

// Earlier contents are dropped before anything is checked, so a failed call leaves the object
// empty rather than with its old points.
bool float_distance_columns::assign(const double* const* rows, int32_t count, int32_t D) {
    release();
    if (count < 0 || D < 0) return false;
    const size_t panels = (static_cast<size_t>(count) + kPanel - 1) / kPanel;
    const size_t per_panel = static_cast<size_t>(D) * kPanel;
    // The minimum of 64 bytes gives a set with no points or no coordinates a real allocation too.
    // Otherwise 20 points of 3 coordinates take 2 panels of 48 floats, 384 bytes.
    const size_t bytes = std::max<size_t>(64, panels * per_panel * sizeof(float));
    data_ = static_cast<float*>(::operator new (bytes, std::align_val_t{64}, std::nothrow));
    if (data_ == nullptr) return false;
    count_ = count;
    dims_ = D;
    for (size_t p = 0; p < panels; ++p) {
        float* dst = data_ + p * per_panel;
        for (int32_t lane = 0; lane < kPanel; ++lane) {
            const size_t j = p * kPanel + static_cast<size_t>(lane);
            if (j < static_cast<size_t>(count)) {
                const double* src = rows[j];
                for (int32_t t = 0; t < D; ++t)
                    dst[static_cast<size_t>(t) * kPanel + lane] = static_cast<float>(src[t]);
            } else {
                // Lanes past the last point are zeroed because the kernel loads whole panels and
                // would otherwise compute with uninitialised memory. Their distances are not
                // stored, since the column range ends at the point count.
                for (int32_t t = 0; t < D; ++t) dst[static_cast<size_t>(t) * kPanel + lane] = 0.0f;
            }
        }
    }
    return true;
}

// Rows and columns are both points of the same set. Ranges are clamped to it, and the row count is
// cut using the already clamped row_first. Column j of the r-th row goes to out[r * out_stride + j
// - col_first], with the clamped col_first; an empty range leaves out untouched.
void float_distance_rows(const float_distance_columns& points, int32_t row_first, int32_t row_count,
                         int32_t col_first, int32_t col_last, float* out, int64_t out_stride) {
    col_first = std::max(col_first, 0);
    col_last = std::min(col_last, points.count());
    row_first = std::max(row_first, 0);
    row_count = std::min(row_count, points.count() - row_first);
    kernel_table(kernel_family<float_panel_family>)(points, row_first, row_count, col_first,
                                                    col_last, out, out_stride);
}

// Returns the smallest index in [from, n) whose value is strictly below the bound, or n if there
// is none. Passing the found index plus one as `from` continues the scan.
int32_t first_below(const float* f, int32_t from, int32_t n, float bound) {
    return kernel_table(kernel_family<first_below_family>)(f, from, n, bound);
}
