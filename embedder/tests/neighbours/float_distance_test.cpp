// The single-precision kernel: every pair equals the float sum over the
// rounded coordinates in order (fused where the level fuses), whatever its
// place in a tile or a partial panel, and nothing outside the asked range is
// written; the scan for values below a bound at every level.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernel_levels.h"
#include "neighbours/float_distances.h"

namespace {

float plain_float_distance(const double* a, const double* b, int32_t D, bool fused) {
    float s = 0.0f;
    for (int32_t t = 0; t < D; ++t) {
        const float diff = static_cast<float>(b[t]) - static_cast<float>(a[t]);
        s = fused ? std::fma(diff, diff, s) : s + diff * diff;
    }
    return s;
}

struct float_shape {
    int32_t points, D, row_first, row_count, col_first, col_last;
};

void PrintTo(const float_shape& s, std::ostream* os) {
    *os << s.row_count << " rows from " << s.row_first << " x columns " << s.col_first << ".."
        << s.col_last << " of " << s.points << ", D " << s.D;
}

class FloatDistanceShapes : public ::testing::TestWithParam<std::tuple<float_shape, kernel_level>> {
  protected:
    void SetUp() override { ASSERT_TRUE(level_.ok()); }

  private:
    kernel_level_scope level_{std::get<1>(GetParam())};
};

TEST_P(FloatDistanceShapes, EveryPairEqualsThePlainOrderedFloatSum) {
    const float_shape s = std::get<0>(GetParam());
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> data(static_cast<size_t>(s.points) * s.D);
    for (double& x : data) x = u(gen) * std::ldexp(1.0, static_cast<int>(gen() % 16) - 8);
    std::vector<const double*> rows;
    for (int32_t j = 0; j < s.points; ++j)
        rows.push_back(data.data() + static_cast<size_t>(j) * s.D);
    float_distance_columns points;
    ASSERT_TRUE(points.assign(rows.data(), s.points, s.D));
    const int32_t width = s.col_last - s.col_first;
    const float sentinel = -1.0f;
    // One spare entry per row, and one spare row, show any write outside.
    std::vector<float> out(static_cast<size_t>(s.row_count + 1) * (width + 1), sentinel);
    float_distance_rows(points, s.row_first, s.row_count, s.col_first, s.col_last, out.data(),
                        width + 1);
    const bool fused = std::get<1>(GetParam()) != kernel_level::baseline;
    for (int32_t r = 0; r < s.row_count; ++r) {
        for (int32_t j = s.col_first; j < s.col_last; ++j) {
            const float want = plain_float_distance(rows[s.row_first + r], rows[j], s.D, fused);
            ASSERT_EQ(out[static_cast<size_t>(r) * (width + 1) + (j - s.col_first)], want)
                << "row " << s.row_first + r << " column " << j;
        }
        ASSERT_EQ(out[static_cast<size_t>(r) * (width + 1) + width], sentinel) << "row " << r;
    }
    for (int32_t j = 0; j <= width; ++j)
        ASSERT_EQ(out[static_cast<size_t>(s.row_count) * (width + 1) + j], sentinel)
            << "past the last row";
}

// Row counts around the tile height (4, from rows inside a panel), column
// counts around the panel (16) and tile (48) widths, ranges starting inside
// a panel, D = 0, 1 and many.
INSTANTIATE_TEST_SUITE_P(
    Kernel, FloatDistanceShapes,
    ::testing::Combine(
        ::testing::Values(float_shape{1, 5, 0, 1, 0, 1}, float_shape{7, 3, 2, 5, 0, 7},
                          float_shape{16, 16, 0, 16, 0, 16}, float_shape{17, 1, 13, 4, 0, 17},
                          float_shape{49, 33, 5, 9, 0, 49}, float_shape{100, 70, 30, 7, 17, 18},
                          float_shape{60, 17, 45, 15, 3, 59},
                          float_shape{40, 0, 0, 40, 0, 40}, float_shape{35, 784, 31, 4, 5, 35}),
        ::testing::ValuesIn(kernel_levels_supported())),
    [](const auto& param_info) {
        const float_shape& s = std::get<0>(param_info.param);
        return "rows" + std::to_string(s.row_first) + "plus" + std::to_string(s.row_count) +
               "_cols" + std::to_string(s.col_first) + "to" + std::to_string(s.col_last) + "of" +
               std::to_string(s.points) + "_D" + std::to_string(s.D) + "_" +
               kernel_level_name(std::get<1>(param_info.param));
    });

class FirstBelow : public KernelLevelTest {};

struct below_case {
    int32_t n, from;
    std::vector<int32_t> low;  // positions holding a value below the bound
    bool nan_before;           // NaN everywhere else from `from` on
};

TEST_P(FirstBelow, FindsTheFirstValueBelowTheBound) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const below_case cases[] = {
        {0, 0, {}, false},           {5, 0, {}, false},
        {5, 0, {4}, false},          {16, 0, {15}, false},
        {17, 0, {16}, false},        {40, 3, {2, 39}, false},
        {40, 3, {3}, false},         {40, 20, {18, 33, 34}, true},
        {100, 0, {}, true},          {100, 99, {99}, false},
        {64, 1, {0, 31, 32}, false},
    };
    for (const below_case& c : cases) {
        std::vector<float> f(static_cast<size_t>(c.n), c.nan_before ? nan : 2.0f);
        for (int32_t at : c.low) f[static_cast<size_t>(at)] = 0.5f;
        int32_t want = c.n;
        for (int32_t at : c.low)
            if (at >= c.from) want = std::min(want, at);
        EXPECT_EQ(first_below(f.data(), c.from, c.n, 1.0f), want)
            << c.n << " values from " << c.from;
        // A value equal to the bound is not below it.
        EXPECT_EQ(first_below(f.data(), c.from, c.n, 0.5f), c.n) << c.n << " values, bound equal";
    }
}

INSTANTIATE_FOR_KERNEL_LEVELS(FirstBelow);

}  // namespace
