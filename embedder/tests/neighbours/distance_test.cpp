// The distance kernel: every pair equals the plain sum over the coordinates
// in order (fused multiply-adds where the kernel fuses them), whatever its
// place in a tile, in a partial panel or in a column range.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <random>
#include <tuple>
#include <vector>

#include "neighbours/distances.h"
#include "kernel_levels.h"

namespace {

double plain_distance(const double* a, const double* b, int32_t D, bool fused) {
    double s = 0.0;
    for (int32_t t = 0; t < D; ++t) {
        const double diff = b[t] - a[t];
        s = fused ? std::fma(diff, diff, s) : s + diff * diff;
    }
    return s;
}

struct points {
    std::vector<double> data;
    std::vector<const double*> ptr;
    points(int32_t count, int32_t D, unsigned seed) : data(static_cast<size_t>(count) * D) {
        std::mt19937_64 gen(seed);
        // Values of many magnitudes, so that the order of the sum shows in
        // the last bits.
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& x : data) x = u(gen) * std::ldexp(1.0, static_cast<int>(gen() % 20) - 10);
        for (int32_t j = 0; j < count; ++j) ptr.push_back(data.data() + static_cast<size_t>(j) * D);
    }
};

struct shape {
    int32_t rows, cols, D, col_first, col_last;
};

void PrintTo(const shape& s, std::ostream* os) {
    *os << s.rows << " rows x columns " << s.col_first << ".." << s.col_last << " of " << s.cols
        << ", D " << s.D;
}

// Every shape at every kernel level.
class DistanceShapes : public ::testing::TestWithParam<std::tuple<shape, kernel_level>> {
  protected:
    void SetUp() override { ASSERT_TRUE(level_.ok()); }

  private:
    kernel_level_scope level_{std::get<1>(GetParam())};
};

TEST_P(DistanceShapes, EveryPairEqualsThePlainOrderedSum) {
    const shape s = std::get<0>(GetParam());
    const points r(s.rows, s.D, 1);
    const points c(s.cols, s.D, 2);
    distance_columns cols;
    ASSERT_TRUE(cols.assign(c.ptr.data(), s.cols, s.D));
    const int32_t width = s.col_last - s.col_first;
    const double sentinel = -1.0;
    // One spare entry per row shows any write past the requested range.
    std::vector<double> out(static_cast<size_t>(s.rows) * (width + 1), sentinel);
    distance_rows(cols, r.ptr.data(), s.rows, s.col_first, s.col_last, out.data(), width + 1);
    const bool fused = distance_kernel_fuses();
    for (int32_t i = 0; i < s.rows; ++i) {
        for (int32_t j = s.col_first; j < s.col_last; ++j) {
            const double want = plain_distance(r.ptr[i], c.ptr[j], s.D, fused);
            ASSERT_EQ(out[static_cast<size_t>(i) * (width + 1) + (j - s.col_first)], want)
                << "row " << i << " column " << j;
        }
        ASSERT_EQ(out[static_cast<size_t>(i) * (width + 1) + width], sentinel) << "row " << i;
    }
}

// Row counts around the tile height (4), column counts around the panel
// width (8) and tile width (24), ranges starting inside a panel, D = 0, 1
// and more than a cache line of coordinates.
INSTANTIATE_TEST_SUITE_P(
    Kernel, DistanceShapes,
    ::testing::Combine(::testing::Values(shape{1, 1, 5, 0, 1}, shape{3, 7, 3, 0, 7},
                                         shape{4, 8, 16, 0, 8}, shape{5, 9, 1, 0, 9},
                                         shape{7, 23, 33, 0, 23}, shape{9, 25, 64, 0, 25},
                                         shape{13, 50, 17, 3, 47}, shape{6, 100, 70, 17, 18},
                                         shape{4, 40, 0, 0, 40}, shape{2, 30, 784, 5, 30}),
                       ::testing::ValuesIn(kernel_levels_supported())),
    [](const auto& param_info) {
        const shape& s = std::get<0>(param_info.param);
        return "rows" + std::to_string(s.rows) + "_cols" + std::to_string(s.col_first) + "to" +
               std::to_string(s.col_last) + "of" + std::to_string(s.cols) + "_D" +
               std::to_string(s.D) + "_" + kernel_level_name(std::get<1>(param_info.param));
    });

// The baseline kernel rounds after every multiplication, the wider ones
// fuse: that is the only difference between levels.
TEST(DistanceLevels, OnlyTheBaselineKernelRoundsEveryProduct) {
    for (kernel_level level : kernel_levels_supported()) {
        kernel_level_scope scope(level);
        ASSERT_TRUE(scope.ok());
        EXPECT_EQ(distance_kernel_fuses(), level != kernel_level::baseline)
            << kernel_level_name(level);
    }
}

class Distance : public KernelLevelTest {};

TEST_P(Distance, IsSymmetricAndZeroForAPointAndItself) {
    const points p(20, 37, 3);
    distance_columns cols;
    ASSERT_TRUE(cols.assign(p.ptr.data(), 20, 37));
    std::vector<double> out(400);
    distance_rows(cols, p.ptr.data(), 20, 0, 20, out.data(), 20);
    for (int32_t i = 0; i < 20; ++i) {
        EXPECT_EQ(out[i * 20 + i], 0.0);
        for (int32_t j = 0; j < 20; ++j) {
            EXPECT_EQ(out[i * 20 + j], out[j * 20 + i]) << i << ", " << j;
            EXPECT_EQ(out[i * 20 + j], pair_distance(p.ptr[i], p.ptr[j], 37));
        }
    }
}

TEST_P(Distance, BlockOfRowPointersEqualsThePanels) {
    const points r(6, 11, 4);
    const points c(13, 11, 5);
    std::vector<double> a(6 * 13), b(6 * 13);
    ASSERT_TRUE(distance_block(r.ptr.data(), 6, c.ptr.data(), 13, 11, a.data(), 13));
    distance_columns cols;
    ASSERT_TRUE(cols.assign(c.ptr.data(), 13, 11));
    distance_rows(cols, r.ptr.data(), 6, 0, 13, b.data(), 13);
    EXPECT_EQ(a, b);
}

// The pair routine computes each pair with the block kernel's arithmetic:
// the same bits for every count (the eight-pair groups and every tail
// length) and either order of the pair.
TEST_P(Distance, PairsEqualTheBlockKernel) {
    for (const int32_t D : {1, 7, 16, 131}) {
        const points r(3, D, 6);
        const points c(19, D, 7);
        distance_columns cols;
        ASSERT_TRUE(cols.assign(c.ptr.data(), 19, D));
        std::vector<double> block(3 * 19);
        distance_rows(cols, r.ptr.data(), 3, 0, 19, block.data(), 19);
        std::vector<const double*> a, b;
        for (int32_t m = 0; m < 19; ++m) {
            a.push_back(r.ptr[m % 3]);
            b.push_back(c.ptr[m]);
        }
        for (int32_t count = 0; count <= 19; ++count) {
            std::vector<double> got(20, -1.0), back(20, -1.0);
            distance_pairs(a.data(), b.data(), count, D, got.data());
            distance_pairs(b.data(), a.data(), count, D, back.data());
            for (int32_t m = 0; m < count; ++m) {
                const double want = block[static_cast<size_t>(m % 3) * 19 + m];
                ASSERT_EQ(got[m], want) << "D " << D << ", " << count << " pairs, pair " << m;
                ASSERT_EQ(back[m], want) << "D " << D << ", pair " << m << " the other way";
            }
            ASSERT_EQ(got[count], -1.0) << "written past " << count << " pairs";
        }
    }
}

INSTANTIATE_FOR_KERNEL_LEVELS(Distance);

}  // namespace
