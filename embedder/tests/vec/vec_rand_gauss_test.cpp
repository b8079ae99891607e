// The normal generator against a second, deliberately plain transcription of
// the generator, and its contract on odd counts and seeds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "vec_levels.h"

namespace {

// Plain transcription: the lagged values kept in a growing list, the borrow
// and the congruential value as named variables, 64-bit arithmetic reduced
// by hand.
struct PlainGauss {
    std::vector<int64_t> z;  // z[k], oldest first
    int64_t borrow = 1;
    int64_t w = 1131199209;

    static int64_t next_congruential(int64_t v) { return (69069 * v + 1013904243) % 4294967296; }
    static int64_t as_signed(int64_t v) {
        v %= 4294967296;
        if (v < 0) v += 4294967296;
        return v >= 2147483648 ? v - 4294967296 : v;
    }

    explicit PlainGauss(int32_t seed) {
        const int64_t s = seed < 0 ? seed + 4294967296LL : seed;
        z.push_back(s);                                        // z2 = seed
        z.push_back(next_congruential(s));                     // z1
        z.push_back(next_congruential(next_congruential(s)));  // z0, the newest
    }
    double uniform() {
        const size_t k = z.size();
        const int64_t d = as_signed(z[k - 2] - z[k - 3] - borrow);
        int64_t zk;
        if (d < 0) {
            zk = d - 18;
            borrow = 1;
        } else {
            zk = d;
            borrow = 0;
        }
        zk = as_signed(zk);
        z.push_back(zk < 0 ? zk + 4294967296 : zk);
        w = next_congruential(w);
        return static_cast<double>(as_signed(zk + w)) * 4.656612873077e-10;
    }
    std::vector<double> draw(int n, double mean, double deviation) {
        std::vector<double> out;
        while (static_cast<int>(out.size()) < n) {
            double u1, u2, s;
            do {
                u1 = uniform();
                u2 = uniform();
                s = u1 * u1 + u2 * u2;
            } while (s >= 1.0 || s == 0.0);
            const double f = std::sqrt(-2.0 * std::log(s) / s);
            out.push_back(mean + deviation * f * u2);
            if (static_cast<int>(out.size()) < n) out.push_back(mean + deviation * f * u1);
        }
        return out;
    }
    int32_t seed_after() const { return static_cast<int32_t>(as_signed(z.back())); }
};

class VecRandGauss : public VecLevelTest {};

TEST_P(VecRandGauss, MatchesThePlainGenerator) {
    for (int32_t seed : {0, 1, 42, -1, 2147483647, -2147483647 - 1, 123456789}) {
        for (int32_t n : {1, 2, 7, 100}) {
            PlainGauss plain(seed);
            const auto want = plain.draw(n, 0.5, 2.0);
            std::vector<double> got(n);
            int32_t s = seed;
            ASSERT_EQ(vec_rand_gauss(got.data(), n, 0.5, 2.0, &s), VEC_OK);
            for (int32_t i = 0; i < n; ++i) {
                ASSERT_EQ(got[i], want[i]) << "seed " << seed << " element " << i;
            }
            EXPECT_EQ(s, plain.seed_after()) << "seed " << seed << " n " << n;
        }
    }
}

// The first pair for seed 1, worked out separately (Python, exact integers):
// z2 = 1, z1 = 1013973312, z0 = 1399862195; the first difference z1 - z2 - 1 =
// 1013973310 is not negative, so z = 1013973310 with no borrow, and with the
// advanced w the uniforms are u1 = -0.56764337141062, u2 = -0.08785184565930819;
// s = 0.32993694389216205 < 1 is accepted, so the outputs are f u2, then f u1.
TEST_P(VecRandGauss, FirstPairOfSeedOneWorkedOutSeparately) {
    PlainGauss plain(1);
    EXPECT_EQ(plain.z[2], 1399862195);
    EXPECT_EQ(plain.uniform(), -0.56764337141062);
    EXPECT_EQ(plain.uniform(), -0.08785184565930819);
    double v[3] = {0.0, 0.0, 0.0};
    int32_t seed = 1;
    ASSERT_EQ(vec_rand_gauss(v, 3, 0.0, 1.0, &seed), VEC_OK);
    EXPECT_DOUBLE_EQ(v[0], -0.22776529121389927);
    EXPECT_DOUBLE_EQ(v[1], -1.4716760567144764);
}

TEST_P(VecRandGauss, OddCountWritesEveryElementOnceAndNothingMore) {
    for (int32_t n : {1, 3, 9, 101}) {
        std::vector<double> v(n + 4, -1e300);
        int32_t seed = 99;
        ASSERT_EQ(vec_rand_gauss(v.data(), n, 10.0, 0.0, &seed), VEC_OK);
        for (int32_t i = 0; i < n; ++i) EXPECT_EQ(v[i], 10.0) << i;  // deviation 0: the mean
        for (int32_t i = n; i < n + 4; ++i) EXPECT_EQ(v[i], -1e300);
    }
}

TEST_P(VecRandGauss, SameSeedSameValuesAndSameNewSeed) {
    std::vector<double> a(51), b(51);
    int32_t sa = 2718, sb = 2718;
    ASSERT_EQ(vec_rand_gauss(a.data(), 51, 0.0, 1.0, &sa), VEC_OK);
    ASSERT_EQ(vec_rand_gauss(b.data(), 51, 0.0, 1.0, &sb), VEC_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(sa, sb);
    EXPECT_NE(sa, 2718);
    // Continuing from the new seed gives new values.
    ASSERT_EQ(vec_rand_gauss(b.data(), 51, 0.0, 1.0, &sb), VEC_OK);
    EXPECT_NE(a, b);
}

TEST_P(VecRandGauss, ValuesLookNormal) {
    const int32_t n = 200001;
    std::vector<double> v(n);
    int32_t seed = 7;
    ASSERT_EQ(vec_rand_gauss(v.data(), n, 3.0, 2.0, &seed), VEC_OK);
    double mean = 0.0, var = 0.0;
    for (double x : v) mean += x;
    mean /= n;
    for (double x : v) var += (x - mean) * (x - mean);
    var /= n - 1;
    EXPECT_NEAR(mean, 3.0, 0.02);
    EXPECT_NEAR(var, 4.0, 0.05);
}

INSTANTIATE_FOR_ALL_VEC_LEVELS(VecRandGauss);

}  // namespace
