// The near pairs of the split kernels: the points sorted into cells R/2
// wide along the leading dimensions and R/8 along the last, the pairs closer
// than R found in runs of sorted positions, and the near kernels summed over
// them in vector lanes, each pair once, one version per kernel level (the
// method is described in repulsion.cpp).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "gradient/repulsion_parts.h"
#include "platform/kernel_level.h"
#include "vec/kernel_table.h"
#include "support/parallel.h"

namespace {

using namespace repulsion_parts;

// The work of the near sums for the vector kernels.
struct near_job {
    const cell_list* cl;
    double u0, c;
    double* F;       // n x d, added to
    // The forces the pairs' other ends put on the points: sorted position s
    // of leading cell c0 (along the first dimension) at s + kPlaneGap c0, so
    // that no vector holds positions of two leading cells.
    float* react[3];
};

// Floats between the reactions of consecutive leading cells: a vector of
// any level ends before the next cell's first vector starts.
constexpr int64_t kPlaneGap = 16;

// Sums of the near kernels over the pairs of the cluster of C points at
// sorted positions [s0, s0 + C) with the points closer than R that follow
// them: later positions of their own row of cells and the rows after it
// (2-D: the next two rows; 3-D: the next two of the same leading cell,
// then all five of each of the next two leading cells). Every pair closer
// than R is so summed once: the cluster's sums are added to F, the opposite
// forces on the other ends to their reactions, and the cluster's Z terms
// (each pair once) to zv.
//
// In single precision, from coordinates taken relative to the box's corner:
// twice the pairs per vector, and the division (what bounds these sums) at
// twice the rate. A pair's offset errs by about 6e-8 of the embedding's
// extent and each point's lanes are added in double at the end; on the
// accuracy tests' layouts the force field moved by at most 1e-7 of itself
// and Z by 2.4e-6, against the grid's budget of 1e-3.
//
// Up to C points of one row of cells that lie close along the last
// dimension (a cluster) are summed together: they share the rows' runs,
// their reads and the runs' setup, and their chains of additions overlap.
// Each run is read in vectors aligned to W positions, so a pair (i, j)
// always lands in lane j mod W; pairs of the shared runs that lie beyond R
// (or before a point in its own row) add exact zeros, to the pair's sums and
// to the reactions (within the run's leading cell, whose reactions only
// this thread writes meanwhile).
template <class V, class I, int D, int C>
EMB_KERNEL void cluster_sums(const near_job& job, int64_t s0, const int32_t* cc, double* zv) {
    constexpr int W = sizeof(V) / sizeof(float);
    static_assert(sizeof(I) == sizeof(V));
    const cell_list& cl = *job.cl;
    const float u0 = float(job.u0), c = float(job.c);
    const float* xs[3] = {cl.xf[0].data(), cl.xf[1].data(), cl.xf[2].data()};
    const int32_t* start = cl.start.data();
    const int32_t last_cells = cl.cells[D - 1];
    I lane;
    for (int l = 0; l < W; ++l) lane[l] = l;
    float yi[C][D];
    double lo_y[D], hi_y[D];  // the cluster's box
    for (int a = 0; a < D; ++a) {
        lo_y[a] = hi_y[a] = double(xs[a][s0]);
        for (int m = 0; m < C; ++m) {
            yi[m][a] = xs[a][s0 + m];
            lo_y[a] = std::min(lo_y[a], double(yi[m][a]));
            hi_y[a] = std::max(hi_y[a], double(yi[m][a]));
        }
    }
    V acc[C][D + 1];
    for (int m = 0; m < C; ++m)
        for (int q = 0; q <= D; ++q) acc[m][q] = V{} * 0.0f;
    // The pairs of positions [j, j + W) with every point of the cluster;
    // `masked`: only the lanes of positions in [a, b) count; `own`: the
    // cluster's own row, where point m pairs only with positions after it.
    auto pairs = [&](int64_t j, bool masked, bool own, int64_t a, int64_t b, float* const* rs) __attribute__((always_inline)) {
        V x[D];
        for (int q = 0; q < D; ++q) x[q] = load_lanes<V>(xs[q] + j);
        I valid{};
        if (masked) {
            const I rel = lane + int32_t(j - a);
            valid = rel >= 0 && rel < int32_t(b - a);
        }
        const I after = lane + int32_t(j - s0);  // position less s0
        V r[D];
        for (int q = 0; q < D; ++q) r[q] = V{} * 0.0f;
#pragma GCC unroll 4
        for (int m = 0; m < C; ++m) {
            V diff[D];
            V u = V{} * 0.0f;
            for (int q = 0; q < D; ++q) {
                diff[q] = yi[m][q] - x[q];
                u += diff[q] * diff[q];
            }
            V sv = (u0 - u) * c;
            sv = sv > 0.0f ? sv : V{} * 0.0f;
            if (masked) sv = valid != 0 ? sv : V{} * 0.0f;
            if (own) sv = after > m ? sv : V{} * 0.0f;
            const V k = 1.0f / (1.0f + u);
            const V s4 = (sv * sv) * (sv * sv);
            acc[m][0] += s4 * k;
            const V h = s4 * (5.0f - 4.0f * sv) * (k * k);
            for (int q = 0; q < D; ++q) {
                acc[m][1 + q] += h * diff[q];
                r[q] += h * diff[q];
            }
        }
        for (int q = 0; q < D; ++q) store_lanes(rs[q] + j, load_lanes<V>(rs[q] + j) - r[q]);
    };
    // Positions [a, b) of leading cell c0 in aligned vectors; those before
    // s0 + C (the cluster's own) with the own row's rule.
    auto run = [&](int64_t a, int64_t b, bool own, int32_t c0) __attribute__((always_inline)) {
        float* rs[D];
        for (int q = 0; q < D; ++q) rs[q] = job.react[q] + kPlaneGap * c0;
        int64_t j = a - a % W;
        for (; j < b; j += W) pairs(j, j < a || j + W > b, own && j < s0 + C, a, b, rs);
    };
    // A row of cells (fixed leading cells) holds pairs closer than R only
    // where its last-dimension cells reach within sqrt(R^2 - dy^2) of a
    // point, dy the cluster's distance to the row across the leading
    // dimensions; distances and reaches carry a margin for the coordinates'
    // rounding (a pair just beyond R adds zero anyway). The own row is read
    // from the cluster on.
    auto row_run = [&](int32_t c0, int64_t row, double dy2, bool own) __attribute__((always_inline)) {
        if (dy2 >= job.u0) return;
        const double reach = std::sqrt(job.u0 - dy2) + cl.margin;
        const int32_t lo =
            std::max(0, int32_t(std::max(0.0, (lo_y[D - 1] - reach) * cl.inv_w_last)));
        const int32_t hi =
            std::min(last_cells - 1, int32_t(std::max(0.0, (hi_y[D - 1] + reach) * cl.inv_w_last)));
        const int64_t a = own ? s0 : start[row + lo], b = start[row + hi + 1];
        if (a < b && lo <= hi) run(a, b, own, c0);
    };
    // The squared distance from the cluster's box to leading cell o of
    // dimension a (0 inside it).
    auto gap2 = [&](int a, int32_t o) {
        const double g =
            std::max({0.0, double(o) * cl.w_lead - hi_y[a], lo_y[a] - double(o + 1) * cl.w_lead}) -
            cl.margin;
        return g > 0.0 ? g * g : 0.0;
    };
    if constexpr (D == 2) {
        row_run(cc[0], int64_t(cc[0]) * last_cells, 0.0, true);
        for (int32_t o0 = cc[0] + 1; o0 <= std::min(cl.cells[0] - 1, cc[0] + 2); ++o0)
            row_run(o0, int64_t(o0) * last_cells, gap2(0, o0), false);
    } else {
        const int64_t lead = int64_t(cc[0]) * cl.cells[1];
        row_run(cc[0], (lead + cc[1]) * last_cells, 0.0, true);
        for (int32_t o1 = cc[1] + 1; o1 <= std::min(cl.cells[1] - 1, cc[1] + 2); ++o1)
            row_run(cc[0], (lead + o1) * last_cells, gap2(1, o1), false);
        const int32_t lo1 = std::max(0, cc[1] - 2), hi1 = std::min(cl.cells[1] - 1, cc[1] + 2);
        for (int32_t o0 = cc[0] + 1; o0 <= std::min(cl.cells[0] - 1, cc[0] + 2); ++o0) {
            const double g0 = gap2(0, o0);
            for (int32_t o1 = lo1; o1 <= hi1; ++o1)
                row_run(o0, (int64_t(o0) * cl.cells[1] + o1) * last_cells, g0 + gap2(1, o1), false);
        }
    }
    for (int m = 0; m < C; ++m) {
        double v[D + 1];
        for (int q = 0; q <= D; ++q) {
            double sum = 0.0;
            for (int l = 0; l < W; ++l) sum += double(acc[m][q][l]);
            v[q] = sum;
        }
        const int64_t i = cl.order[size_t(s0 + m)];
        for (int q = 0; q < D; ++q) job.F[i * D + q] += v[1 + q];
        zv[m] = v[0];
    }
}

// Points whose last-dimension cells lie within this many of the cluster's
// first point's join its cluster (with a common row of leading cells).
constexpr int32_t kClusterCells = 1;

// The near sums of the clusters of sorted positions [first, last), whole
// rows of cells, taken in order; returns their Z terms' sum (each pair once).
template <class V, class I, int D, int C>
EMB_KERNEL double near_sums(const near_job& job, int64_t first, int64_t last) {
    const cell_list& cl = *job.cl;
    const int32_t last_cells = cl.cells[D - 1];
    double z = 0.0;
    int32_t row_of = -1, cc[3] = {0, 0, 0};
    for (int64_t s = first; s < last;) {
        const int32_t cell = cl.cell[size_t(s)];
        const int32_t row = cell / last_cells, fine = cell - row * last_cells;
        if (row != row_of) {
            row_of = row;
            int32_t rest = row;
            for (int a = D - 2; a >= 0; --a) {
                cc[a] = rest % cl.cells[a];
                rest /= cl.cells[a];
            }
        }
        int32_t m = 1;
        while (m < C && s + m < last) {
            const int32_t other = cl.cell[size_t(s + m)];
            if (other / last_cells != row || other - row * last_cells > fine + kClusterCells) break;
            ++m;
        }
        double zv[C];
        switch (m) {
            case 1:
                cluster_sums<V, I, D, 1>(job, s, cc, zv);
                break;
            case 2:
                if constexpr (C >= 2) cluster_sums<V, I, D, 2>(job, s, cc, zv);
                break;
            case 3:
                if constexpr (C >= 3) cluster_sums<V, I, D, 3>(job, s, cc, zv);
                break;
            default:
                if constexpr (C >= 4) cluster_sums<V, I, D, 4>(job, s, cc, zv);
                break;
        }
        for (int32_t k = 0; k < m; ++k) z += zv[k];
        s += m;
    }
    return z;
}

// Points per cluster at most. With the reactions to add, two keep the
// cluster's sums in the AVX2 level's sixteen registers: on the 20000-image
// embedding 97 units wide the near sums took 5900 samples of processor time
// with two, 6900 with one, 7450 with three and 7500 with four (8800 when
// each pair was summed from both ends, four to a cluster).
constexpr int kClusterPoints = 2;

// The near sums at each kernel level. AVX-512 machines run the AVX2 code
// (the sums are bound by the division; the two levels then agree).
template <int D>
struct near_family {
    template <class L>
    EMB_KERNEL static double run(const near_job& job, int64_t first, int64_t last) {
        using V = typename L::f32;
        typedef int32_t I __attribute__((vector_size(sizeof(V))));
        return near_sums<V, I, D, kClusterPoints>(job, first, last);
    }
    static constexpr kernel_level widest = kernel_level::avx2;
};

}  // namespace

using namespace repulsion_parts;

// Sorts the points into cells `width` wide along the leading dimensions and
// width / kLastSplit along the last, over the box [lo, hi] that holds them;
// false (and no list) when more than max_cells cells would be needed.
bool interpolated_repulsion::state::build_cells(const double* Y, const double* lo, const double* hi,
                                                double width, int64_t max_cells) {
    double w[3] = {width, width, width}, inv_w[3] = {1.0, 1.0, 1.0};
    int64_t total = 1;
    double extent = 0.0;
    cl.d = d;
    cl.cells[0] = cl.cells[1] = cl.cells[2] = 1;
    for (int a = 0; a < d; ++a) {
        w[a] = a == d - 1 ? width / kLastSplit : width;
        inv_w[a] = 1.0 / w[a];
        extent = std::max(extent, hi[a] - lo[a]);
        const double span = std::floor((hi[a] - lo[a]) * inv_w[a]) + 1.0;
        if (!(span <= double(max_cells))) return false;
        cl.cells[a] = int32_t(span);
        total *= cl.cells[a];
        if (total > max_cells) return false;
    }
    cl.w_lead = width;
    cl.inv_w_last = inv_w[d - 1];
    // The single-precision coordinates err by about 6e-8 of the extent.
    cl.margin = 1e-6 * extent + 1e-6 * width;
    cl.start.assign(size_t(total) + 1, 0);
    cl.point_cell.resize(size_t(n));
    for (int64_t i = 0; i < n; ++i) {
        int64_t idx = 0;
        for (int a = 0; a < d; ++a) {
            const int64_t ca = std::min<int64_t>(
                cl.cells[a] - 1, std::max<int64_t>(0, int64_t((Y[i * d + a] - lo[a]) * inv_w[a])));
            idx = idx * cl.cells[a] + ca;
        }
        cl.point_cell[size_t(i)] = int32_t(idx);
        ++cl.start[size_t(idx) + 1];
    }
    for (int64_t b = 0; b < total; ++b) cl.start[size_t(b) + 1] += cl.start[size_t(b)];
    cl.cell.resize(size_t(n));
    cl.order.resize(size_t(n));
    // Padded: the near sums read a whole vector from a run's last lanes.
    for (int a = 0; a < 3; ++a) cl.xf[a].assign(a < d ? size_t(n) + kNearPad : 0, 0.0f);
    cl.y.resize(size_t(n) * size_t(d));
    std::vector<int32_t> next(cl.start.begin(), cl.start.end() - 1);
    for (int64_t i = 0; i < n; ++i) {
        const int32_t b = cl.point_cell[size_t(i)];
        const int32_t sp = next[size_t(b)]++;
        cl.cell[size_t(sp)] = b;
        cl.order[size_t(sp)] = int32_t(i);
        for (int a = 0; a < d; ++a) {
            cl.xf[a][size_t(sp)] = float(Y[i * d + a] - lo[a]);
            cl.y[size_t(sp) * size_t(d) + size_t(a)] = Y[i * d + a];
        }
    }
    return true;
}

// The pairs the near sums will look at for the squared radius u0 (at most
// (2 w_lead)^2), estimated per cell from its centre: for every row of cells
// after it (near_sums), the points of the part of the row the near sums
// read, times the cell's points (its own row: half its part); each run
// counted as half a vector more (its last, partly used vector).
int64_t interpolated_repulsion::state::near_candidates(double u0) const {
    const int32_t* start = cl.start.data();
    const int32_t last_cells = cl.cells[d - 1];
    const int32_t lead1 = d == 3 ? cl.cells[1] : 1;
    const double w = cl.w_lead, wl = 1.0 / cl.inv_w_last;
    // The reach along the last dimension, in cells, for a leading offset
    // of o cells (the centre's distance to such a row: (|o| - 1/2) w).
    auto dy2 = [&](int32_t o) {
        const double gap = std::max(0.0, (std::abs(o) - 0.5) * w);
        return gap * gap;
    };
    // Each thread counts a share of the leading cells (integer sums: the
    // same total in any order).
    std::vector<int64_t> partial(size_t(threads), 0);
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        int64_t total = 0;
        for (int32_t c0 = share_start(cl.cells[0], t, T); c0 < share_start(cl.cells[0], t + 1, T);
             ++c0)
            for (int32_t c1 = 0; c1 < lead1; ++c1)
                for (int32_t cz = 0; cz < last_cells; ++cz) {
                    const int64_t self = (int64_t(c0) * lead1 + c1) * last_cells + cz;
                    const int64_t here = start[self + 1] - start[self];
                    if (here == 0) continue;
                    const double centre = (cz + 0.5) * wl;
                    int64_t around = 0;
                    for (int32_t o0 = 0; o0 <= 2; ++o0) {
                        if (c0 + o0 >= cl.cells[0]) continue;
                        // In 3-D the rows after the own one: o1 > 0 at o0 = 0.
                        const int32_t first1 = d == 3 ? (o0 == 0 ? 0 : -2) : 0;
                        for (int32_t o1 = first1; o1 <= (d == 3 ? 2 : 0); ++o1) {
                            if (c1 + o1 < 0 || c1 + o1 >= lead1) continue;
                            const double g2 = dy2(o0) + (d == 3 ? dy2(o1) : 0.0);
                            if (g2 >= u0) continue;
                            const double reach = std::sqrt(u0 - g2);
                            const int32_t lo =
                                std::max(0, int32_t(std::max(0.0, (centre - reach) / wl)));
                            const int32_t hi =
                                std::min(last_cells - 1, int32_t((centre + reach) / wl));
                            const int64_t row = (int64_t(c0 + o0) * lead1 + (c1 + o1)) * last_cells;
                            const int64_t part = start[row + hi + 1] - start[row + lo];
                            around += (o0 == 0 && o1 == 0 ? part / 2 : part) + 4;
                        }
                    }
                    total += here * around;
                }
        partial[size_t(t)] = total;
    });
    int64_t total = 0;
    for (const int64_t v : partial) total += v;
    return total;
}

// Adds the near parts over all pairs closer than R to F; returns their Z sum.
//
// Each pair is summed once, from the end that comes first (near_sums), so
// the other end's force is added to its reaction: the reactions of a stripe
// of leading cells (two cells, R wide, along the first dimension) fall in
// that stripe and the next. The even stripes run first, each on one thread,
// then the odd ones: no two stripes that run together write the same
// reactions, and every reaction receives its terms in the same order (the
// stripe before it, then its own, each in sorted order) on any thread
// count. Z adds the stripes' sums in order.
double interpolated_repulsion::state::add_near(double* F) {
    const size_t padded = size_t(n) + size_t(kPlaneGap) * size_t(cl.cells[0]) + kNearPad;
    for (int a = 0; a < d; ++a) cl.react[a].assign(padded, 0.0f);
    near_job job{&cl, g.u0, 1.0 / (1.0 + g.u0), F, {nullptr, nullptr, nullptr}};
    for (int a = 0; a < d; ++a) job.react[a] = cl.react[a].data();
    const auto fn = d == 2 ? kernel_table(kernel_family<near_family<2>>)
                           : kernel_table(kernel_family<near_family<3>>);
    const int64_t plane = int64_t(d == 3 ? cl.cells[1] : 1) * cl.cells[d - 1];
    const int32_t stripes = (cl.cells[0] + 1) / 2;
    auto stripe_start = [&](int32_t k) {
        return int64_t(cl.start[size_t(std::min<int64_t>(2 * int64_t(k), cl.cells[0]) * plane)]);
    };
    z_partial.assign(size_t(stripes), 0.0);
    for (int32_t phase = 0; phase < 2; ++phase) {
        std::atomic<int32_t> next{0};
        run_on_threads(threads, [&](int32_t, int32_t) {
            for (int32_t k = phase + 2 * next.fetch_add(1); k < stripes;
                 k = phase + 2 * next.fetch_add(1))
                z_partial[size_t(k)] = fn(job, stripe_start(k), stripe_start(k + 1));
        });
    }
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(n, t, T);
        for (int64_t s = sh.first; s < sh.last; ++s) {
            const int64_t i = cl.order[size_t(s)];
            const size_t at = size_t(s + kPlaneGap * (cl.cell[size_t(s)] / plane));
            for (int a = 0; a < d; ++a) F[i * d + a] += double(cl.react[a][at]);
        }
    });
    double z = 0.0;
    for (const double v : z_partial) z += v;
    return 2.0 * z;  // Z counts each pair from both ends
}
