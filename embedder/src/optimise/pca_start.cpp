// The principal-component start.
//
// Covariance. The centred rows are copied, a block of kBlockRows at a time,
// into a buffer of each thread, and every thread adds the block's products
// to its own 4 x 8 tiles of the upper triangle (the tiles dealt out by
// column panel, panel p to thread p mod T). Each entry is thus the sum over
// the blocks in row order of each block's sum in row order, whoever computes
// it: the same bits on any thread count. The vector lanes hold different
// entries and the library is compiled without multiply-add contraction, so
// the kernel levels agree as well.
//
// Eigenvectors. Only the first d <= 3 axes are needed: the matrix is reduced
// to tridiagonal form by Householder reflections, the wanted eigenvalues
// found by bisection on Sturm counts, their vectors by inverse iteration on
// the tridiagonal matrix (vectors of close eigenvalues made orthogonal to
// each other), and taken back through the reflections.
#include "optimise/pca_start.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "platform/kernel_level.h"
#include "support/parallel.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr int32_t kBlockRows = 128;  // rows per block of the covariance sums
constexpr int32_t kPanel = 8;        // columns per tile
constexpr int32_t kTileRows = 4;     // rows per tile

typedef double v4d __attribute__((vector_size(32)));

// The block is stored panel by panel: the kPanel columns of panel p for
// row r at block[(p * rows + r) * kPanel], so that every tile reads two
// contiguous streams.
struct covariance_job {
    const double* block;  // rows x width, centred, zero beyond D, by panels
    int32_t rows;
    int32_t width;        // D rounded up to kPanel
    double* cov;          // width x width, upper triangle added to
};

// Adds the products of the block to the tiles of column panel p (rows of
// the upper triangle up to the panel's last column).
__attribute__((always_inline)) inline void panel_products(const covariance_job& job, int32_t p) {
    const int32_t j0 = p * kPanel;
    const int32_t W = job.width;
    const double* const panel = job.block + static_cast<size_t>(p) * job.rows * kPanel;
    for (int32_t i0 = 0; i0 < j0 + kPanel; i0 += kTileRows) {
        // Eight named accumulators, so that they stay in registers.
        v4d a0 = v4d{} * 0.0, b0 = a0, a1 = a0, b1 = a0, a2 = a0, b2 = a0, a3 = a0, b3 = a0;
        const double* left = job.block + static_cast<size_t>(i0 / kPanel) * job.rows * kPanel +
                             i0 % kPanel;
        const double* right = panel;
        for (int32_t r = 0; r < job.rows; ++r, left += kPanel, right += kPanel) {
            v4d lo, hi;
            std::memcpy(&lo, right, sizeof lo);
            std::memcpy(&hi, right + 4, sizeof hi);
            a0 += left[0] * lo;
            b0 += left[0] * hi;
            a1 += left[1] * lo;
            b1 += left[1] * hi;
            a2 += left[2] * lo;
            b2 += left[2] * hi;
            a3 += left[3] * lo;
            b3 += left[3] * hi;
        }
        const v4d acc[kTileRows][2] = {{a0, b0}, {a1, b1}, {a2, b2}, {a3, b3}};
        for (int a = 0; a < kTileRows; ++a) {
            double* c = job.cov + static_cast<size_t>(i0 + a) * W + j0;
            for (int l = 0; l < 4; ++l) {
                c[l] += acc[a][0][l];
                c[4 + l] += acc[a][1][l];
            }
        }
    }
}

typedef void (*panel_fn)(const covariance_job&, int32_t);

void panel_baseline(const covariance_job& job, int32_t p) { panel_products(job, p); }
__attribute__((target("avx2"))) void panel_avx2(const covariance_job& job, int32_t p) {
    panel_products(job, p);
}
__attribute__((target("avx512f"))) void panel_avx512(const covariance_job& job, int32_t p) {
    panel_products(job, p);
}
constinit const panel_fn kPanelProducts[kKernelLevels] = {panel_baseline, panel_avx2,
                                                          panel_avx512};

// ---- Symmetric eigenproblem -------------------------------------------------

// A = Q T Q^T with T tridiagonal (diagonal a, off-diagonal b) and Q the
// product of the reflections H_k = I - 2 v_k v_k^T, v_k stored in row k of V
// (entries k + 1 .. D - 1; zero rows for reflections that were not needed).
void tridiagonalise(std::vector<double> A, int32_t D, std::vector<double>& a,
                    std::vector<double>& b, std::vector<double>& V) {
    a.assign(static_cast<size_t>(D), 0.0);
    b.assign(static_cast<size_t>(std::max(D - 1, 0)), 0.0);
    V.assign(static_cast<size_t>(D) * D, 0.0);
    std::vector<double> p(static_cast<size_t>(D)), w(static_cast<size_t>(D));
    auto at = [&](int32_t i, int32_t j) -> double& { return A[static_cast<size_t>(i) * D + j]; };
    for (int32_t k = 0; k + 2 < D; ++k) {
        a[static_cast<size_t>(k)] = at(k, k);
        double* v = V.data() + static_cast<size_t>(k) * D;
        double scale = 0.0;
        for (int32_t i = k + 1; i < D; ++i) scale = std::max(scale, std::fabs(at(i, k)));
        if (scale == 0.0) {
            b[static_cast<size_t>(k)] = 0.0;
            continue;
        }
        double norm2 = 0.0;
        for (int32_t i = k + 1; i < D; ++i) {
            v[i] = at(i, k) / scale;
            norm2 += v[i] * v[i];
        }
        const double norm = std::sqrt(norm2);
        const double alpha = v[k + 1] > 0.0 ? -norm : norm;  // no cancellation in v - alpha e1
        b[static_cast<size_t>(k)] = alpha * scale;
        v[k + 1] -= alpha;
        double vnorm2 = 0.0;
        for (int32_t i = k + 1; i < D; ++i) vnorm2 += v[i] * v[i];
        const double inv = 1.0 / std::sqrt(vnorm2);
        for (int32_t i = k + 1; i < D; ++i) v[i] *= inv;
        // A22 <- H A22 H = A22 - v w^T - w v^T, p = A22 v, w = 2 p - 2 (v.p) v.
        double K = 0.0;
        for (int32_t i = k + 1; i < D; ++i) {
            double s = 0.0;
            const double* ai = &at(i, 0);
            for (int32_t j = k + 1; j < D; ++j) s += ai[j] * v[j];
            p[static_cast<size_t>(i)] = s;
            K += v[i] * s;
        }
        for (int32_t i = k + 1; i < D; ++i) w[static_cast<size_t>(i)] = 2.0 * p[static_cast<size_t>(i)] - 2.0 * K * v[i];
        for (int32_t i = k + 1; i < D; ++i) {
            double* ai = &at(i, 0);
            const double vi = v[i], wi = w[static_cast<size_t>(i)];
            for (int32_t j = k + 1; j < D; ++j) ai[j] -= vi * w[static_cast<size_t>(j)] + wi * v[j];
        }
    }
    if (D >= 2) {
        a[static_cast<size_t>(D) - 2] = at(D - 2, D - 2);
        b[static_cast<size_t>(D) - 2] = at(D - 1, D - 2);
    }
    if (D >= 1) a[static_cast<size_t>(D) - 1] = at(D - 1, D - 1);
}

// The number of eigenvalues of T below x (Sturm sequence).
int32_t count_below(const std::vector<double>& a, const std::vector<double>& b, double x,
                    double tiny) {
    int32_t count = 0;
    double q = 1.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double off = i == 0 ? 0.0 : b[i - 1] * b[i - 1];
        q = a[i] - x - (i == 0 ? 0.0 : off / q);
        if (std::fabs(q) < tiny) q = -tiny;
        if (q < 0.0) ++count;
    }
    return count;
}

// Solves (T - lambda I) x = rhs in place by elimination with row
// interchanges (pivots too small replaced by `tiny`).
struct shifted_tridiagonal {
    std::vector<double> u0, u1, u2, mult;
    std::vector<char> swapped;
    void factor(const std::vector<double>& a, const std::vector<double>& b, double lambda,
                double tiny) {
        const size_t D = a.size();
        u0.assign(D, 0.0);
        u1.assign(D, 0.0);
        u2.assign(D, 0.0);
        mult.assign(D, 0.0);
        swapped.assign(D, 0);
        double d0 = a[0] - lambda;
        double d1 = D > 1 ? b[0] : 0.0;
        for (size_t i = 0; i + 1 < D; ++i) {
            const double sub = b[i];
            const double next_diag = a[i + 1] - lambda;
            const double next_sup = i + 2 < D ? b[i + 1] : 0.0;
            if (std::fabs(d0) >= std::fabs(sub)) {
                if (std::fabs(d0) < tiny) d0 = tiny;
                const double m = sub / d0;
                u0[i] = d0;
                u1[i] = d1;
                u2[i] = 0.0;
                mult[i] = m;
                d0 = next_diag - m * d1;
                d1 = next_sup;
            } else {
                const double m = d0 / sub;
                u0[i] = sub;
                u1[i] = next_diag;
                u2[i] = next_sup;
                mult[i] = m;
                swapped[i] = 1;
                d0 = d1 - m * next_diag;
                d1 = -m * next_sup;
            }
        }
        if (std::fabs(d0) < tiny) d0 = tiny;
        u0[D - 1] = d0;
    }
    void solve(std::vector<double>& x) const {
        const size_t D = u0.size();
        for (size_t i = 0; i + 1 < D; ++i) {
            if (swapped[i]) std::swap(x[i], x[i + 1]);
            x[i + 1] -= mult[i] * x[i];
        }
        for (size_t r = D; r-- > 0;) {
            double s = x[r];
            if (r + 1 < D) s -= u1[r] * x[r + 1];
            if (r + 2 < D) s -= u2[r] * x[r + 2];
            x[r] = s / u0[r];
        }
    }
};

double dot(const std::vector<double>& x, const double* y) {
    double s = 0.0;
    for (size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
    return s;
}

void normalise(std::vector<double>& x) {
    double scale = 0.0;
    for (double v : x) scale = std::max(scale, std::fabs(v));
    if (scale == 0.0 || !std::isfinite(scale)) {
        std::fill(x.begin(), x.end(), 1.0);
        scale = 1.0;
    }
    double s = 0.0;
    for (double& v : x) {
        v /= scale;
        s += v * v;
    }
    const double inv = 1.0 / std::sqrt(s);
    for (double& v : x) v *= inv;
}

}  // namespace

emb_status row_covariance(const double* data, int32_t input_dims, const int32_t* rows,
                          int32_t n, std::vector<double>& mean, std::vector<double>& cov) {
    const int32_t D = input_dims;
    const int32_t W = (D + kPanel - 1) / kPanel * kPanel;
    const int32_t panels = W / kPanel;
    const int32_t threads = std::max<int32_t>(1, std::min<int32_t>(thread_count(), panels));
    std::vector<double> sums, wide_cov;
    std::vector<std::vector<double>> blocks;
    try {
        mean.assign(static_cast<size_t>(D), 0.0);
        cov.assign(static_cast<size_t>(D) * D, 0.0);
        sums.assign(static_cast<size_t>(D), 0.0);
        wide_cov.assign(static_cast<size_t>(W) * W, 0.0);
        blocks.resize(static_cast<size_t>(threads));
        for (auto& block : blocks) block.assign(static_cast<size_t>(kBlockRows) * W, 0.0);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    if (n <= 0) return status_ok();

    // Column means: each column summed over the rows in order.
    for (int32_t i = 0; i < n; ++i) {
        const double* x = data + static_cast<size_t>(rows[i]) * D;
        for (int32_t c = 0; c < D; ++c) sums[static_cast<size_t>(c)] += x[c];
    }
    for (int32_t c = 0; c < D; ++c) mean[static_cast<size_t>(c)] = sums[static_cast<size_t>(c)] / n;

    const panel_fn products = kernel_table(kPanelProducts);
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        double* block = blocks[static_cast<size_t>(t)].data();
        for (int32_t first = 0; first < n; first += kBlockRows) {
            const int32_t count = std::min(kBlockRows, n - first);
            for (int32_t r = 0; r < count; ++r) {
                const double* x = data + static_cast<size_t>(rows[first + r]) * D;
                for (int32_t c = 0; c < D; ++c)
                    block[(static_cast<size_t>(c / kPanel) * count + r) * kPanel + c % kPanel] =
                        x[c] - mean[static_cast<size_t>(c)];
                for (int32_t c = D; c < W; ++c)  // the last panel's padding
                    block[(static_cast<size_t>(c / kPanel) * count + r) * kPanel + c % kPanel] = 0.0;
            }
            const covariance_job job{block, count, W, wide_cov.data()};
            for (int32_t p = t; p < panels; p += T) products(job, p);
        }
    });

    // The upper triangle, divided by n, mirrored into the lower one.
    const double inv_n = 1.0 / n;
    for (int32_t i = 0; i < D; ++i)
        for (int32_t j = i; j < D; ++j) {
            const double v = wide_cov[static_cast<size_t>(i) * W + j] * inv_n;
            cov[static_cast<size_t>(i) * D + j] = v;
            cov[static_cast<size_t>(j) * D + i] = v;
        }
    return status_ok();
}

void leading_eigenvectors(const std::vector<double>& A, int32_t D, int32_t k,
                          std::vector<double>& axes, std::vector<double>& values) {
    axes.assign(static_cast<size_t>(k) * D, 0.0);
    values.assign(static_cast<size_t>(k), 0.0);
    if (D <= 0 || k <= 0) return;
    std::vector<double> a, b, V;
    tridiagonalise(A, D, a, b, V);

    // Gershgorin bounds of the spectrum and the scale of the matrix.
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (int32_t i = 0; i < D; ++i) {
        const double r = (i > 0 ? std::fabs(b[static_cast<size_t>(i) - 1]) : 0.0) +
                         (i + 1 < D ? std::fabs(b[static_cast<size_t>(i)]) : 0.0);
        lo = std::min(lo, a[static_cast<size_t>(i)] - r);
        hi = std::max(hi, a[static_cast<size_t>(i)] + r);
    }
    const double norm = std::max(std::fabs(lo), std::fabs(hi));
    const double eps = std::numeric_limits<double>::epsilon();
    const double tiny = std::max(norm * eps, std::numeric_limits<double>::min());
    if (norm == 0.0) {  // the zero matrix: the unit vectors
        for (int32_t c = 0; c < k; ++c) axes[static_cast<size_t>(c) * D + c] = 1.0;
        return;
    }

    std::vector<std::vector<double>> z(static_cast<size_t>(k));
    shifted_tridiagonal solver;
    for (int32_t c = 0; c < k; ++c) {
        // The eigenvalue of ascending rank D - 1 - c: count_below(l) <= rank < count_below(h).
        const int32_t rank = D - 1 - c;
        double l = lo - tiny, h = hi + tiny;
        for (int it = 0; it < 200 && h - l > 2.0 * eps * (std::fabs(l) + std::fabs(h)) + tiny;
             ++it) {
            const double m = 0.5 * (l + h);
            if (count_below(a, b, m, tiny) <= rank) {
                l = m;
            } else {
                h = m;
            }
        }
        const double lambda = 0.5 * (l + h);
        values[static_cast<size_t>(c)] = lambda;

        // Inverse iteration from a fixed start, kept orthogonal to the
        // vectors of eigenvalues closer than 1e-3 of the matrix's scale.
        std::vector<double>& x = z[static_cast<size_t>(c)];
        x.resize(static_cast<size_t>(D));
        for (int32_t i = 0; i < D; ++i) x[static_cast<size_t>(i)] = 1.0 + 0.1 * ((i * 7 + c * 3) % 11);
        solver.factor(a, b, lambda, tiny);
        for (int it = 0; it < 5; ++it) {
            normalise(x);
            solver.solve(x);
            for (int32_t e = 0; e < c; ++e) {
                if (std::fabs(values[static_cast<size_t>(e)] - lambda) > 1e-3 * norm) continue;
                const std::vector<double>& ze = z[static_cast<size_t>(e)];
                const double s = dot(x, ze.data());
                for (int32_t i = 0; i < D; ++i) x[static_cast<size_t>(i)] -= s * ze[static_cast<size_t>(i)];
            }
        }
        normalise(x);
    }

    // Back through the reflections: x = H_0 H_1 ... H_{D-3} z.
    for (int32_t c = 0; c < k; ++c) {
        std::vector<double> x = z[static_cast<size_t>(c)];
        for (int32_t r = D - 3; r >= 0; --r) {
            const double* v = V.data() + static_cast<size_t>(r) * D;
            double s = 0.0;
            for (int32_t i = r + 1; i < D; ++i) s += v[i] * x[static_cast<size_t>(i)];
            if (s == 0.0) continue;
            for (int32_t i = r + 1; i < D; ++i) x[static_cast<size_t>(i)] -= 2.0 * s * v[i];
        }
        normalise(x);
        // The sign: the largest-magnitude entry positive.
        int32_t largest = 0;
        for (int32_t i = 1; i < D; ++i)
            if (std::fabs(x[static_cast<size_t>(i)]) > std::fabs(x[static_cast<size_t>(largest)])) largest = i;
        const double sign = x[static_cast<size_t>(largest)] < 0.0 ? -1.0 : 1.0;
        for (int32_t i = 0; i < D; ++i) axes[static_cast<size_t>(c) * D + i] = sign * x[static_cast<size_t>(i)];
    }
}

emb_status pca_start(const double* data, int32_t input_dims, const int32_t* rows, int32_t n,
                     int32_t d, double* Y, bool* usable) {
    *usable = false;
    const int32_t D = input_dims;
    if (n < 2 || D < d || D > kMaxPcaDims) return status_ok();
    std::vector<double> mean, cov, axes, values, column;
    emb_status status = row_covariance(data, D, rows, n, mean, cov);
    if (!status.ok()) return status;
    try {
        leading_eigenvectors(cov, D, d, axes, values);
        column.assign(static_cast<size_t>(n) * d, 0.0);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }

    // Projections, each row on its own (any thread, the same sums).
    double* const P = column.data();
    const int32_t threads = std::max<int32_t>(1, std::min<int32_t>(thread_count(), n));
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const int32_t first = share_start(n, t, T);
        const int32_t last = share_start(n, t + 1, T);
        for (int32_t i = first; i < last; ++i) {
            const double* x = data + static_cast<size_t>(rows[i]) * D;
            for (int32_t c = 0; c < d; ++c) {
                const double* axis = axes.data() + static_cast<size_t>(c) * D;
                double s = 0.0;
                for (int32_t e = 0; e < D; ++e) s += (x[e] - mean[static_cast<size_t>(e)]) * axis[e];
                P[static_cast<size_t>(i) * d + c] = s;
            }
        }
    });

    // Each column's deviation about its mean (over the rows in order).
    std::vector<double> deviation(static_cast<size_t>(d), 0.0);
    for (int32_t c = 0; c < d; ++c) {
        double s = 0.0;
        for (int32_t i = 0; i < n; ++i) s += P[static_cast<size_t>(i) * d + c];
        const double m = s / n;
        double q = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            const double e = P[static_cast<size_t>(i) * d + c] - m;
            q += e * e;
        }
        deviation[static_cast<size_t>(c)] = std::sqrt(q / n);
    }
    const double first = deviation[0];
    if (!(first > 0.0) || !std::isfinite(first)) return status_ok();
    for (int32_t c = 1; c < d; ++c)
        if (!(deviation[static_cast<size_t>(c)] >= 1e-6 * first)) return status_ok();
    const double scale = kPcaStartDeviation / first;
    for (size_t e = 0; e < column.size(); ++e) Y[e] = P[e] * scale;
    *usable = true;
    return status_ok();
}
