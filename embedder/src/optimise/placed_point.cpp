// One new point's optimisation against a fixed map (see placed_point.h),
// compiled once per kernel level.
#include "optimise/placed_point.h"

#include <algorithm>

#include "gradient/reference_field.h"
#include "vec/eight_lanes.h"
#include "vec/kernel_table.h"

namespace {

struct placement_job {
    const placed_point* point;
    const reference_field* field;
    double inverse_z;
    const placement_settings* settings;
    double* x;
};

template <class V, int D>
EMB_KERNEL void optimise_lanes(const placement_job& job) {
    const placed_point& pt = *job.point;
    const placement_settings& s = *job.settings;
    double* x = job.x;
    double u[D], gains[D];
    for (int c = 0; c < D; ++c) {
        u[c] = 0.0;
        gains[c] = 1.0;
    }
    for (int32_t it = 0; it < s.iterations; ++it) {
        const double momentum = it < s.momentum_switch ? s.initial_momentum : s.final_momentum;
        V xs[D], acc[D];
        for (int c = 0; c < D; ++c) {
            xs[c] = splat_eight<V>(x[c]);
            acc[c] = splat_eight<V>(0.0);
        }
        const V one = splat_eight<V>(1.0);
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
        double F[3] = {0.0, 0.0, 0.0};
        job.field->at(x, F);
        for (int c = 0; c < D; ++c) {
            double attract = 0.0;
            for (int l = 0; l < 8; ++l) attract += acc[c][l];
            const double g = 4.0 * (attract - F[c] * job.inverse_z);
            const bool opposite = (g > 0 && u[c] < 0) || (g < 0 && u[c] > 0);
            gains[c] = opposite ? gains[c] + 0.2 : gains[c] * 0.8;
            gains[c] = std::max(gains[c], 0.01);
            u[c] = momentum * u[c] - s.learning_rate * gains[c] * g;
            x[c] += u[c];
        }
        job.field->clamp(x);
    }
}

template <int D>
struct placement_family {
    template <class L>
    EMB_KERNEL static void run(const placement_job& job) {
        optimise_lanes<eight_lanes<L>, D>(job);
    }
};

}  // namespace

void optimise_placed_point(const placed_point& point, int32_t d, const reference_field& field,
                           double inverse_z, const placement_settings& settings, double* x) {
    const placement_job job{&point, &field, inverse_z, &settings, x};
    if (d == 2) {
        kernel_table(kernel_family<placement_family<2>>)(job);
    } else {
        kernel_table(kernel_family<placement_family<3>>)(job);
    }
}
