// One new point's optimisation against a fixed map (see placed_point.h),
// compiled once per kernel level.
#include "optimise/placed_point.h"

#include <algorithm>
#include <cmath>

#include "gradient/reference_field.h"
#include "gradient/repulsion_parts.h"
#include "vec/eight_lanes.h"
#include "vec/kernel_table.h"

namespace {

constexpr int P = reference_field::kNodesPerBox;

// The reference field read in the kernel: the same operations as
// reference_field::at (the box's weights, then one sum per value of each
// row of the box's nodes, the rows' nodes then added per field in order),
// a row's values taken eight at a time (the lanes past the row weighted 0),
// and reference_field::clamp.
template <class V, int D>
struct field_reader {
    reference_field::grid g;
    double inv_h, width;
    V last[3];  // a row's weights per value: w_last[m / S], 0 past the row
    const repulsion_parts::lagrange<P>& basis;

    static constexpr int S = D + 1;
    static constexpr int R = (P * S + 7) / 8;  // vectors per row

    EMB_KERNEL int32_t locate(double y, double origin, double* w) const {
        double u = (y - origin) * inv_h;
        u = std::min(std::max(u, 0.0), static_cast<double>(g.boxes));
        int32_t b = static_cast<int32_t>(u);
        if (b >= g.boxes) b = g.boxes - 1;
        basis.weights(u - b, w);
        return b * P;
    }

    EMB_KERNEL void clamp(double* x) const {
        for (int c = 0; c < D; ++c) x[c] = std::min(std::max(x[c], g.origin[c]), g.origin[c] + width);
    }

    EMB_KERNEL void at(const double* x, double* F) {
        double w[3][P];
        int32_t a[3] = {0, 0, 0};
        for (int c = 0; c < D; ++c) a[c] = locate(x[c], g.origin[c], w[c]);
        double lw[R * 8];
        for (int m = 0; m < R * 8; ++m) lw[m] = m < P * S ? w[D - 1][m / S] : 0.0;
        V acc[R];
        for (int r = 0; r < R; ++r) {
            last[r] = load_lanes<V>(lw + 8 * r);
            acc[r] = splat_eight<V>(0.0);
        }
        const size_t M = static_cast<size_t>(g.M);
        if constexpr (D == 2) {
            for (int k0 = 0; k0 < P; ++k0) {
                const double* pr = g.phi + (size_t(a[0] + k0) * M + a[1]) * S;
                const V w0 = splat_eight<V>(w[0][k0]);
                for (int r = 0; r < R; ++r) acc[r] = acc[r] + (w0 * last[r]) * load_lanes<V>(pr + 8 * r);
            }
        } else {
            for (int k0 = 0; k0 < P; ++k0)
                for (int k1 = 0; k1 < P; ++k1) {
                    const V w01 = splat_eight<V>(w[0][k0] * w[1][k1]);
                    const double* pr = g.phi + ((size_t(a[0] + k0) * M + size_t(a[1] + k1)) * M + a[2]) * S;
                    for (int r = 0; r < R; ++r) acc[r] = acc[r] + (w01 * last[r]) * load_lanes<V>(pr + 8 * r);
                }
        }
        double sums[R * 8];
        for (int r = 0; r < R; ++r) store_lanes(sums + 8 * r, acc[r]);
        double v[S];
        for (int t = 0; t < S; ++t) v[t] = 0.0;
        for (int kl = 0; kl < P; ++kl)
            for (int t = 0; t < S; ++t) v[t] += sums[kl * S + t];
        for (int c = 0; c < D; ++c) F[c] = v[1 + c];
    }
};

template <class V, int D>
EMB_KERNEL field_reader<V, D> reader_of(const reference_field& field) {
    static const repulsion_parts::lagrange<P> basis;
    const reference_field::grid g = field.view();
    return field_reader<V, D>{g, 1.0 / g.h, g.boxes * g.h, {}, basis};
}

// A point stops once settled (see below) after the momentum switch: of the
// 10000 Fashion-MNIST test images placed on the training images' map
// (about 200 units across) none then lay farther than 0.09 units from its
// place after all the map's iterations (99.9 % within 0.035), and placing
// took a tenth less time.
constexpr double kSettledStep = 1e-4;

struct placement_job {
    const placed_point* points;  // `count` of them, 1 to 4
    double* const* x;
    int32_t count;
    const reference_field* field;
    double inverse_z;
    const placement_settings* settings;
};

// G points optimised side by side: each point's arithmetic is its own (the
// same as alone), the G independent chains of each iteration overlap.
template <class V, int D, int G>
EMB_KERNEL void optimise_lanes(const placement_job& job) {
    const placement_settings& s = *job.settings;
    field_reader<V, D> field = reader_of<V, D>(*job.field);
    double* x[G];
    double u[G][D], gains[G][D];
    for (int g = 0; g < G; ++g) {
        x[g] = job.x[g];
        for (int c = 0; c < D; ++c) {
            u[g][c] = 0.0;
            gains[g][c] = 1.0;
        }
    }
    const V one = splat_eight<V>(1.0);
    bool settled[G] = {};
    int settled_count = 0;
    for (int32_t it = 0; it < s.iterations && settled_count < G; ++it) {
        const double momentum = it < s.momentum_switch ? s.initial_momentum : s.final_momentum;
        double attract[G][D];
        for (int g = 0; g < G; ++g) {
            if (settled[g]) continue;
            const placed_point& pt = job.points[g];
            V xs[D], acc[D];
            for (int c = 0; c < D; ++c) {
                xs[c] = splat_eight<V>(x[g][c]);
                acc[c] = splat_eight<V>(0.0);
            }
            for (int32_t e = 0; e < pt.count; e += 8) {
                V diff[D];
                V q = one;
                for (int c = 0; c < D; ++c) {
                    diff[c] = xs[c] - load_lanes<V>(pt.y[c] + e);
                    q = q + diff[c] * diff[c];
                }
                const V w = load_lanes<V>(pt.weight + e) / q;
                for (int c = 0; c < D; ++c) acc[c] = acc[c] + w * diff[c];
            }
            for (int c = 0; c < D; ++c) {
                double sum = 0.0;
                for (int l = 0; l < 8; ++l) sum += acc[c][l];
                attract[g][c] = sum;
            }
        }
        for (int g = 0; g < G; ++g) {
            if (settled[g]) continue;
            double F[3] = {0.0, 0.0, 0.0};
            field.at(x[g], F);
            bool still = it >= s.momentum_switch;
            for (int c = 0; c < D; ++c) {
                const double grad = 4.0 * (attract[g][c] - F[c] * job.inverse_z);
                const bool opposite = (grad > 0 && u[g][c] < 0) || (grad < 0 && u[g][c] > 0);
                gains[g][c] = opposite ? gains[g][c] + 0.2 : gains[g][c] * 0.8;
                gains[g][c] = std::max(gains[g][c], 0.01);
                const double push = s.learning_rate * gains[g][c] * grad;
                u[g][c] = momentum * u[g][c] - push;
                x[g][c] += u[g][c];
                still = still && std::fabs(u[g][c]) < kSettledStep && std::fabs(push) < kSettledStep;
            }
            field.clamp(x[g]);
            // Settled: this step and the force's share of the next one are
            // both below kSettledStep in every coordinate (a point turning
            // back, whose step passes through zero, still feels a force).
            if (still) {
                settled[g] = true;
                ++settled_count;
            }
        }
    }
}

template <int D>
struct placement_family {
    template <class L>
    EMB_KERNEL static void run(const placement_job& job) {
        using V = eight_lanes<L>;
        switch (job.count) {
            case 1: optimise_lanes<V, D, 1>(job); break;
            case 2: optimise_lanes<V, D, 2>(job); break;
            case 3: optimise_lanes<V, D, 3>(job); break;
            default: optimise_lanes<V, D, 4>(job); break;
        }
    }
};

template <int D>
struct field_read_family {
    template <class L>
    EMB_KERNEL static void run(const reference_field& field, const double* x, double* F) {
        field_reader<eight_lanes<L>, D> reader = reader_of<eight_lanes<L>, D>(field);
        reader.at(x, F);
    }
};

}  // namespace

void read_reference_field(const reference_field& field, int32_t d, const double* x, double* F) {
    if (d == 2) {
        kernel_table(kernel_family<field_read_family<2>>)(field, x, F);
    } else {
        kernel_table(kernel_family<field_read_family<3>>)(field, x, F);
    }
}

void optimise_placed_points(const placed_point* points, int32_t count, int32_t d,
                            const reference_field& field, double inverse_z,
                            const placement_settings& settings, double* const* x) {
    for (int32_t first = 0; first < count; first += kPlacedTogether) {
        const int32_t together = std::min(kPlacedTogether, count - first);
        const placement_job job{points + first, x + first, together, &field, inverse_z, &settings};
        if (d == 2) {
            kernel_table(kernel_family<placement_family<2>>)(job);
        } else {
            kernel_table(kernel_family<placement_family<3>>)(job);
        }
    }
}
