// Repulsion of the Student-t kernel by interpolation onto an equispaced grid.
//
// For a kernel K, the field phi(x) = sum_j K(x - y_j) is estimated in three
// steps:
//  1. spread: every point puts a unit charge on the nodes of the grid box it
//     lies in, weighted by the Lagrange basis polynomials of the box's nodes
//     evaluated at the point (a product over the dimensions), which gives
//     node charges q_b;
//  2. convolve: on the equispaced nodes, phi_a = sum_b K(x_a - x_b) q_b. The
//     node offsets x_a - x_b lie on the same lattice, so this is a discrete
//     convolution; it is done by FFT on a grid twice as long in every
//     dimension, whose zero half keeps the circular convolution from wrapping;
//  3. gather: phi(y_i) = sum_a w_a(y_i) phi_a with the same weights.
// Both steps are exact for fields that are polynomials of degree below the
// nodes per box in each coordinate, so the error is that of interpolating
// the kernel, which is smooth on the scale of one embedding unit.
//
// Kernels: k(x) = 1 / (1 + |x|^2), whose field at y_i is 1 + sum_{j!=i} k_ij
// (hence Z), and k(x)^2 x_c for every coordinate c, whose field at y_i is
// F_c(i) directly (its value at x = 0 is 0, so the point itself adds
// nothing). Writing F as y_i sum_j k_ij^2 - sum_j k_ij^2 y_j instead would
// subtract two fields of size |y_i| sum_j k_ij^2 whose difference is much
// smaller far from the origin, so their interpolation errors would be
// magnified by the extent of the embedding; the odd kernel has no such loss.
// All d + 1 fields share the unit charges: one forward transform, d + 1
// products and d + 1 inverse transforms per call.
//
// Near and far. The node spacing the whole kernel needs (0.12) is set by
// its peak at distance 0; beyond a few units it is smooth on a much longer
// scale. So the kernels may be split at a radius R: with u = |x|^2, k = 1 /
// (1 + u), u0 = R^2 and s = max(0, (u0 - u) / (1 + u0)),
//   near k   = s^4 k                 (k minus its cubic Taylor polynomial in u
//   near k^2 = s^4 (5 - 4 s) k^2      at u0, and likewise for k^2),
// which vanish with three derivatives at R; the far parts (whole minus near)
// are the kernels outside R and polynomials in u inside, smooth enough for
// boxes four times as wide (2.5). The near parts are summed over the pairs
// of points closer than R, found through a list of cells R/2 wide; the far
// parts go on the coarse grid as above. Where the embedding is wide and not
// crowded (late iterations of large runs) this costs a fraction of the fine
// grid; where it is small and dense, the near pairs are many and the whole
// kernel on the fine grid is cheaper. Each call takes the cheaper of the two
// by an estimate of both.
//
// Direct sums. The grid's cost grows with the embedding's extent (its node
// spacing is fixed) and not with n, the pair sums' cost with n^2 only; for
// every call the cheaper of the two is taken by an estimate of both (small
// embeddings, and wide ones of a few tens of thousands of points, are summed
// pair by pair, which is exact).
//
// Precision. The grid and its transforms are in single precision, which
// halves their memory traffic (the cost of the transforms on large grids);
// the charges are summed and the fields interpolated in double. A transform
// errs by about 1e-7 of its largest values, far below the interpolation
// error where the grid is used, that is wherever many points share it.
//
// Transforms. The multidimensional real transform is done one dimension at a
// time with one-dimensional FFTW plans (rows: real-to-complex; columns: in
// batches of kBatch), so the work splits over the threads in fixed shares and
// every transform computes the same numbers whichever thread runs it. The
// charges fill only the first half of every dimension and only the first
// half of the convolution is read, so the forward transform skips the rows
// that are zero and the inverse skips the rows that are not needed. The
// kernels are even (k) or odd in one coordinate (k^2 x_c) on the doubled
// grid, so their transforms are real or imaginary; only that part is kept,
// already divided by the transform length. The kernel transforms depend on
// the number of boxes and the box width only, and the width is taken from a
// ladder of fixed values, so they are recomputed only when one of the two
// changes.
#include "gradient/repulsion.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "platform/kernel_level.h"
#include "support/parallel.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// FFTW's planner is not thread-safe; executing plans is.
std::mutex g_fftw_planner;

constexpr int32_t kBatch = 64;        // columns transformed by one plan call
constexpr int32_t kLadderSteps = 8;   // box widths per factor of 2
constexpr int32_t kLadderMax = 1600;  // 2^-200 of the nominal width at most

// [first, last) of `count` items for thread t of `threads`.
struct share {
    int64_t first, last;
    share(int64_t count, int32_t t, int32_t threads)
        : first(share_start(count, t, threads)), last(share_start(count, t + 1, threads)) {}
};

bool is_7_smooth(int64_t v) {
    for (int64_t f : {2, 3, 5, 7})
        while (v % f == 0) v /= f;
    return v == 1;
}

// Box counts whose doubled node counts FFTW transforms fastest.
int32_t smooth_up(int32_t b) {
    while (!is_7_smooth(b)) ++b;
    return b;
}
int32_t smooth_down(int32_t b) {
    while (b > 1 && !is_7_smooth(b)) --b;
    return std::max(b, 1);
}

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
// `count` columns starting at consecutive elements, in batches of kBatch.
struct column_plans {
    fftwf_plan batch[2] = {nullptr, nullptr};  // [forward, backward]
    fftwf_plan rest[2] = {nullptr, nullptr};   // the last, shorter batch
    int64_t count = 0;
    int64_t batches = 0;

    void destroy() {
        for (fftwf_plan* pl : {&batch[0], &batch[1], &rest[0], &rest[1]}) {
            if (*pl != nullptr) fftwf_destroy_plan(*pl);
            *pl = nullptr;
        }
        count = batches = 0;
    }
    bool make(int32_t L, int64_t stride, int64_t columns, fftwf_complex* a) {
        count = columns;
        batches = (columns + kBatch - 1) / kBatch;
        int len = L;
        const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
        const int signs[2] = {FFTW_FORWARD, FFTW_BACKWARD};
        const int full = static_cast<int>(std::min<int64_t>(kBatch, columns));
        const int tail = static_cast<int>(columns % kBatch);
        for (int k = 0; k < 2; ++k) {
            batch[k] = fftwf_plan_many_dft(1, &len, full, a, nullptr, static_cast<int>(stride), 1,
                                          a, nullptr, static_cast<int>(stride), 1, signs[k], flags);
            if (batch[k] == nullptr) return false;
            if (tail != 0) {
                rest[k] = fftwf_plan_many_dft(1, &len, tail, a, nullptr, static_cast<int>(stride), 1,
                                             a, nullptr, static_cast<int>(stride), 1, signs[k], flags);
                if (rest[k] == nullptr) return false;
            }
        }
        return true;
    }
    // Batch b of the columns starting at base.
    void run(int dir, fftwf_complex* base, int64_t b) const {
        const fftwf_plan pl = (b == batches - 1 && rest[dir] != nullptr) ? rest[dir] : batch[dir];
        fftwf_complex* a = base + b * kBatch;
        fftwf_execute_dft(pl, a, a);
    }
};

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
    void weights(double t, double* w) const {
        double diff[P];
        for (int m = 0; m < P; ++m) diff[m] = t - node[m];
        for (int k = 0; k < P; ++k) {
            double num = inv_denom[k];
            for (int m = 0; m < P; ++m)
                if (m != k) num *= diff[m];
            w[k] = num;
        }
    }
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

// ---- Near pairs ------------------------------------------------------------

// Points sorted by cells of width R/2 (the last dimension varies fastest), so
// that the cells within two of a point's cell along the last dimension are one
// run of sorted positions and every pair closer than R is found in 5 (2-D)
// or 25 (3-D) runs.
struct cell_list {
    int32_t d = 0;
    int32_t cells[3] = {1, 1, 1};
    std::vector<int32_t> start;   // per cell, its first sorted position; cells + 1 entries
    std::vector<int32_t> cell;    // per sorted position, its cell
    std::vector<int32_t> order;   // per sorted position, the point
    std::vector<double> x[3];     // per sorted position, the coordinates
    std::vector<int32_t> point_cell;  // per point, its cell (building only)
};

// The work of the near sums for the vector kernels.
struct near_job {
    const cell_list* cl;
    double u0, c;
    double* F;  // n x d, added to
};

template <class V>
__attribute__((always_inline)) inline V load_v(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Sums of the near kernels between the points at sorted positions
// [first, last) and all points closer than R, added to F; returns the sum of
// their Z terms. Each point's sum runs over its runs in a fixed order, so it
// does not depend on the thread that computes it.
template <class V, int D>
__attribute__((always_inline)) inline double near_sums(const near_job& job, int64_t first,
                                                       int64_t last) {
    constexpr int W = sizeof(V) / sizeof(double);
    const cell_list& cl = *job.cl;
    const double u0 = job.u0, c = job.c;
    const double* xs[3] = {cl.x[0].data(), cl.x[1].data(), cl.x[2].data()};
    const int32_t* start = cl.start.data();
    const double self = [&] {
        const double sv = u0 * c;
        return (sv * sv) * (sv * sv);
    }();
    double z = 0.0;
    for (int64_t s = first; s < last; ++s) {
        int32_t cc[3] = {0, 0, 0};
        {
            int32_t rest = cl.cell[size_t(s)];
            for (int a = D - 1; a >= 0; --a) {
                cc[a] = rest % cl.cells[a];
                rest /= cl.cells[a];
            }
        }
        double yi[D];
        for (int a = 0; a < D; ++a) yi[a] = xs[a][s];
        V acc[D + 1];
        for (int q = 0; q <= D; ++q) acc[q] = V{} * 0.0;
        double tail[D + 1] = {};
        auto run = [&](int64_t a, int64_t b) {
            int64_t j = a;
            for (; j + W <= b; j += W) {
                V diff[D];
                V u = V{} * 0.0;
                for (int q = 0; q < D; ++q) {
                    diff[q] = yi[q] - load_v<V>(xs[q] + j);
                    u += diff[q] * diff[q];
                }
                V sv = (u0 - u) * c;
                sv = sv > 0.0 ? sv : V{} * 0.0;
                const V k = 1.0 / (1.0 + u);
                const V s4 = (sv * sv) * (sv * sv);
                acc[0] += s4 * k;
                const V h = s4 * (5.0 - 4.0 * sv) * (k * k);
                for (int q = 0; q < D; ++q) acc[1 + q] += h * diff[q];
            }
            for (; j < b; ++j) {
                double diff[D], u = 0.0;
                for (int q = 0; q < D; ++q) {
                    diff[q] = yi[q] - xs[q][j];
                    u += diff[q] * diff[q];
                }
                const near_kernels nk = split_near(u, u0, c);
                tail[0] += nk.k;
                for (int q = 0; q < D; ++q) tail[1 + q] += nk.h * diff[q];
            }
        };
        auto span = [&](int a, int32_t& lo, int32_t& hi) {
            lo = std::max(0, cc[a] - 2);
            hi = std::min(cl.cells[a] - 1, cc[a] + 2);
        };
        int32_t lo0, hi0, lo1, hi1, lo2, hi2;
        span(0, lo0, hi0);
        span(1, lo1, hi1);
        if constexpr (D == 2) {
            for (int32_t o0 = lo0; o0 <= hi0; ++o0) {
                const int64_t row = int64_t(o0) * cl.cells[1];
                run(start[row + lo1], start[row + hi1 + 1]);
            }
        } else {
            span(2, lo2, hi2);
            for (int32_t o0 = lo0; o0 <= hi0; ++o0)
                for (int32_t o1 = lo1; o1 <= hi1; ++o1) {
                    const int64_t row = (int64_t(o0) * cl.cells[1] + o1) * cl.cells[2];
                    run(start[row + lo2], start[row + hi2 + 1]);
                }
        }
        double v[D + 1];
        for (int q = 0; q <= D; ++q) {
            double sum = 0.0;
            for (int l = 0; l < W; ++l) sum += acc[q][l];
            v[q] = sum + tail[q];
        }
        const int64_t i = cl.order[size_t(s)];
        for (int q = 0; q < D; ++q) job.F[i * D + q] += v[1 + q];
        z += v[0] - self;  // the point with itself, at u = 0
    }
    return z;
}

typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));

typedef double (*near_fn)(const near_job&, int64_t, int64_t);

template <int D>
double near_baseline(const near_job& job, int64_t first, int64_t last) {
    return near_sums<v2d, D>(job, first, last);
}
template <int D>
__attribute__((target("avx2,fma"))) double near_avx2(const near_job& job, int64_t first,
                                                     int64_t last) {
    return near_sums<v4d, D>(job, first, last);
}

// AVX-512 machines run the AVX2 code (the sums are bound by the division).
constinit const near_fn kNear2[kKernelLevels] = {near_baseline<2>, near_avx2<2>, near_avx2<2>};
constinit const near_fn kNear3[kKernelLevels] = {near_baseline<3>, near_avx2<3>, near_avx2<3>};

// The first node index of the box holding coordinate y, and the weights of
// that box's P nodes.
template <int P>
inline int32_t locate(const lagrange<P>& lg, double y, double origin, double inv_h,
                      int32_t boxes, double* w) {
    double u = (y - origin) * inv_h;
    u = std::min(std::max(u, 0.0), static_cast<double>(boxes));
    int32_t b = static_cast<int32_t>(u);
    if (b >= boxes) b = boxes - 1;
    lg.weights(u - b, w);
    return b * P;
}

}  // namespace

// The grid rule. The error of the interpolated field is set by the node
// spacing (box width / nodes per box) against the kernel's own scale of one
// embedding unit, and falls steeply with it; measured on a few thousand
// uniform and clustered points of extents 1e-4 to 200 (2-D) and 1e-4 to 20
// (3-D), five nodes per box and boxes of width 0.6 (spacing 0.12) keep the
// force field within 6e-4 and Z within 1e-5 of the exact sums, where three
// nodes need a spacing of 0.08 for the same, that is twice the nodes per
// dimension. Embeddings narrower than 8 boxes get 8 boxes of a width from
// the ladder, which only makes the grid finer. The node caps bound the
// memory (about 1.2 GB at 2560 nodes in 2-D, 0.7 GB at 128 in 3-D); beyond
// them the boxes widen and the error grows (about as the fifth power of
// the spacing).
//
// Split at R = 5, the far parts on boxes 2.5 wide (spacing 0.5) err by at
// most 5.4e-4 on the same embeddings and up to 150 units wide (thin rings
// the worst, clustered ones about 1e-4); R = 4 with boxes 2.0 wide is as
// accurate and cost about a quarter more on the final embedding of 70000
// images, R = 6 with 3.5 as much.
repulsion_grid repulsion_grid::for_dims(int32_t d) {
    repulsion_grid g;
    g.nodes_per_box = 5;
    g.box_width = 0.6;
    g.min_boxes = 8;
    g.max_nodes = d == 3 ? 128 : 2560;
    return g;
}

struct interpolated_repulsion::state {
    int32_t n = 0, d = 0, threads = 1;
    repulsion_grid rule;

    grid_geometry g;            // of the buffers and plans below
    bool kernels_ready = false;  // kernel_hat matches g

    fftw_array<float> real;              // L^d: kernel values, charges, fields
    fftw_array<fftwf_complex> charge_hat;  // L^(d-1) C
    fftw_array<fftwf_complex> work;        // L^(d-1) C
    fftw_array<float> kernel_hat;        // (d + 1) L^(d-1) C
    std::vector<double> spread;           // threads M^d
    std::vector<double> phi;              // M^d (d + 1), fields interleaved per node
    std::vector<double> self_k;           // p^d: k (or its far part) at the node offsets >= 0 within a box
    cell_list cl;                         // the near pairs' cells, when split

    fftwf_plan row_r2c = nullptr, row_c2r = nullptr;
    column_plans cols_c;   // stride C: the first dimension in 2-D, the second in 3-D
    column_plans cols_lc;  // stride L C: the first dimension in 3-D
    int32_t planned_L = 0;

    int32_t last_nodes = 0;
    bool last_split = false;

    void destroy_plans() {
        std::lock_guard<std::mutex> lock(g_fftw_planner);
        if (row_r2c != nullptr) fftwf_destroy_plan(row_r2c);
        if (row_c2r != nullptr) fftwf_destroy_plan(row_c2r);
        row_r2c = row_c2r = nullptr;
        cols_c.destroy();
        cols_lc.destroy();
        planned_L = 0;
    }
    ~state() { destroy_plans(); }

    size_t rows() const { return d == 2 ? size_t(g.L) : size_t(g.L) * g.L; }
    size_t cells() const { return d == 2 ? size_t(g.M) * g.M : size_t(g.M) * g.M * g.M; }
    size_t spectrum() const { return rows() * size_t(g.C); }

    bool prepare(const grid_geometry& next);
    void make_kernels();
    void columns(fftwf_complex* a, int dir, bool all_planes);
    template <int D, int P>
    void spread_charges(const double* Y);
    void transform_charges();
    void convolve(int32_t kernel);
    template <int D, int P>
    double gather(const double* Y, double* F);
    bool build_cells(const double* Y, const double* lo, const double* hi, double width,
                     int64_t max_cells);
    int64_t near_candidates() const;
    double add_near(double* F);
};

interpolated_repulsion::interpolated_repulsion() = default;

interpolated_repulsion::~interpolated_repulsion() { delete s_; }

bool interpolated_repulsion::allocate(int32_t n, int32_t d, int32_t threads) {
    if ((d != 2 && d != 3) || n < 0) return false;
    if (s_ == nullptr) {
        s_ = new (std::nothrow) state;
        if (s_ == nullptr) return false;
    }
    s_->destroy_plans();
    s_->n = n;
    s_->d = d;
    s_->threads = std::max<int32_t>(threads, 1);
    s_->rule = repulsion_grid::for_dims(d);
    s_->kernels_ready = false;
    s_->g = grid_geometry{};
    s_->last_nodes = 0;
    s_->last_split = false;
    return true;
}

bool interpolated_repulsion::set_grid(const repulsion_grid& grid) {
    if (s_ == nullptr || grid.nodes_per_box < 2 || grid.nodes_per_box > 8 ||
        !(grid.box_width > 0.0) || !std::isfinite(grid.box_width) || grid.min_boxes < 1 ||
        grid.max_nodes < grid.nodes_per_box || grid.max_nodes > 8192 ||
        !(grid.near_radius > 0.0) || !std::isfinite(grid.near_radius) ||
        !(grid.far_box_width > 0.0) || !std::isfinite(grid.far_box_width) ||
        (grid.kernel_form != repulsion_grid::form::cheaper &&
         grid.kernel_form != repulsion_grid::form::whole &&
         grid.kernel_form != repulsion_grid::form::split))
        return false;
    s_->rule = grid;
    s_->kernels_ready = false;
    return true;
}

int32_t interpolated_repulsion::grid_nodes() const { return s_ == nullptr ? 0 : s_->last_nodes; }

bool interpolated_repulsion::split_used() const { return s_ != nullptr && s_->last_split; }

bool interpolated_repulsion::state::prepare(const grid_geometry& next) {
    if (next.p != g.p || next.boxes != g.boxes || next.ladder != g.ladder ||
        next.split != g.split || next.u0 != g.u0)
        kernels_ready = false;
    g = next;
    if (g.L != planned_L) {
        destroy_plans();
        kernels_ready = false;
        const size_t spec = spectrum();
        if (!real.reserve(rows() * size_t(g.L)) || !charge_hat.reserve(spec) ||
            !work.reserve(spec) || !kernel_hat.reserve(spec * size_t(d + 1)))
            return false;
        std::lock_guard<std::mutex> lock(g_fftw_planner);
        const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
        row_r2c = fftwf_plan_dft_r2c_1d(g.L, real.p, charge_hat.p, flags);
        row_c2r = fftwf_plan_dft_c2r_1d(g.L, work.p, real.p, flags);
        if (row_r2c == nullptr || row_c2r == nullptr) return false;
        if (!cols_c.make(g.L, g.C, g.C, work.p)) return false;
        if (d == 3 && !cols_lc.make(g.L, int64_t(g.L) * g.C, int64_t(g.L) * g.C, work.p))
            return false;
        planned_L = g.L;
    }
    spread.resize(size_t(threads) * cells());
    phi.resize(cells() * size_t(d + 1));
    return true;
}

// The transforms along the leading dimensions of a (complex, after the row
// transforms): forward, the second dimension (3-D, on the first `planes`
// planes) then the first; backward, the first then the second.
void interpolated_repulsion::state::columns(fftwf_complex* a, int dir, bool all_planes) {
    const int64_t pitch = int64_t(g.L) * g.C;
    auto first_dim = [&] {
        const column_plans& cp = d == 2 ? cols_c : cols_lc;
        run_on_threads(threads, [&](int32_t t, int32_t T) {
            const share sh(cp.batches, t, T);
            for (int64_t b = sh.first; b < sh.last; ++b) cp.run(dir, a, b);
        });
    };
    auto second_dim = [&] {
        const int64_t planes = all_planes ? g.L : g.M;
        run_on_threads(threads, [&](int32_t t, int32_t T) {
            const share sh(planes * cols_c.batches, t, T);
            for (int64_t u = sh.first; u < sh.last; ++u)
                cols_c.run(dir, a + (u / cols_c.batches) * pitch, u % cols_c.batches);
        });
    };
    if (dir == 0) {
        if (d == 3) second_dim();
        first_dim();
    } else {
        first_dim();
        if (d == 3) second_dim();
    }
}

void interpolated_repulsion::state::make_kernels() {
    const int32_t L = g.L, M = g.M;
    const double delta = g.h / g.p;  // node spacing
    const size_t spec = spectrum();
    const double scale = 1.0 / (d == 2 ? double(L) * L : double(L) * L * L);
    // Offset in node spacings of transform index m; the middle index stands
    // for offsets no two nodes have and carries zero.
    auto offset = [&](int32_t m, bool& middle) {
        middle = middle || m == M;
        return m < M ? double(m) : double(m - L);
    };
    for (int32_t kernel = 0; kernel <= d; ++kernel) {
        run_on_threads(threads, [&](int32_t t, int32_t T) {
            const share sh(int64_t(rows()), t, T);
            for (int64_t r = sh.first; r < sh.last; ++r) {
                bool mid_row = false;
                double x[3] = {0.0, 0.0, 0.0};
                if (d == 2) {
                    x[0] = offset(int32_t(r), mid_row) * delta;
                } else {
                    x[0] = offset(int32_t(r / L), mid_row) * delta;
                    x[1] = offset(int32_t(r % L), mid_row) * delta;
                }
                float* row = real.p + r * L;
                for (int32_t m = 0; m < L; ++m) {
                    bool mid = mid_row;
                    x[d - 1] = offset(m, mid) * delta;
                    const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
                    const double k = 1.0 / (1.0 + r2);
                    double kz = k, kh = k * k;
                    if (g.split) {
                        const near_kernels nk = split_near(r2, g.u0, 1.0 / (1.0 + g.u0));
                        kz -= nk.k;
                        kh -= nk.h;
                    }
                    const double v = kernel == 0 ? kz : kh * x[kernel - 1];
                    row[m] = mid ? 0.0f : float(v);
                }
                fftwf_execute_dft_r2c(row_r2c, row, work.p + r * g.C);
            }
        });
        columns(work.p, 0, true);
        float* out = kernel_hat.p + size_t(kernel) * spec;
        run_on_threads(threads, [&](int32_t t, int32_t T) {
            const share sh(int64_t(spec), t, T);
            const int part = kernel == 0 ? 0 : 1;
            for (int64_t i = sh.first; i < sh.last; ++i) out[i] = float(double(work.p[i][part]) * scale);
        });
    }
    // k at the node offsets o >= 0 (per dimension) within one box, for each
    // point's own term, times 2 for every nonzero offset: k is even in every
    // coordinate, so the offsets -o and o count alike.
    const int32_t span = g.p;
    self_k.assign(size_t(d == 2 ? span * span : span * span * span), 0.0);
    for (size_t idx = 0; idx < self_k.size(); ++idx) {
        double r2 = 0.0, mult = 1.0;
        size_t rest = idx;
        for (int c = d - 1; c >= 0; --c) {
            const int32_t o = int32_t(rest % span);
            const double x = double(o) * delta;
            r2 += x * x;
            if (o != 0) mult *= 2.0;
            rest /= span;
        }
        double k = 1.0 / (1.0 + r2);
        if (g.split) k -= split_near(r2, g.u0, 1.0 / (1.0 + g.u0)).k;
        self_k[idx] = mult * k;
    }
    kernels_ready = true;
}

template <int D, int P>
void interpolated_repulsion::state::spread_charges(const double* Y) {
    static const lagrange<P> lg;
    const int32_t M = g.M;
    // With the kernel split, the points in cell order: neighbours on the grid
    // follow each other in memory.
    const int32_t* ord = g.split ? cl.order.data() : nullptr;
    const double inv_h = 1.0 / g.h;
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        double* q = spread.data() + size_t(t) * cells();
        std::fill(q, q + cells(), 0.0);
        const share sh(n, t, T);
        double w[D][P];
        for (int64_t at = sh.first; at < sh.last; ++at) {
            const int64_t i = ord != nullptr ? ord[at] : at;
            const double* y = Y + i * D;
            int32_t a[D];
            for (int c = 0; c < D; ++c) a[c] = locate<P>(lg, y[c], g.origin[c], inv_h, g.boxes, w[c]);
            if constexpr (D == 2) {
                for (int k0 = 0; k0 < P; ++k0) {
                    double* qr = q + size_t(a[0] + k0) * M + a[1];
                    for (int k1 = 0; k1 < P; ++k1) qr[k1] += w[0][k0] * w[1][k1];
                }
            } else {
                for (int k0 = 0; k0 < P; ++k0)
                    for (int k1 = 0; k1 < P; ++k1) {
                        const double w01 = w[0][k0] * w[1][k1];
                        double* qr = q + (size_t(a[0] + k0) * M + size_t(a[1] + k1)) * M + a[2];
                        for (int k2 = 0; k2 < P; ++k2) qr[k2] += w01 * w[2][k2];
                    }
            }
        }
    });
}

// Sums the threads' charges row by row into the zero-padded real grid and
// transforms each row; the rows that hold no charge are zero in the spectrum.
void interpolated_repulsion::state::transform_charges() {
    const int32_t L = g.L, M = g.M, C = g.C;
    const int64_t charged = d == 2 ? M : int64_t(M) * M;
    const int64_t all = int64_t(rows());
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(charged, t, T);
        for (int64_t u = sh.first; u < sh.last; ++u) {
            const int64_t r = d == 2 ? u : (u / M) * L + u % M;
            float* row = real.p + r * L;
            double* src = spread.data() + u * M;
            for (int32_t k = 1; k < threads; ++k) {
                const double* sk = src + size_t(k) * cells();
                for (int32_t a = 0; a < M; ++a) src[a] += sk[a];
            }
            for (int32_t a = 0; a < M; ++a) row[a] = float(src[a]);
            std::fill(row + M, row + L, 0.0f);
            fftwf_execute_dft_r2c(row_r2c, row, charge_hat.p + r * C);
        }
        const share zs(all, t, T);
        for (int64_t r = zs.first; r < zs.last; ++r) {
            const bool is_charged = d == 2 ? r < M : (r / L < M && r % L < M);
            if (!is_charged) std::memset(charge_hat.p + r * C, 0, sizeof(fftwf_complex) * C);
        }
    });
    columns(charge_hat.p, 0, false);
}

// The field of one kernel on the first M nodes of every dimension, into phi.
void interpolated_repulsion::state::convolve(int32_t kernel) {
    const int32_t L = g.L, M = g.M, C = g.C;
    const size_t spec = spectrum();
    const float* kh = kernel_hat.p + size_t(kernel) * spec;
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(int64_t(spec), t, T);
        const fftwf_complex* q = charge_hat.p;
        fftwf_complex* w = work.p;
        if (kernel == 0) {
            for (int64_t i = sh.first; i < sh.last; ++i) {
                w[i][0] = q[i][0] * kh[i];
                w[i][1] = q[i][1] * kh[i];
            }
        } else {  // the kernel's transform is i kh
            for (int64_t i = sh.first; i < sh.last; ++i) {
                w[i][0] = -q[i][1] * kh[i];
                w[i][1] = q[i][0] * kh[i];
            }
        }
    });
    columns(work.p, 1, false);
    const int64_t needed = d == 2 ? M : int64_t(M) * M;
    const int32_t stride = d + 1;
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(needed, t, T);
        for (int64_t u = sh.first; u < sh.last; ++u) {
            const int64_t r = d == 2 ? u : (u / M) * L + u % M;
            float* row = real.p + r * L;
            fftwf_execute_dft_c2r(row_c2r, work.p + r * C, row);
            double* dst = phi.data() + size_t(u) * M * stride + kernel;
            for (int32_t a = 0; a < M; ++a) dst[size_t(a) * stride] = row[a];
        }
    });
}

template <int D, int P>
double interpolated_repulsion::state::gather(const double* Y, double* F) {
    static const lagrange<P> lg;
    const int32_t M = g.M;
    // With the kernel split, the points in cell order: neighbours on the grid
    // follow each other in memory.
    const int32_t* ord = g.split ? cl.order.data() : nullptr;
    const double inv_h = 1.0 / g.h;
    constexpr int S = D + 1;
    std::vector<double> partial(size_t(threads), 0.0);
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(n, t, T);
        double w[D][P];
        double z = 0.0;
        for (int64_t at = sh.first; at < sh.last; ++at) {
            const int64_t i = ord != nullptr ? ord[at] : at;
            const double* y = Y + i * D;
            int32_t a[D];
            for (int c = 0; c < D; ++c) a[c] = locate<P>(lg, y[c], g.origin[c], inv_h, g.boxes, w[c]);
            double v[S] = {};
            if constexpr (D == 2) {
                for (int k0 = 0; k0 < P; ++k0) {
                    const double* pr = phi.data() + (size_t(a[0] + k0) * M + a[1]) * S;
                    for (int k1 = 0; k1 < P; ++k1) {
                        const double wk = w[0][k0] * w[1][k1];
                        for (int s = 0; s < S; ++s) v[s] += wk * pr[k1 * S + s];
                    }
                }
            } else {
                for (int k0 = 0; k0 < P; ++k0)
                    for (int k1 = 0; k1 < P; ++k1) {
                        const double w01 = w[0][k0] * w[1][k1];
                        const double* pr =
                            phi.data() + ((size_t(a[0] + k0) * M + size_t(a[1] + k1)) * M + a[2]) * S;
                        for (int k2 = 0; k2 < P; ++k2) {
                            const double wk = w01 * w[2][k2];
                            for (int s = 0; s < S; ++s) v[s] += wk * pr[k2 * S + s];
                        }
                    }
            }
            // The point's own term in the Z field, sum over the node pairs
            // a, b of its box of w_a w_b k(x_a - x_b), which interpolates
            // k(0) = 1: by offset o = a - b, k(o) times the product over the
            // dimensions of the weights' autocorrelation at o. The
            // autocorrelation and k are even, so only offsets o >= 0 are
            // summed, the others counted in self_k. (In the odd fields the
            // pairs a, b and b, a cancel exactly.)
            double ac[D][P];
            for (int c = 0; c < D; ++c)
                for (int o = 0; o < P; ++o) {
                    double sum = 0.0;
                    for (int k = o; k < P; ++k) sum += w[c][k] * w[c][k - o];
                    ac[c][o] = sum;
                }
            double own = 0.0;
            const double* kn = self_k.data();
            if constexpr (D == 2) {
                for (int o0 = 0; o0 < P; ++o0) {
                    double row = 0.0;
                    for (int o1 = 0; o1 < P; ++o1) row += ac[1][o1] * kn[o1];
                    own += ac[0][o0] * row;
                    kn += P;
                }
            } else {
                for (int o0 = 0; o0 < P; ++o0)
                    for (int o1 = 0; o1 < P; ++o1) {
                        double row = 0.0;
                        for (int o2 = 0; o2 < P; ++o2) row += ac[2][o2] * kn[o2];
                        own += ac[0][o0] * ac[1][o1] * row;
                        kn += P;
                    }
            }
            for (int c = 0; c < D; ++c) F[i * D + c] = v[1 + c];
            z += v[0] - own;
        }
        partial[size_t(t)] = z;
    });
    double total = 0.0;
    for (double z : partial) total += z;
    return total;
}

// Sorts the points into cells `width` wide over the box [lo, hi] that holds
// them; false (and no list) when more than max_cells cells would be needed.
bool interpolated_repulsion::state::build_cells(const double* Y, const double* lo, const double* hi,
                                                double width, int64_t max_cells) {
    const double inv_w = 1.0 / width;
    int64_t total = 1;
    cl.d = d;
    cl.cells[0] = cl.cells[1] = cl.cells[2] = 1;
    for (int a = 0; a < d; ++a) {
        const double span = std::floor((hi[a] - lo[a]) * inv_w) + 1.0;
        if (!(span <= double(max_cells))) return false;
        cl.cells[a] = int32_t(span);
        total *= cl.cells[a];
        if (total > max_cells) return false;
    }
    cl.start.assign(size_t(total) + 1, 0);
    cl.point_cell.resize(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        int64_t idx = 0;
        for (int a = 0; a < d; ++a) {
            const int64_t ca = std::min<int64_t>(
                cl.cells[a] - 1, std::max<int64_t>(0, int64_t((Y[i * d + a] - lo[a]) * inv_w)));
            idx = idx * cl.cells[a] + ca;
        }
        cl.point_cell[size_t(i)] = int32_t(idx);
        ++cl.start[size_t(idx) + 1];
    }
    for (int64_t b = 0; b < total; ++b) cl.start[size_t(b) + 1] += cl.start[size_t(b)];
    cl.cell.resize(size_t(n));
    cl.order.resize(size_t(n));
    for (int a = 0; a < 3; ++a) cl.x[a].resize(a < d ? size_t(n) : 0);
    std::vector<int32_t> next(cl.start.begin(), cl.start.end() - 1);
    for (int64_t i = 0; i < n; ++i) {
        const int32_t b = cl.point_cell[size_t(i)];
        const int32_t sp = next[size_t(b)]++;
        cl.cell[size_t(sp)] = b;
        cl.order[size_t(sp)] = int32_t(i);
        for (int a = 0; a < d; ++a) cl.x[a][size_t(sp)] = Y[i * d + a];
    }
    return true;
}

// The pairs the near sums will look at (points in the runs of every point).
int64_t interpolated_repulsion::state::near_candidates() const {
    const int32_t* start = cl.start.data();
    const int32_t n0 = cl.cells[0], n1 = cl.cells[1], n2 = cl.cells[2];
    int64_t total = 0;
    for (int32_t c0 = 0; c0 < n0; ++c0)
        for (int32_t c1 = 0; c1 < (d == 2 ? 1 : n1); ++c1)
            for (int32_t c2 = 0; c2 < (d == 2 ? n1 : n2); ++c2) {
                const int64_t self = d == 2 ? int64_t(c0) * n1 + c2 : (int64_t(c0) * n1 + c1) * n2 + c2;
                const int64_t here = start[self + 1] - start[self];
                if (here == 0) continue;
                const int32_t last_n = d == 2 ? n1 : n2;
                const int32_t lo_l = std::max(0, c2 - 2), hi_l = std::min(last_n - 1, c2 + 2);
                int64_t around = 0;
                for (int32_t o0 = std::max(0, c0 - 2); o0 <= std::min(n0 - 1, c0 + 2); ++o0) {
                    if (d == 2) {
                        const int64_t row = int64_t(o0) * n1;
                        around += start[row + hi_l + 1] - start[row + lo_l];
                    } else {
                        for (int32_t o1 = std::max(0, c1 - 2); o1 <= std::min(n1 - 1, c1 + 2); ++o1) {
                            const int64_t row = (int64_t(o0) * n1 + o1) * n2;
                            around += start[row + hi_l + 1] - start[row + lo_l];
                        }
                    }
                }
                total += here * around;
            }
    return total;
}

// Adds the near parts over all pairs closer than R to F; returns their Z sum.
double interpolated_repulsion::state::add_near(double* F) {
    const near_job job{&cl, g.u0, 1.0 / (1.0 + g.u0), F};
    const near_fn fn = kernel_table(d == 2 ? kNear2 : kNear3);
    std::vector<double> partial(size_t(threads), 0.0);
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(n, t, T);
        partial[size_t(t)] = fn(job, sh.first, sh.last);
    });
    double total = 0.0;
    for (double z : partial) total += z;
    return total;
}

namespace {

// Cost estimates in one unit (about 3 ns of wall time on two cores of the
// machine they were measured on): the transforms of the d + 1 fields on a
// doubled grid of L^d nodes cost about 1 unit per node and level of the
// transform, spreading and gathering n points over p^d nodes for d + 2
// fields about 1 unit per node, a pair sum 0.9 units in 2-D and 1.4 in 3-D.
double grid_cost(int64_t n, int32_t d, int32_t L, int32_t p) {
    const double nodes = d == 2 ? double(L) * L : double(L) * L * L;
    const double per_point = d == 2 ? double(p) * p : double(p) * p * p;
    return nodes * std::log2(nodes) + double(n) * per_point * (d + 2);
}
double direct_cost(int64_t n, int32_t d) { return (d == 2 ? 0.9 : 1.4) * double(n) * double(n - 1); }
// A pair the near sums look at (vector code; about a fifth of a direct pair,
// most of whose cost is the scalar division).
double near_pair_cost(int32_t d) { return d == 2 ? 0.35 : 0.5; }

// Cells of the near pairs at most (their offsets' memory: 4 bytes each).
constexpr int64_t kMaxCells = int64_t{1} << 22;

// F and Z summed over all pairs; each thread takes a fixed share of the rows
// and the shares' Z are added in order.
template <int D>
double direct_repulsion(const double* Y, double* F, int32_t n, int32_t threads) {
    std::vector<double> partial(size_t(threads), 0.0);
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(n, t, T);
        double z = 0.0;
        for (int64_t i = sh.first; i < sh.last; ++i) {
            const double* yi = Y + i * D;
            double f[D] = {}, zi = 0.0;
            auto pairs = [&](int64_t first, int64_t last) {
                for (int64_t j = first; j < last; ++j) {
                    double diff[D], r2 = 0.0;
                    for (int c = 0; c < D; ++c) {
                        diff[c] = yi[c] - Y[j * D + c];
                        r2 += diff[c] * diff[c];
                    }
                    const double k = 1.0 / (1.0 + r2);
                    zi += k;
                    for (int c = 0; c < D; ++c) f[c] += k * k * diff[c];
                }
            };
            pairs(0, i);
            pairs(i + 1, n);
            for (int c = 0; c < D; ++c) F[i * D + c] = f[c];
            z += zi;
        }
        partial[size_t(t)] = z;
    });
    double total = 0.0;
    for (double z : partial) total += z;
    return total;
}

// Box count and width (as a ladder step from the nominal width w) covering
// `need` with the rule.
void choose_boxes(const repulsion_grid& rule, double w, double need, int32_t& boxes,
                  int32_t& ladder) {
    const int32_t p = rule.nodes_per_box;
    const int32_t max_boxes = smooth_down(std::max(1, rule.max_nodes / p));
    const int32_t min_boxes = std::min(smooth_up(rule.min_boxes), max_boxes);
    auto covers = [&](int32_t b, int32_t k) {
        return w * std::exp2(double(k) / kLadderSteps) * b >= need;
    };
    if (need <= min_boxes * w) {
        boxes = min_boxes;
        if (!(need > 0.0)) {
            ladder = -kLadderMax;
        } else {
            const double k = std::ceil(kLadderSteps * std::log2(need / (boxes * w)));
            ladder = int32_t(std::max<double>(k, -kLadderMax));
        }
    } else {
        const double b = std::ceil(need / w);
        if (b <= max_boxes) {
            boxes = smooth_up(int32_t(b));
            if (boxes > max_boxes) boxes = max_boxes;
            ladder = 0;
        } else {
            boxes = max_boxes;
            ladder = int32_t(std::ceil(kLadderSteps * std::log2(need / (boxes * w))));
        }
    }
    while (ladder < 1 << 20 && !covers(boxes, ladder)) ++ladder;
}

}  // namespace

double interpolated_repulsion::compute(const double* Y, double* F) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (s_ == nullptr) return nan;
    state& s = *s_;
    const int32_t n = s.n, d = s.d;
    if (n <= 1) {
        std::fill(F, F + size_t(n) * d, 0.0);
        return 0.0;
    }
    auto fail = [&] {
        std::fill(F, F + size_t(n) * d, nan);
        return nan;
    };

    // Extent of the embedding (min and max are exact in any order).
    std::vector<double> lo(size_t(s.threads) * 3, 0.0), hi(size_t(s.threads) * 3, 0.0);
    std::vector<char> finite(size_t(s.threads), 1);
    run_on_threads(s.threads, [&](int32_t t, int32_t T) {
        const share sh(n, t, T);
        double l[3] = {Y[0], Y[1], d == 3 ? Y[2] : 0.0};
        double u[3] = {l[0], l[1], l[2]};
        bool ok = true;
        for (int64_t i = sh.first; i < sh.last; ++i)
            for (int c = 0; c < d; ++c) {
                const double v = Y[i * d + c];
                ok = ok && std::isfinite(v);
                l[c] = std::min(l[c], v);
                u[c] = std::max(u[c], v);
            }
        for (int c = 0; c < 3; ++c) {
            lo[size_t(t) * 3 + c] = l[c];
            hi[size_t(t) * 3 + c] = u[c];
        }
        finite[size_t(t)] = ok;
    });
    double l[3], u[3];
    for (int c = 0; c < 3; ++c) {
        l[c] = lo[c];
        u[c] = hi[c];
    }
    for (int32_t t = 0; t < s.threads; ++t) {
        if (!finite[size_t(t)]) return fail();
        for (int c = 0; c < 3; ++c) {
            l[c] = std::min(l[c], lo[size_t(t) * 3 + c]);
            u[c] = std::max(u[c], hi[size_t(t) * 3 + c]);
        }
    }
    double extent = 0.0;
    for (int c = 0; c < d; ++c) extent = std::max(extent, u[c] - l[c]);
    if (!std::isfinite(extent)) return fail();

    // The grid for boxes of nominal width w; the far grid of the split
    // kernels when split.
    auto geometry = [&](double w, bool split) {
        grid_geometry gg;
        gg.p = s.rule.nodes_per_box;
        choose_boxes(s.rule, w, extent * (1.0 + 1e-6), gg.boxes, gg.ladder);
        gg.h = w * std::exp2(double(gg.ladder) / kLadderSteps);
        gg.M = gg.boxes * gg.p;
        gg.L = 2 * gg.M;
        gg.C = gg.L / 2 + 1;
        for (int c = 0; c < d; ++c) gg.origin[c] = 0.5 * (l[c] + u[c]) - 0.5 * gg.boxes * gg.h;
        gg.split = split;
        gg.u0 = split ? s.rule.near_radius * s.rule.near_radius : 0.0;
        return gg;
    };
    using form = repulsion_grid::form;
    grid_geometry next = geometry(s.rule.box_width, false);
    double cost = grid_cost(n, d, next.L, next.p);
    if (s.rule.kernel_form != form::whole) {
        const grid_geometry far = geometry(s.rule.far_box_width, true);
        const double far_cost = grid_cost(n, d, far.L, far.p);
        const bool forced = s.rule.kernel_form == form::split;
        const double direct = s.rule.direct_when_cheaper ? direct_cost(n, d) : cost;
        if ((forced || far_cost < std::min(cost, direct)) &&
            s.build_cells(Y, l, u, 0.5 * s.rule.near_radius, kMaxCells)) {
            const double split_cost = far_cost + near_pair_cost(d) * double(s.near_candidates());
            if (forced || split_cost < cost) {
                next = far;
                cost = split_cost;
            }
        }
    }
    if (s.rule.direct_when_cheaper && direct_cost(n, d) < cost) {
        s.last_nodes = 0;
        s.last_split = false;
        return d == 2 ? direct_repulsion<2>(Y, F, n, s.threads) : direct_repulsion<3>(Y, F, n, s.threads);
    }

    try {
        if (!s.prepare(next)) {
            s.destroy_plans();
            s.kernels_ready = false;
            return fail();
        }
    } catch (const std::bad_alloc&) {
        s.destroy_plans();
        s.kernels_ready = false;
        return fail();
    }
    s.last_nodes = next.M;
    s.last_split = next.split;
    if (!s.kernels_ready) s.make_kernels();

    auto run = [&]<int D, int P>() {
        s.spread_charges<D, P>(Y);
        s.transform_charges();
        for (int32_t k = 0; k <= D; ++k) s.convolve(k);
        const double z = s.gather<D, P>(Y, F);
        return s.g.split ? z + s.add_near(F) : z;
    };
    const int32_t p = next.p;
    if (d == 2) {
        switch (p) {
        case 2: return run.template operator()<2, 2>();
        case 3: return run.template operator()<2, 3>();
        case 4: return run.template operator()<2, 4>();
        case 5: return run.template operator()<2, 5>();
        case 6: return run.template operator()<2, 6>();
        case 7: return run.template operator()<2, 7>();
        default: return run.template operator()<2, 8>();
        }
    }
    switch (p) {
    case 2: return run.template operator()<3, 2>();
    case 3: return run.template operator()<3, 3>();
    case 4: return run.template operator()<3, 4>();
    case 5: return run.template operator()<3, 5>();
    case 6: return run.template operator()<3, 6>();
    case 7: return run.template operator()<3, 7>();
    default: return run.template operator()<3, 8>();
    }
}
