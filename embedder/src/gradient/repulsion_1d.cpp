// Repulsion of the Student-t kernel along a line, by interpolation onto an
// equispaced grid (the one-dimensional case of repulsion.cpp's method):
//  1. spread: every point puts a unit charge on the p nodes of its box,
//     weighted by the Lagrange basis polynomials of those nodes at the point;
//  2. convolve: phi_a = sum_b K(x_a - x_b) q_b over the M nodes, a discrete
//     convolution done by FFT on 2 M values (the zero half keeps the
//     circular convolution from wrapping);
//  3. gather: phi(y_i) = sum_a w_a(y_i) phi_a with the same weights.
// Two kernels share the unit charges: k(x) = 1 / (1 + x^2), whose field at
// y_i is sum_j k_ij with the point's own term, which is subtracted as the
// grid represents it (sum over the box's node pairs of w_a w_b k(x_a - x_b),
// close to k(0) = 1), giving Z; and k(x)^2 x, whose field is F(i) directly
// (it vanishes at x = 0, so the point itself adds nothing).
//
// Order. The points are sorted by box (in index order within a box); every
// node's charge is summed by one thread over its box's points in that
// order, every point's field by one thread, and Z over the points in index
// order: the result does not depend on the thread count. The transforms
// run on one thread (along one dimension they cost little beside the points).
//
// Precision. The grid and its transforms are in single precision, as in two
// and three dimensions; the charges are summed and the fields interpolated
// in double. Small embeddings (a few hundred points) are summed pair by pair
// instead, which is exact and cheaper there.
#include "gradient/repulsion_1d.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "gradient/repulsion_parts.h"
#include "support/parallel.h"

namespace {

// FFTW's planner is not thread-safe; executing plans is.
std::mutex g_planner_1d;

constexpr int32_t kMaxNodesPerBox = 8;

// [first, last) of `count` items for thread t of `threads`.
struct share {
    int64_t first, last;
    share(int64_t count, int32_t t, int32_t threads)
        : first(share_start(count, t, threads)), last(share_start(count, t + 1, threads)) {}
};

using repulsion_parts::smooth_down;
using repulsion_parts::smooth_up;

template <typename T>
struct fftw_block {
    T* p = nullptr;
    size_t count = 0;
    fftw_block() = default;
    fftw_block(const fftw_block&) = delete;
    fftw_block& operator=(const fftw_block&) = delete;
    ~fftw_block() { fftwf_free(p); }
    bool resize(size_t c) {
        if (c <= count) return true;
        fftwf_free(p);
        p = static_cast<T*>(fftwf_malloc(c * sizeof(T)));
        count = p != nullptr ? c : 0;
        return p != nullptr;
    }
};

// Lagrange weights of the p nodes (k + 1/2) / p of the unit box at t.
void lagrange_weights(int32_t p, const double* inv_denom, double t, double* w) {
    double diff[kMaxNodesPerBox];
    for (int32_t m = 0; m < p; ++m) diff[m] = t - (m + 0.5) / p;
    for (int32_t k = 0; k < p; ++k) {
        double v = inv_denom[k];
        for (int32_t m = 0; m < p; ++m)
            if (m != k) v *= diff[m];
        w[k] = v;
    }
}

// F and Z over all pairs, each point's sums by one thread, Z in point order.
double direct_sums(const double* Y, double* F, double* z, int32_t n, int32_t threads) {
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(n, t, T);
        for (int64_t i = sh.first; i < sh.last; ++i) {
            double f = 0.0, zi = 0.0;
            for (int64_t j = 0; j < n; ++j) {
                if (j == i) continue;
                const double diff = Y[i] - Y[j];
                const double k = 1.0 / (1.0 + diff * diff);
                zi += k;
                f += k * k * diff;
            }
            F[i] = f;
            z[i] = zi;
        }
    });
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) total += z[i];
    return total;
}

}  // namespace

struct repulsion_1d::state {
    int32_t n = 0;
    int32_t threads = 1;
    repulsion_grid_1d rule;
    int32_t last_nodes = 0;

    std::vector<int32_t> box_start, order, box_of;
    std::vector<double> t_of, z;
    // The grid: charges and fields (L floats), spectra (L / 2 + 1 complex).
    int32_t L = 0;
    fftw_block<float> charges, field_z, field_f, kernel;
    fftw_block<fftwf_complex> spectrum, kernel_z, kernel_f, product;
    fftwf_plan forward = nullptr, backward = nullptr;
    int32_t kernel_M = 0;  // the grid the kernel spectra are for
    double kernel_delta = 0.0;

    ~state() { destroy_plans(); }
    void destroy_plans() {
        std::lock_guard<std::mutex> lock(g_planner_1d);
        if (forward != nullptr) fftwf_destroy_plan(forward);
        if (backward != nullptr) fftwf_destroy_plan(backward);
        forward = backward = nullptr;
        L = 0;
    }
    // Buffers and plans for transforms of length len.
    bool prepare(int32_t len) {
        if (len == L) return true;
        destroy_plans();
        const size_t C = size_t(len) / 2 + 1;
        if (!charges.resize(size_t(len)) || !field_z.resize(size_t(len)) ||
            !field_f.resize(size_t(len)) || !kernel.resize(size_t(len)) || !spectrum.resize(C) ||
            !kernel_z.resize(C) || !kernel_f.resize(C) || !product.resize(C))
            return false;
        std::lock_guard<std::mutex> lock(g_planner_1d);
        forward = fftwf_plan_dft_r2c_1d(len, charges.p, spectrum.p, FFTW_ESTIMATE);
        backward = fftwf_plan_dft_c2r_1d(len, product.p, field_z.p, FFTW_ESTIMATE);
        if (forward == nullptr || backward == nullptr) return false;
        L = len;
        kernel_M = 0;
        return true;
    }
    // The spectra of both kernels on M nodes of spacing delta, divided by L.
    void make_kernels(int32_t M, double delta) {
        if (M == kernel_M && delta == kernel_delta) return;
        const float scale = 1.0f / float(L);
        for (int pass = 0; pass < 2; ++pass) {
            std::fill(kernel.p, kernel.p + L, 0.0f);
            for (int32_t o = 0; o < M; ++o) {
                const double x = o * delta;
                const double k = 1.0 / (1.0 + x * x);
                const double v = pass == 0 ? k : k * k * x;
                kernel.p[o] = float(v);
                if (o > 0) kernel.p[L - o] = float(pass == 0 ? v : -v);
            }
            fftwf_complex* out = pass == 0 ? kernel_z.p : kernel_f.p;
            fftwf_execute_dft_r2c(forward, kernel.p, out);
            for (int32_t c = 0; c <= L / 2; ++c) {
                out[c][0] *= scale;
                out[c][1] *= scale;
            }
        }
        kernel_M = M;
        kernel_delta = delta;
    }
    // The inverse transform of the charges' spectrum times a kernel's.
    void convolve(const fftwf_complex* k, float* field) {
        for (int32_t c = 0; c <= L / 2; ++c) {
            const float a = spectrum.p[c][0], b = spectrum.p[c][1];
            product.p[c][0] = a * k[c][0] - b * k[c][1];
            product.p[c][1] = a * k[c][1] + b * k[c][0];
        }
        fftwf_execute_dft_c2r(backward, product.p, field);
    }
};

repulsion_1d::repulsion_1d() = default;
repulsion_1d::~repulsion_1d() { delete s_; }

bool repulsion_1d::allocate(int32_t n, int32_t threads) {
    delete s_;
    s_ = nullptr;
    if (n < 0) return false;
    try {
        s_ = new state;
        s_->n = n;
        s_->threads = std::max<int32_t>(1, std::min<int32_t>(threads, std::max<int32_t>(n, 1)));
        s_->order.resize(size_t(n));
        s_->box_of.resize(size_t(n));
        s_->t_of.resize(size_t(n));
        s_->z.resize(size_t(n));
    } catch (const std::bad_alloc&) {
        delete s_;
        s_ = nullptr;
        return false;
    }
    return true;
}

bool repulsion_1d::set_grid(const repulsion_grid_1d& grid) {
    if (s_ == nullptr) return false;
    if (grid.nodes_per_box < 2 || grid.nodes_per_box > kMaxNodesPerBox) return false;
    if (!(grid.box_width > 0.0) || !std::isfinite(grid.box_width)) return false;
    if (grid.min_boxes < 1 || grid.max_nodes < grid.nodes_per_box || grid.max_nodes > (1 << 26))
        return false;
    s_->rule = grid;
    return true;
}

int32_t repulsion_1d::grid_nodes() const { return s_ != nullptr ? s_->last_nodes : 0; }

double repulsion_1d::compute(const double* Y, double* F) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (s_ == nullptr) return nan;
    state& s = *s_;
    const int32_t n = s.n;
    if (n <= 1) {
        std::fill(F, F + n, 0.0);
        s.last_nodes = 0;
        return 0.0;
    }
    auto fail = [&] {
        std::fill(F, F + n, nan);
        return nan;
    };
    double lo = Y[0], hi = Y[0];
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isfinite(Y[i])) return fail();
        lo = std::min(lo, Y[i]);
        hi = std::max(hi, Y[i]);
    }
    const double extent = hi - lo;
    if (!std::isfinite(extent)) return fail();

    // Boxes: at least min_boxes, at most box_width wide unless the node cap
    // needs them wider; narrower when the embedding is small.
    const repulsion_grid_1d& rule = s.rule;
    const int32_t p = rule.nodes_per_box;
    const double need = std::max(extent * (1.0 + 1e-6), std::numeric_limits<double>::min());
    const int32_t max_boxes = smooth_down(std::max(1, rule.max_nodes / p));
    const int32_t min_boxes = std::min(smooth_up(rule.min_boxes), max_boxes);
    const double wanted = std::ceil(need / rule.box_width);
    int32_t boxes;
    double h;
    if (wanted <= min_boxes) {
        boxes = min_boxes;
        h = need / boxes;
    } else if (wanted <= max_boxes && smooth_up(int32_t(wanted)) <= max_boxes) {
        boxes = smooth_up(int32_t(wanted));
        h = rule.box_width;
    } else {
        boxes = max_boxes;
        h = need / boxes;
    }
    const int32_t M = boxes * p;
    const int32_t L = 2 * M;
    const double delta = h / p;

    // The pairs directly where that is cheaper (in about 3 ns units: a pair
    // 0.6, a node of the five transforms log2 L, a point's weights and
    // spreading and gathering 6 per node of its box).
    const double grid_cost = 5.0 * L * std::log2(double(L)) + 6.0 * double(n) * p;
    if (rule.direct_when_cheaper && 0.6 * double(n) * double(n - 1) < grid_cost) {
        s.last_nodes = 0;
        return direct_sums(Y, F, s.z.data(), n, s.threads);
    }

    try {
        if (!s.prepare(L)) {
            s.destroy_plans();
            return fail();
        }
        s.box_start.assign(size_t(boxes) + 1, 0);
    } catch (const std::bad_alloc&) {
        s.destroy_plans();
        return fail();
    }
    s.last_nodes = M;
    s.make_kernels(M, delta);

    // Each point's box and its place in it, the points sorted by box.
    const double origin = 0.5 * (lo + hi) - 0.5 * boxes * h;
    const double inv_h = 1.0 / h;
    for (int32_t i = 0; i < n; ++i) {
        const double u = (Y[i] - origin) * inv_h;
        const int32_t b = std::min(boxes - 1, std::max(0, int32_t(std::floor(u))));
        s.box_of[size_t(i)] = b;
        s.t_of[size_t(i)] = std::min(1.0, std::max(0.0, u - b));
        ++s.box_start[size_t(b) + 1];
    }
    for (int32_t b = 0; b < boxes; ++b) s.box_start[size_t(b) + 1] += s.box_start[size_t(b)];
    {
        std::vector<int32_t> next(s.box_start.begin(), s.box_start.end() - 1);
        for (int32_t i = 0; i < n; ++i) s.order[size_t(next[size_t(s.box_of[size_t(i)])]++)] = i;
    }

    double inv_denom[kMaxNodesPerBox];
    for (int32_t k = 0; k < p; ++k) {
        double den = 1.0;
        for (int32_t m = 0; m < p; ++m)
            if (m != k) den *= double(k - m) / p;
        inv_denom[k] = 1.0 / den;
    }

    // Charges: each box's nodes from its points, in index order.
    float* const q = s.charges.p;
    std::fill(q + M, q + L, 0.0f);
    run_on_threads(s.threads, [&](int32_t t, int32_t T) {
        const share sh(boxes, t, T);
        for (int64_t b = sh.first; b < sh.last; ++b) {
            double sum[kMaxNodesPerBox] = {};
            for (int32_t e = s.box_start[size_t(b)]; e < s.box_start[size_t(b) + 1]; ++e) {
                double w[kMaxNodesPerBox];
                lagrange_weights(p, inv_denom, s.t_of[size_t(s.order[size_t(e)])], w);
                for (int32_t k = 0; k < p; ++k) sum[k] += w[k];
            }
            for (int32_t k = 0; k < p; ++k) q[b * p + k] = float(sum[k]);
        }
    });
    fftwf_execute_dft_r2c(s.forward, q, s.spectrum.p);
    s.convolve(s.kernel_z.p, s.field_z.p);
    s.convolve(s.kernel_f.p, s.field_f.p);

    // The point's own term in the Z field: k at the node offsets o, and the
    // weights' autocorrelation at o (both even in o).
    double k_at[kMaxNodesPerBox];
    for (int32_t o = 0; o < p; ++o) k_at[o] = 1.0 / (1.0 + (o * delta) * (o * delta));

    const float* const fz = s.field_z.p;
    const float* const ff = s.field_f.p;
    run_on_threads(s.threads, [&](int32_t t, int32_t T) {
        const share sh(n, t, T);
        for (int64_t i = sh.first; i < sh.last; ++i) {
            double w[kMaxNodesPerBox];
            lagrange_weights(p, inv_denom, s.t_of[size_t(i)], w);
            const int64_t base = int64_t(s.box_of[size_t(i)]) * p;
            double vz = 0.0, vf = 0.0;
            for (int32_t k = 0; k < p; ++k) {
                vz += w[k] * fz[base + k];
                vf += w[k] * ff[base + k];
            }
            double own = 0.0;
            for (int32_t o = 0; o < p; ++o) {
                double ac = 0.0;
                for (int32_t k = o; k < p; ++k) ac += w[k] * w[k - o];
                own += (o == 0 ? 1.0 : 2.0) * ac * k_at[o];
            }
            F[i] = vf;
            s.z[size_t(i)] = vz - own;
        }
    });
    double total = 0.0;
    for (int32_t i = 0; i < n; ++i) total += s.z[size_t(i)];
    return total;
}
