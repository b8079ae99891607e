// The field of fixed points on an interpolation grid, read anywhere.
//
// Steps (as in repulsion.cpp, whose notes explain the choices):
//  1. spread: each point puts a unit charge on the P^d nodes of its box,
//     weighted by the Lagrange basis of the box's nodes at the point;
//  2. convolve: phi_a = sum_b K(x_a - x_b) q_b for the d + 1 kernels k and
//     k^2 x_c, by FFT on a grid twice as long in every dimension (the zero
//     half keeps the circular convolution from wrapping);
//  3. read: phi(x) = sum_a w_a(x) phi_a over the nodes of x's box.
// The grid is built once, in single precision for the transforms (errors
// about 1e-7 of the largest values, far below the interpolation's), the
// charges summed and the fields kept in double. Everything runs on one
// thread in a fixed order, so the fields depend on the points alone.
#include "gradient/reference_field.h"
#include "gradient/repulsion_parts.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <utility>

namespace {

constexpr int P = reference_field::kNodesPerBox;
constexpr double kBoxWidth = 0.6;  // node spacing 0.12, the fast method's
constexpr int32_t kMinBoxes = 8;
// Most nodes per dimension in 2-D. The build costs about (2 M)^2 log M: at
// 2560 a wide map (Fashion-MNIST's, 200 units across) took 1.8 s of one
// core, at 1024 0.4 s, with the same placement accuracy (0.821 against
// 0.822; the nodes are then 0.2 units apart, where the kernel's scale is 1).
constexpr int32_t kMaxNodes2d = 1024;

// FFTW's planner is not thread-safe; this file plans under its own lock (the
// program never builds a field while the fast method's repulsion plans).
std::mutex g_planner;

using repulsion_parts::is_7_smooth;
using repulsion_parts::kernel_table_row;

template <typename T>
struct fftwf_block {
    T* p = nullptr;
    fftwf_block() = default;
    fftwf_block(const fftwf_block&) = delete;
    fftwf_block& operator=(const fftwf_block&) = delete;
    ~fftwf_block() { fftwf_free(p); }
    bool allocate(size_t count) {
        p = static_cast<T*>(fftwf_malloc(count * sizeof(T)));
        return p != nullptr;
    }
};

struct plan_owner {
    fftwf_plan p = nullptr;
    ~plan_owner() {
        if (p != nullptr) {
            std::lock_guard<std::mutex> lock(g_planner);
            fftwf_destroy_plan(p);
        }
    }
};

using lagrange = repulsion_parts::lagrange<P>;

const lagrange& basis() {
    static const lagrange lg;
    return lg;
}

// The first node of the box holding coordinate y, and that box's weights.
inline int32_t locate(double y, double origin, double inv_h, int32_t boxes, double* w) {
    double u = (y - origin) * inv_h;
    u = std::min(std::max(u, 0.0), static_cast<double>(boxes));
    int32_t b = static_cast<int32_t>(u);
    if (b >= boxes) b = boxes - 1;
    basis().weights(u - b, w);
    return b * P;
}

}  // namespace

emb_status reference_field::build(const double* Y, int32_t n, int32_t d) {
    phi_.clear();
    d_ = M_ = boxes_ = 0;
    if ((d != 2 && d != 3) || n < 1) {
        return failure(emb_error::bad_input,
                       "Error: a reference field needs points in 2 or 3 dimensions.\n");
    }
    double lo[3] = {0.0, 0.0, 0.0}, hi[3] = {0.0, 0.0, 0.0};
    for (int c = 0; c < d; ++c) lo[c] = hi[c] = Y[c];
    for (int64_t i = 0; i < n; ++i)
        for (int c = 0; c < d; ++c) {
            const double v = Y[i * d + c];
            if (!std::isfinite(v)) {
                return failure(emb_error::bad_input,
                               "Error: the map's embedding holds a value that is not finite.\n");
            }
            lo[c] = std::min(lo[c], v);
            hi[c] = std::max(hi[c], v);
        }
    double extent = 0.0;
    for (int c = 0; c < d; ++c) extent = std::max(extent, hi[c] - lo[c]);
    const double need = extent * 1.2 + 2.0;
    if (!std::isfinite(need)) {
        return failure(emb_error::bad_input, "Error: the map's embedding is too wide.\n");
    }
    const int32_t max_boxes = (d == 2 ? kMaxNodes2d : 128) / P;
    int32_t boxes = std::max<int32_t>(kMinBoxes, static_cast<int32_t>(std::ceil(need / kBoxWidth)));
    while (boxes < max_boxes && !is_7_smooth(boxes)) ++boxes;
    boxes = std::min(boxes, max_boxes);
    while (!is_7_smooth(boxes)) --boxes;
    const double h = std::max(kBoxWidth, need / boxes);

    const int32_t M = boxes * P;
    const int32_t L = 2 * M;
    const int32_t C = L / 2 + 1;
    const size_t cells = d == 2 ? size_t(M) * M : size_t(M) * M * M;
    const size_t rows = d == 2 ? size_t(L) : size_t(L) * L;  // rows of the doubled grid
    const size_t real_count = rows * size_t(L);
    const size_t spectrum = rows * size_t(C);
    double origin[3] = {0.0, 0.0, 0.0};
    for (int c = 0; c < d; ++c) origin[c] = 0.5 * (lo[c] + hi[c]) - 0.5 * boxes * h;

    try {
        // 1. Charges, summed in point order.
        std::vector<double> q(cells, 0.0);
        const double inv_h = 1.0 / h;
        double w[3][P];
        for (int64_t i = 0; i < n; ++i) {
            int32_t a[3] = {0, 0, 0};
            for (int c = 0; c < d; ++c) a[c] = locate(Y[i * d + c], origin[c], inv_h, boxes, w[c]);
            if (d == 2) {
                for (int k0 = 0; k0 < P; ++k0) {
                    double* qr = q.data() + size_t(a[0] + k0) * M + a[1];
                    for (int k1 = 0; k1 < P; ++k1) qr[k1] += w[0][k0] * w[1][k1];
                }
            } else {
                for (int k0 = 0; k0 < P; ++k0)
                    for (int k1 = 0; k1 < P; ++k1) {
                        const double w01 = w[0][k0] * w[1][k1];
                        double* qr = q.data() + (size_t(a[0] + k0) * M + size_t(a[1] + k1)) * M + a[2];
                        for (int k2 = 0; k2 < P; ++k2) qr[k2] += w01 * w[2][k2];
                    }
            }
        }

        fftwf_block<float> real;
        fftwf_block<fftwf_complex> charge_hat, kernel_hat;
        if (!real.allocate(real_count) || !charge_hat.allocate(spectrum) ||
            !kernel_hat.allocate(spectrum))
            return out_of_memory();
        plan_owner forward, backward;
        {
            std::lock_guard<std::mutex> lock(g_planner);
            const unsigned flags = FFTW_ESTIMATE;
            if (d == 2) {
                forward.p = fftwf_plan_dft_r2c_2d(L, L, real.p, kernel_hat.p, flags);
                backward.p = fftwf_plan_dft_c2r_2d(L, L, kernel_hat.p, real.p, flags);
            } else {
                forward.p = fftwf_plan_dft_r2c_3d(L, L, L, real.p, kernel_hat.p, flags);
                backward.p = fftwf_plan_dft_c2r_3d(L, L, L, kernel_hat.p, real.p, flags);
            }
        }
        if (forward.p == nullptr || backward.p == nullptr) return out_of_memory();

        // The charges, zero-padded, transformed.
        std::fill(real.p, real.p + real_count, 0.0f);
        for (size_t u = 0; u < cells / M; ++u) {
            const size_t r = d == 2 ? u : (u / M) * L + u % M;
            for (int32_t a = 0; a < M; ++a) real.p[r * L + a] = float(q[u * M + a]);
        }
        fftwf_execute_dft_r2c(forward.p, real.p, charge_hat.p);
        q = std::vector<double>();

        phi_.assign(cells * size_t(d + 1) + 8, 0.0);
        const double delta = h / P;
        const double scale = 1.0 / double(real_count);
        const auto kernels = [](double r2) {
            const double k = 1.0 / (1.0 + r2);
            return std::pair<double, double>(k, k * k);
        };
        for (int32_t kernel = 0; kernel <= d; ++kernel) {
            for (size_t r = 0; r < rows; ++r)
                kernel_table_row(d, L, M, delta, r, kernel, kernels, real.p + r * L);
            fftwf_execute_dft_r2c(forward.p, real.p, kernel_hat.p);
            for (size_t i = 0; i < spectrum; ++i) {
                const float re = kernel_hat.p[i][0] * charge_hat.p[i][0] -
                                 kernel_hat.p[i][1] * charge_hat.p[i][1];
                const float im = kernel_hat.p[i][0] * charge_hat.p[i][1] +
                                 kernel_hat.p[i][1] * charge_hat.p[i][0];
                kernel_hat.p[i][0] = re;
                kernel_hat.p[i][1] = im;
            }
            fftwf_execute_dft_c2r(backward.p, kernel_hat.p, real.p);
            for (size_t u = 0; u < cells / M; ++u) {
                const size_t r = d == 2 ? u : (u / M) * L + u % M;
                double* dst = phi_.data() + u * M * size_t(d + 1) + kernel;
                for (int32_t a = 0; a < M; ++a)
                    dst[size_t(a) * (d + 1)] = double(real.p[r * L + a]) * scale;
            }
        }
    } catch (const std::bad_alloc&) {
        phi_.clear();
        return out_of_memory();
    }
    d_ = d;
    M_ = M;
    boxes_ = boxes;
    h_ = h;
    for (int c = 0; c < 3; ++c) origin_[c] = origin[c];
    return status_ok();
}

reference_field::grid reference_field::view() const {
    return {phi_.data(), M_, boxes_, h_, {origin_[0], origin_[1], origin_[2]}};
}

void reference_field::clamp(double* x) const {
    const double width = boxes_ * h_;
    for (int c = 0; c < d_; ++c) x[c] = std::min(std::max(x[c], origin_[c]), origin_[c] + width);
}

double reference_field::at(const double* x, double* F) const {
    const int32_t M = M_;
    const int S = d_ + 1;
    const double inv_h = 1.0 / h_;
    double w[3][P];
    int32_t a[3] = {0, 0, 0};
    for (int c = 0; c < d_; ++c) a[c] = locate(x[c], origin_[c], inv_h, boxes_, w[c]);
    // Each row of the box's nodes is P nodes of S values, contiguous: one
    // sum per value of the row (independent chains, P terms long), then the
    // row's P nodes added per field in order.
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    if (d_ == 2) {
        double last[P * 3], acc[P * 3];
        for (int m = 0; m < P * 3; ++m) {
            last[m] = w[1][m / 3];
            acc[m] = 0.0;
        }
        for (int k0 = 0; k0 < P; ++k0) {
            const double* pr = phi_.data() + (size_t(a[0] + k0) * M + a[1]) * S;
            const double w0 = w[0][k0];
            for (int m = 0; m < P * 3; ++m) acc[m] += (w0 * last[m]) * pr[m];
        }
        for (int k1 = 0; k1 < P; ++k1)
            for (int s = 0; s < 3; ++s) v[s] += acc[k1 * 3 + s];
    } else {
        double last[P * 4], acc[P * 4];
        for (int m = 0; m < P * 4; ++m) {
            last[m] = w[2][m / 4];
            acc[m] = 0.0;
        }
        for (int k0 = 0; k0 < P; ++k0)
            for (int k1 = 0; k1 < P; ++k1) {
                const double w01 = w[0][k0] * w[1][k1];
                const double* pr =
                    phi_.data() + ((size_t(a[0] + k0) * M + size_t(a[1] + k1)) * M + a[2]) * S;
                for (int m = 0; m < P * 4; ++m) acc[m] += (w01 * last[m]) * pr[m];
            }
        for (int k2 = 0; k2 < P; ++k2)
            for (int s = 0; s < 4; ++s) v[s] += acc[k2 * 4 + s];
    }
    for (int c = 0; c < d_; ++c) F[c] = v[1 + c];
    return v[0];
}
