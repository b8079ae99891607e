// The calibration of one Gaussian row in a fixed order (the one that places
// points on a map): the same bits on every primitive and kernel level, the
// scalar level's calibration bit for bit, and a row that sums to 1 with the
// entropy asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "affinities/affinities.h"
#include "embedder.h"
#include "kernel_levels.h"
#include "vec/vec_dispatch.h"

namespace {

// Squared distances of a row of `count` neighbours, spread unevenly.
std::vector<double> distances_of(int32_t count) {
    std::vector<double> d(static_cast<size_t>(count));
    for (int32_t j = 0; j < count; ++j) d[j] = 0.05 + 0.013 * j + 0.01 * std::sin(1.7 * j);
    return d;
}

double perplexity_for(int32_t count) { return std::max(2.0, count / 3.0); }

struct Row {
    std::vector<double> p;
};

// Rows of several lengths: the vector tails of every width, and a map's k.
const int32_t kCounts[] = {5, 13, 31, 60, 90, 131};

class GaussianRow : public ::testing::Test {
protected:
    void SetUp() override {
        saved_primitive_ = get_primitive_level();
        saved_kernel_ = kernel_level_active();
    }
    void TearDown() override {
        vec_set_level(saved_primitive_);
        set_kernel_level(saved_kernel_);
    }
    static Row fixed_order(int32_t count) {
        const std::vector<double> d = distances_of(count);
        Row r;
        r.p.resize(static_cast<size_t>(count));
        std::vector<double> dp(static_cast<size_t>(count));
        calibrate_gaussian_row_in_fixed_order(d.data(), count, -1,
                                              std::log(perplexity_for(count)), r.p.data(),
                                              dp.data());
        return r;
    }

private:
    int32_t saved_primitive_ = 0;
    kernel_level saved_kernel_ = kernel_level::baseline;
};

TEST_F(GaussianRow, InFixedOrderIsTheSameBitsOnEveryPrimitiveAndKernelLevel) {
    for (const int32_t count : kCounts) {
        vec_set_level(0);
        const Row first = fixed_order(count);
        for (int32_t primitive = 0; primitive <= 3; ++primitive) {
            vec_set_level(primitive);
            for (const kernel_level level : kernel_levels_supported()) {
                ASSERT_TRUE(set_kernel_level(level));
                const Row r = fixed_order(count);
                EXPECT_EQ(std::memcmp(first.p.data(), r.p.data(), sizeof(double) * count), 0)
                    << count << " neighbours, primitive level " << primitive << ", kernel level "
                    << kernel_level_name(level);
            }
        }
    }
}

TEST_F(GaussianRow, InFixedOrderIsTheScalarLevelsCalibrationAndMeetsThePerplexity) {
    vec_set_level(0);
    for (const int32_t count : kCounts) {
        const std::vector<double> d = distances_of(count);
        const double log_perplexity = std::log(perplexity_for(count));
        std::vector<double> p(static_cast<size_t>(count)), dp(static_cast<size_t>(count));
        calibrate_gaussian_row(d.data(), count, -1, log_perplexity, p.data(), dp.data());
        const Row fixed = fixed_order(count);
        EXPECT_EQ(std::memcmp(p.data(), fixed.p.data(), sizeof(double) * count), 0) << count;
        double total = 0.0, entropy = 0.0;
        for (const double v : fixed.p) {
            ASSERT_GT(v, 0.0) << count;
            total += v;
            entropy -= v * std::log(v);
        }
        EXPECT_NEAR(total, 1.0, 1e-12) << count;
        EXPECT_NEAR(entropy, log_perplexity, 1e-4) << count;
    }
}

}  // namespace
