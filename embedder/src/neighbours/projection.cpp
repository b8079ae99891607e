// Projection on principal axes (see projection.h), compiled once per kernel
// level.
#include "neighbours/projection.h"

#include "vec/eight_lanes.h"
#include "vec/kernel_table.h"

namespace {

// project_point packs its arguments into this job, the kernel table picks the variant of run, and
// run covers the p outputs in blocks that each pass over all of x again; y must therefore not
// overlap x, mean or axes_t.
struct projection_job {
    const double* x;
    const double* mean;
    const double* axes_t;
    int32_t D, p;
    double* y;
};

// Outputs [a0, a0 + 8 * B) in B eight-lane vectors.
template <class V, int B>
EMB_KERNEL void project_block(const projection_job& job, int32_t a0) {
    V acc[B];
    for (int b = 0; b < B; ++b) acc[b] = splat_eight<V>(0.0);
    for (int32_t c = 0; c < job.D; ++c) {
        const V v = splat_eight<V>(job.x[c] - job.mean[c]);
        // axes_t holds p adjacent values per coordinate, so one row serves all 8 * B sums; the
        // cast keeps c * p from overflowing 32 bits.
        const double* row = job.axes_t + static_cast<size_t>(c) * job.p + a0;
        for (int b = 0; b < B; ++b) acc[b] = acc[b] + v * load_lanes<V>(row + 8 * b);
    }
    for (int b = 0; b < B; ++b) store_lanes(job.y + a0 + 8 * b, acc[b]);
}

struct projection_family {
    template <class L>
    EMB_KERNEL static void run(const projection_job& job) {
        using V = eight_lanes<L>;
        int32_t a = 0;
        // With p = 50: one block of 32 (outputs 0 to 31), two of 8 (32 to 47), then 48 and 49
        // singly.
        for (; a + 32 <= job.p; a += 32) project_block<V, 4>(job, a);
        for (; a + 8 <= job.p; a += 8) project_block<V, 1>(job, a);
        for (; a < job.p; ++a) {
            double s = 0.0;
            for (int32_t c = 0; c < job.D; ++c)
                s += (job.x[c] - job.mean[c]) * job.axes_t[static_cast<size_t>(c) * job.p + a];
            job.y[a] = s;
        }
    }
};

}  // namespace

void project_point(const double* x, const double* mean, const double* axes_t, int32_t D,
                   int32_t p, double* y) {
    kernel_table(kernel_family<projection_family>)(projection_job{x, mean, axes_t, D, p, y});
}
