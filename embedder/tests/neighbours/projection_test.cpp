// Projection on principal axes: every output's sum taken over the
// coordinates in order, on every kernel level.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_levels.h"
#include "neighbours/projection.h"

namespace {

class Projection : public KernelLevelTest {};

// Output counts around the vector blocks (32 and 8 at a time, the rest one
// by one): each output must be the plain sum over the coordinates, bit for
// bit, whichever block it falls in.
TEST_P(Projection, EveryOutputIsThePlainSumInCoordinateOrder) {
    std::mt19937_64 draw(3);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (const int32_t p : {1, 7, 8, 9, 31, 32, 33, 41, 64, 67}) {
        const int32_t D = 37;
        std::vector<double> x(D), mean(D), axes_t(static_cast<size_t>(D) * p);
        for (double& v : x) v = value(draw);
        for (double& v : mean) v = 0.1 * value(draw);
        for (double& v : axes_t) v = value(draw);
        std::vector<double> y(p + 1, 7.0);
        project_point(x.data(), mean.data(), axes_t.data(), D, p, y.data());
        for (int32_t a = 0; a < p; ++a) {
            double s = 0.0;
            for (int32_t c = 0; c < D; ++c) s += (x[c] - mean[c]) * axes_t[static_cast<size_t>(c) * p + a];
            EXPECT_EQ(std::memcmp(&s, &y[a], sizeof s), 0) << "p " << p << " output " << a;
        }
        EXPECT_EQ(y[p], 7.0) << "wrote past the outputs, p " << p;
    }
}

INSTANTIATE_FOR_KERNEL_LEVELS(Projection);

}  // namespace
