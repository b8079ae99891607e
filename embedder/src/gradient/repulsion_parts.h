// The parts of the interpolated repulsion shared by its files: the state of
// one interpolated_repulsion, the grid's geometry, the near pairs' cell list
// and the helpers each part uses. Internal to gradient/repulsion*.cpp.
//
//   repulsion.cpp         the choice between the forms, and compute
//   repulsion_grid.cpp    FFT plans, kernel transforms, spreading, gathering
//   repulsion_near.cpp    the cell list and the near pairs' vector kernels
//   repulsion_direct.cpp  sums over all pairs
#pragma once

#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "gradient/repulsion.h"
#include "support/parallel.h"

namespace repulsion_parts {

// Box counts whose doubled node counts FFTW transforms fastest (the grid,
// the line's grid and the reference field all choose their boxes so).
inline bool is_7_smooth(int64_t v) {
    for (int64_t f : {2, 3, 5, 7})
        while (v % f == 0) v /= f;
    return v == 1;
}

inline int32_t smooth_up(int32_t b) {
    while (!is_7_smooth(b)) ++b;
    return b;
}
inline int32_t smooth_down(int32_t b) {
    while (b > 1 && !is_7_smooth(b)) --b;
    return std::max(b, 1);
}

// Lagrange basis on the nodes (k + 1/2) / P of the unit box, k = 0..P-1:
// w[k] = prod_{m != k} (t - t_m) / (t_k - t_m).
template <int P>
struct lagrange {
    double node[P];
    double inv_denom[P];
    lagrange() {
        for (int k = 0; k < P; ++k) node[k] = (k + 0.5) / P;
        for (int k = 0; k < P; ++k) {
            double den = 1.0;
            for (int m = 0; m < P; ++m)
                if (m != k) den *= node[k] - node[m];
            inv_denom[k] = 1.0 / den;
        }
    }
    // The product over m != k as the products of the factors before k and
    // after k (3P - 2 multiplications rather than P^2, without branches).
    void weights(double t, double* w) const {
        double diff[P], before[P], after[P];
#pragma GCC unroll 8
        for (int m = 0; m < P; ++m) diff[m] = t - node[m];
        before[0] = 1.0;
#pragma GCC unroll 8
        for (int k = 1; k < P; ++k) before[k] = before[k - 1] * diff[k - 1];
        after[P - 1] = 1.0;
#pragma GCC unroll 8
        for (int k = P - 2; k >= 0; --k) after[k] = after[k + 1] * diff[k + 1];
#pragma GCC unroll 8
        for (int k = 0; k < P; ++k) w[k] = inv_denom[k] * before[k] * after[k];
    }
};

// Columns transformed by one plan call: in 3-D (lines of at most 256) 16
// columns, 128 bytes of each line, transform faster than 64; the 2-D grid's
// long lines (up to 5120) keep 64.
constexpr int32_t kBatch = 64;
constexpr int32_t kBatch3d = 16;
constexpr int32_t kLadderSteps = 8;   // box widths per factor of 2
constexpr int32_t kLadderMax = 1600;  // 2^-200 of the nominal width at most

// Points per block of the sums over points (Z and its parts): the blocks,
// and so the sums' bits, do not depend on the thread count.
constexpr int64_t kPointBlock = 2048;

// [first, last) of `count` items for thread t of `threads`.
struct share {
    int64_t first, last;
    share(int64_t count, int32_t t, int32_t threads)
        : first(share_start(count, t, threads)), last(share_start(count, t + 1, threads)) {}
};

template <typename T>
struct fftw_array {
    T* p = nullptr;
    size_t capacity = 0;
    fftw_array() = default;
    fftw_array(const fftw_array&) = delete;
    fftw_array& operator=(const fftw_array&) = delete;
    ~fftw_array() { fftwf_free(p); }
    // Room for `count` elements; the contents are not kept.
    bool reserve(size_t count) {
        if (count <= capacity) return true;
        fftwf_free(p);
        p = nullptr;
        capacity = 0;
        if (count > std::numeric_limits<size_t>::max() / sizeof(T)) return false;
        p = static_cast<T*>(fftwf_malloc(count * sizeof(T)));
        if (p == nullptr) return false;
        capacity = count;
        return true;
    }
};

// In-place complex transforms of length L along columns of stride `stride`:
// `count` columns starting at consecutive elements, in batches of `size`.
struct column_plans {
    fftwf_plan batch[2] = {nullptr, nullptr};  // [forward, backward]
    fftwf_plan rest[2] = {nullptr, nullptr};   // the last, shorter batch
    int64_t count = 0;
    int64_t batches = 0;
    int32_t size = kBatch;

    void destroy();
    // `aligned`: every batch will run in the alignment class of a (see the
    // caller), so FFTW may use its vector code.
    bool make(int32_t L, int64_t stride, int64_t columns, fftwf_complex* a, int32_t batch_size,
              bool aligned);
    // Batch b of the columns starting at base.
    void run(int dir, fftwf_complex* base, int64_t b) const;
};

// The grid one compute call works on.
struct grid_geometry {
    int32_t p = 0;       // nodes per box
    int32_t boxes = 0;   // per dimension
    int32_t M = 0;       // nodes per dimension (boxes * p)
    int32_t L = 0;       // transform length per dimension (2 M)
    int32_t C = 0;       // complex values per row (L / 2 + 1)
    int32_t ladder = 0;  // box width = nominal width * 2^(ladder / kLadderSteps)
    double h = 0.0;      // box width
    double origin[3] = {0.0, 0.0, 0.0};
    bool split = false;  // far kernels on the grid, near pairs summed apart
    double u0 = 0.0;     // the split's squared radius
};

// The near parts of the split kernels at squared distance u, for u0 = R^2
// and c = 1 / (1 + u0): s^4 k and s^4 (5 - 4 s) k^2 (zero beyond R).
struct near_kernels {
    double k, h;
};
inline near_kernels split_near(double u, double u0, double c) {
    const double sv = std::max(0.0, (u0 - u) * c);
    const double k = 1.0 / (1.0 + u);
    const double s4 = (sv * sv) * (sv * sv);
    return {s4 * k, s4 * (5.0 - 4.0 * sv) * (k * k)};
}

// Row r of one kernel's table on a transform grid of L nodes per dimension
// (2-D: rows are the first index; 3-D: the first two, r = i L + j), node
// spacing delta, for the convolution with the charges: at offset x (in
// node spacings, index m < M standing for m and m >= M for m - L) kernel 0
// is kz(|x|^2) and kernel c is kh(|x|^2) x_c, with kz, kh =
// kernels(|x|^2); the middle index M stands for offsets no two nodes have
// and carries zero.
template <class Kernels>
void kernel_table_row(int32_t d, int32_t L, int32_t M, double delta, size_t r, int32_t kernel,
                      const Kernels& kernels, float* row) {
    auto offset = [&](int32_t m, bool& middle) {
        middle = middle || m == M;
        return m < M ? double(m) : double(m - L);
    };
    bool mid_row = false;
    double x[3] = {0.0, 0.0, 0.0};
    if (d == 2) {
        x[0] = offset(int32_t(r), mid_row) * delta;
    } else {
        x[0] = offset(int32_t(r / size_t(L)), mid_row) * delta;
        x[1] = offset(int32_t(r % size_t(L)), mid_row) * delta;
    }
    for (int32_t m = 0; m < L; ++m) {
        bool mid = mid_row;
        x[d - 1] = offset(m, mid) * delta;
        const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
        const auto [kz, kh] = kernels(r2);
        const double v = kernel == 0 ? kz : kh * x[kernel - 1];
        row[m] = mid ? 0.0f : float(v);
    }
}

// Points sorted by cells R/2 wide along the leading dimensions and R/2 /
// kLastSplit along the last (which varies fastest), so that a row of cells
// (fixed leading cells) is one run of sorted positions and every pair closer
// than R is found in at most 5 (2-D) or 25 (3-D) runs, each cut to the part
// of its row within R of the point.
constexpr int32_t kLastSplit = 4;
// Floats after the last point's coordinates (a whole vector of the widest level).
constexpr size_t kNearPad = 16;
struct cell_list {
    int32_t d = 0;
    int32_t cells[3] = {1, 1, 1};
    double w_lead = 1.0;      // cell width along the leading dimensions
    double inv_w_last = 1.0;  // cells per unit along the last dimension
    double margin = 0.0;      // widening of every reach for the coordinates' rounding
    std::vector<int32_t> start;   // per cell, its first sorted position; cells + 1 entries
    std::vector<int32_t> cell;    // per sorted position, its cell
    std::vector<int32_t> order;   // per sorted position, the point
    // Per sorted position, the coordinates less the box's low corner, in
    // single precision (the near sums' precision: see repulsion_near.cpp),
    // then kNearPad zeros.
    std::vector<float> xf[3];
    std::vector<double> y;            // per sorted position, the point's coordinates
    std::vector<float> react[3];      // the near pairs' reactions (repulsion_near.cpp)
    std::vector<int32_t> point_cell;  // per point, its cell (building only)
};

// The grid for boxes of nominal width w over the embedding's box [lo, hi]
// (`extent` its widest side) in d dimensions; the far grid of the split
// kernels when split.
grid_geometry grid_for(const repulsion_grid& rule, double w, bool split, int32_t d,
                       const double* lo, const double* hi, double extent);

// F and Z summed over all pairs of the n points of Y (n x d); each thread
// takes a fixed share of the rows and the shares' Z are added in order.
double direct_repulsion(const double* Y, double* F, int32_t n, int32_t d, int32_t threads);

}  // namespace repulsion_parts

// One interpolated_repulsion's sizes, rule, grid buffers, plans and cells.
struct interpolated_repulsion::state {
    int32_t n = 0, d = 0, threads = 1;
    repulsion_grid rule;

    repulsion_parts::grid_geometry g;            // of the buffers and plans below
    bool kernels_ready = false;  // kernel_hat matches g

    repulsion_parts::fftw_array<float> real;              // threads rows of real_pitch(): each
                                                          // share's row of kernel values,
                                                          // charges or a field
    repulsion_parts::fftw_array<fftwf_complex> charge_hat;  // L^(d-1) C
    repulsion_parts::fftw_array<fftwf_complex> work;        // L^(d-1) C
    repulsion_parts::fftw_array<float> kernel_hat;        // (d + 1) L^(d-1) C
    std::vector<double> spread;           // M^d: the node charges
    std::vector<int32_t> point_box;       // n: per point in spreading order, its box in the
                                          // first two dimensions (b0 boxes + b1)
    std::vector<int32_t> by_box;          // n: the points sorted stably by that box
    std::vector<double> box_y;            // n x d: their coordinates in that order
    std::vector<int32_t> box_first;       // boxes + 1: where each box of the first
                                          // dimension starts in by_box
    std::vector<int32_t> box_count;       // boxes^2 + 1: sorting into by_box
    std::vector<double> z_partial;        // per block of points: its share of Z
    std::vector<float> phi;               // M^d (d + 1), fields interleaved per node (the transforms' precision)
    std::vector<double> self_k;           // p^d: k (or its far part) at the node offsets >= 0 within a box
    repulsion_parts::cell_list cl;                         // the near pairs' cells, when split

    fftwf_plan row_r2c = nullptr, row_c2r = nullptr;
    repulsion_parts::column_plans cols_c;   // stride C: the first dimension in 2-D, the second in 3-D
    repulsion_parts::column_plans cols_lc;  // stride L C: the first dimension in 3-D
    int32_t planned_L = 0;

    int32_t last_nodes = 0;
    bool last_split = false;

    void destroy_plans();
    ~state() { destroy_plans(); }

    size_t rows() const { return d == 2 ? size_t(g.L) : size_t(g.L) * g.L; }
    size_t cells() const { return d == 2 ? size_t(g.M) * g.M : size_t(g.M) * g.M * g.M; }
    size_t spectrum() const { return rows() * size_t(g.C); }
    size_t real_pitch() const { return (size_t(g.L) + 15) / 16 * 16; }

    bool prepare(const repulsion_parts::grid_geometry& next);
    void make_kernels();
    using batch_fill = std::function<void(int64_t, int64_t, int64_t, int64_t)>;
    void columns(fftwf_complex* a, int dir, bool all_planes, const batch_fill& prepare = {});
    template <int D, int P>
    void spread_charges(const double* Y);
    void transform_charges();
    void convolve(int32_t kernel);
    double charge_energy();
    template <int D, int P>
    double gather(const double* Y, double* F);
    // The d + 1 fields on the grid g: spread, transform, convolve, gather.
    // F receives the force field, the result is the grid's Z sum.
    double grid_fields(const double* Y, double* F);
    // The form chosen for one call (choose_form in repulsion.cpp).
    struct form_choice {
        repulsion_parts::grid_geometry grid;
        bool direct;
    };
    form_choice choose_form(const double* Y, const double* lo, const double* hi, double extent);
    bool build_cells(const double* Y, const double* lo, const double* hi, double width,
                     int64_t max_cells);
    int64_t near_candidates(double u0) const;
    double add_near(double* F);
};
