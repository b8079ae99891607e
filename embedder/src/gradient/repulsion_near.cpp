// The near pairs of the split kernels: the points sorted into cells R/2
// wide, the pairs closer than R found in runs of sorted positions, and the
// near kernels summed over them in vector lanes, one version per kernel
// level (the method is described in repulsion.cpp).
#include <algorithm>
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
    double* F;  // n x d, added to
};

// Sums of the near kernels between the points at sorted positions
// [first, last) and all points closer than R, added to F; returns the sum of
// their Z terms. Each point's sum runs over its runs in a fixed order, so it
// does not depend on the thread that computes it.
//
// In single precision, from coordinates taken relative to the box's corner:
// twice the pairs per vector, and the division (what bounds these sums) at
// twice the rate. A pair's offset errs by about 6e-8 of the embedding's
// extent and each point's lanes are added in double at the end; on the
// accuracy tests' layouts the force field moved by at most 1e-7 of itself
// and Z by 2.4e-6, against the grid's budget of 1e-3.
template <class V, int D>
EMB_KERNEL double near_sums(const near_job& job, int64_t first, int64_t last) {
    constexpr int W = sizeof(V) / sizeof(float);
    const cell_list& cl = *job.cl;
    const float u0 = float(job.u0), c = float(job.c);
    const float* xs[3] = {cl.xf[0].data(), cl.xf[1].data(), cl.xf[2].data()};
    const int32_t* start = cl.start.data();
    const double self = [&] {
        const double sv = job.u0 * job.c;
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
        float yi[D];
        for (int a = 0; a < D; ++a) yi[a] = xs[a][s];
        V acc[D + 1];
        for (int q = 0; q <= D; ++q) acc[q] = V{} * 0.0f;
        float tail[D + 1] = {};
        auto run = [&](int64_t a, int64_t b) {
            int64_t j = a;
            for (; j + W <= b; j += W) {
                V diff[D];
                V u = V{} * 0.0f;
                for (int q = 0; q < D; ++q) {
                    diff[q] = yi[q] - load_lanes<V>(xs[q] + j);
                    u += diff[q] * diff[q];
                }
                V sv = (u0 - u) * c;
                sv = sv > 0.0f ? sv : V{} * 0.0f;
                const V k = 1.0f / (1.0f + u);
                const V s4 = (sv * sv) * (sv * sv);
                acc[0] += s4 * k;
                const V h = s4 * (5.0f - 4.0f * sv) * (k * k);
                for (int q = 0; q < D; ++q) acc[1 + q] += h * diff[q];
            }
            for (; j < b; ++j) {
                float diff[D], u = 0.0f;
                for (int q = 0; q < D; ++q) {
                    diff[q] = yi[q] - xs[q][j];
                    u += diff[q] * diff[q];
                }
                const float sv = std::max(0.0f, (u0 - u) * c);
                const float k = 1.0f / (1.0f + u);
                const float s4 = (sv * sv) * (sv * sv);
                tail[0] += s4 * k;
                const float h = s4 * (5.0f - 4.0f * sv) * (k * k);
                for (int q = 0; q < D; ++q) tail[1 + q] += h * diff[q];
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
            for (int l = 0; l < W; ++l) sum += double(acc[q][l]);
            v[q] = sum + double(tail[q]);
        }
        const int64_t i = cl.order[size_t(s)];
        for (int q = 0; q < D; ++q) job.F[i * D + q] += v[1 + q];
        z += v[0] - self;  // the point with itself, at u = 0
    }
    return z;
}

// The near sums at each kernel level. AVX-512 machines run the AVX2 code
// (the sums are bound by the division; the two levels then agree).
template <int D>
struct near_family {
    template <class L>
    EMB_KERNEL static double run(const near_job& job, int64_t first, int64_t last) {
        return near_sums<typename L::f32, D>(job, first, last);
    }
    static constexpr kernel_level widest = kernel_level::avx2;
};

}  // namespace

using namespace repulsion_parts;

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
    for (int a = 0; a < 3; ++a) cl.xf[a].resize(a < d ? size_t(n) : 0);
    std::vector<int32_t> next(cl.start.begin(), cl.start.end() - 1);
    for (int64_t i = 0; i < n; ++i) {
        const int32_t b = cl.point_cell[size_t(i)];
        const int32_t sp = next[size_t(b)]++;
        cl.cell[size_t(sp)] = b;
        cl.order[size_t(sp)] = int32_t(i);
        for (int a = 0; a < d; ++a) cl.xf[a][size_t(sp)] = float(Y[i * d + a] - lo[a]);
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
    const auto fn = d == 2 ? kernel_table(kernel_family<near_family<2>>)
                           : kernel_table(kernel_family<near_family<3>>);
    // Z in fixed blocks of sorted positions, added in order: the same bits on
    // any thread count (each point's own sums never depend on it).
    z_partial.resize(size_t(block_count(n, kPointBlock)));
    return parallel_block_sum(threads, n, kPointBlock, z_partial.data(),
                              [&](int64_t, int64_t first, int64_t last) { return fn(job, first, last); });
}
