// The field a placed point feels: the grid's reading against direct sums,
// and the placement kernel's reading against the grid's own, on every
// kernel level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "gradient/reference_field.h"
#include "kernel_levels.h"
#include "optimise/placed_point.h"

namespace {

// Two clusters and a sparse spread, d coordinates a point, about 30 units
// across at scale 1.
std::vector<double> layout(int32_t n, int32_t d, uint64_t seed, double scale = 1.0) {
    std::mt19937_64 draw(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> Y(static_cast<size_t>(n) * d);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t c = 0; c < d; ++c) {
            const double centre = i % 3 == 0 ? -6.0 : (i % 3 == 1 ? 5.0 : 0.0);
            const double spread = i % 3 == 2 ? 8.0 : 1.5;
            Y[static_cast<size_t>(i) * d + c] = scale * (centre + spread * g(draw));
        }
    return Y;
}

// Points to read at: inside the reference's extent, and beyond it on every
// side (clamped into the box first, as the optimisation does).
std::vector<double> probes(const std::vector<double>& Y, int32_t d, int32_t count, uint64_t seed) {
    double lo[3], hi[3];
    for (int32_t c = 0; c < d; ++c) {
        lo[c] = hi[c] = Y[c];
        for (size_t i = c; i < Y.size(); i += d) {
            lo[c] = std::min(lo[c], Y[i]);
            hi[c] = std::max(hi[c], Y[i]);
        }
    }
    std::mt19937_64 draw(seed);
    std::vector<double> X(static_cast<size_t>(count) * d);
    for (int32_t i = 0; i < count; ++i)
        for (int32_t c = 0; c < d; ++c) {
            const double w = hi[c] - lo[c];
            std::uniform_real_distribution<double> u(lo[c] - 0.3 * w, hi[c] + 0.3 * w);
            X[static_cast<size_t>(i) * d + c] = u(draw);
        }
    return X;
}

class PlacedPointField : public KernelLevelTest {};

TEST_P(PlacedPointField, TheKernelReadsTheGridsOwnValuesBitForBit) {
    for (const int32_t d : {2, 3}) {
        const int32_t n = 3000;
        const std::vector<double> Y = layout(n, d, 5 + d);
        reference_field field;
        ASSERT_TRUE(field.build(Y.data(), n, d).ok());
        std::vector<double> X = probes(Y, d, 500, 9);
        for (int32_t i = 0; i < 500; ++i) {
            double* x = &X[static_cast<size_t>(i) * d];
            field.clamp(x);
            double want[3] = {0.0, 0.0, 0.0}, got[3] = {0.0, 0.0, 0.0};
            field.at(x, want);
            read_reference_field(field, d, x, got);
            EXPECT_EQ(std::memcmp(want, got, sizeof want), 0)
                << "d " << d << " point " << i << ": " << want[0] << " " << got[0];
        }
    }
}

INSTANTIATE_FOR_KERNEL_LEVELS(PlacedPointField);

// The interpolated field against sum_j k_j^2 (x - y_j) summed directly:
// within 1e-3 of the largest force on the probes, where the grid keeps its
// node spacing (in 3-D up to about 13 units across: 128 nodes; wider 3-D
// maps get a coarser grid).
TEST(ReferenceField, AgreesWithDirectSums) {
    for (const int32_t d : {2, 3}) {
        const int32_t n = 2000;
        const std::vector<double> Y = layout(n, d, 21 + d, d == 2 ? 1.0 : 0.3);
        reference_field field;
        ASSERT_TRUE(field.build(Y.data(), n, d).ok());
        std::vector<double> X = probes(Y, d, 200, 4);
        std::vector<double> got(X.size()), want(X.size());
        double largest = 0.0;
        for (int32_t i = 0; i < 200; ++i) {
            double* x = &X[static_cast<size_t>(i) * d];
            field.clamp(x);
            double F[3] = {0.0, 0.0, 0.0};
            field.at(x, F);
            double S[3] = {0.0, 0.0, 0.0};
            for (int32_t j = 0; j < n; ++j) {
                double r2 = 0.0, diff[3];
                for (int32_t c = 0; c < d; ++c) {
                    diff[c] = x[c] - Y[static_cast<size_t>(j) * d + c];
                    r2 += diff[c] * diff[c];
                }
                const double k = 1.0 / (1.0 + r2);
                for (int32_t c = 0; c < d; ++c) S[c] += k * k * diff[c];
            }
            for (int32_t c = 0; c < d; ++c) {
                got[static_cast<size_t>(i) * d + c] = F[c];
                want[static_cast<size_t>(i) * d + c] = S[c];
                largest = std::max(largest, std::fabs(S[c]));
            }
        }
        double worst = 0.0;
        for (size_t e = 0; e < got.size(); ++e) worst = std::max(worst, std::fabs(got[e] - want[e]));
        EXPECT_LT(worst, 1e-3 * largest) << "d " << d << ": " << worst << " of " << largest;
    }
}

}  // namespace
