// Exponential and logarithm at every level: within one unit in the last
// place of an extended-precision reference over many arguments, bit for bit
// equal to level 0, and the documented behaviour at the edges.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "vec_levels.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Largest argument with a finite exponential; its negation bounds the
// arguments whose exponential may be subnormal.
constexpr double kExpLimit = 0x1.62e42fefa39efp+9;

// Distance of y from the reference in units in the last place of the double
// nearest the reference (subnormal results count in units of 2^-1074).
double ulp_error(double y, long double ref) {
    if (std::isinf(y) || std::isnan(y)) return std::numeric_limits<double>::infinity();
    const int e = std::max(std::ilogb(static_cast<double>(ref)), -1022);
    const long double ulp = std::ldexp(1.0L, e - 52);
    return static_cast<double>(std::fabs(static_cast<long double>(y) - ref) / ulp);
}

std::vector<double> exp_arguments() {
    std::mt19937_64 gen(2024);
    std::vector<double> v;
    auto uniform = [&](double lo, double hi, int count) {
        std::uniform_real_distribution<double> d(lo, hi);
        for (int i = 0; i < count; ++i) v.push_back(d(gen));
    };
    uniform(-kExpLimit, kExpLimit, 120000);
    uniform(-1.0, 1.0, 40000);
    uniform(-kExpLimit, -708.0, 20000);  // subnormal and smallest normal results
    uniform(700.0, kExpLimit, 20000);    // near overflow
    uniform(-1e-8, 1e-8, 5000);
    for (int k = -60; k <= 9; ++k) {  // powers of two and their neighbours
        const double p = std::ldexp(1.0, k);
        for (double x : {p, -p, std::nextafter(p, 0.0), -std::nextafter(p, 1e300)}) {
            if (std::fabs(x) <= kExpLimit) v.push_back(x);
        }
    }
    for (double x : {0.0, -0.0, 1.0, -1.0, kExpLimit, -kExpLimit, -708.3964185322641,
                     -708.39641853226425, 709.0, -745.0 + 1e-9}) {
        if (std::fabs(x) <= kExpLimit) v.push_back(x);
    }
    return v;
}

std::vector<double> ln_arguments() {
    std::mt19937_64 gen(4048);
    std::vector<double> v;
    std::uniform_real_distribution<double> log_range(-744.0, 709.7);
    for (int i = 0; i < 120000; ++i) v.push_back(std::exp(log_range(gen)));
    std::uniform_real_distribution<double> near_one(-0.02, 0.02);
    for (int i = 0; i < 40000; ++i) v.push_back(1.0 + near_one(gen));
    std::uniform_int_distribution<uint64_t> finite_bits(1, 0x7FEFFFFFFFFFFFFF);
    for (int i = 0; i < 40000; ++i) v.push_back(from_bits_of(finite_bits(gen)));
    std::uniform_int_distribution<uint64_t> subnormal_bits(1, 0x000FFFFFFFFFFFFF);
    for (int i = 0; i < 10000; ++i) v.push_back(from_bits_of(subnormal_bits(gen)));
    for (int k = 1; k <= 64; ++k) {
        v.push_back(1.0 + k * DBL_EPSILON);
        v.push_back(1.0 - k * DBL_EPSILON / 2);
    }
    for (double x : {1.0, 2.0, 0.5, 10.0, DBL_MIN, DBL_MAX, 5e-324, std::nextafter(1.0, 0.0),
                     0.984375, 1.03125, 0.703125, 1.40625, std::nextafter(0.984375, 0.0),
                     std::nextafter(1.03125, 0.0)}) {
        v.push_back(x);
    }
    return v;
}

class VecMath : public VecLevelTest {};

TEST_P(VecMath, ExpIsWithinOneUlpAndEqualToLevelZero) {
    const auto args = exp_arguments();
    const int32_t n = static_cast<int32_t>(args.size());
    VecBlock x(args), x0(args);
    ASSERT_EQ(vec_exp(x.get(), n), VEC_OK);
    ASSERT_EQ(vec_impl_scalar.exp(x0.get(), n), VEC_OK);
    double worst = 0.0, worst_at = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits_of(x[i]), bits_of(x0[i])) << "exp(" << args[i] << ")";
        const double e = ulp_error(x[i], std::exp(static_cast<long double>(args[i])));
        if (e > worst) {
            worst = e;
            worst_at = args[i];
        }
    }
    EXPECT_LT(worst, 1.0) << "worst at " << worst_at;
    RecordProperty("exp_worst_ulp", std::to_string(worst));
}

TEST_P(VecMath, LnIsWithinOneUlpAndEqualToLevelZero) {
    const auto args = ln_arguments();
    const int32_t n = static_cast<int32_t>(args.size());
    VecBlock x(args), x0(args);
    ASSERT_EQ(vec_ln(x.get(), n), VEC_OK);
    ASSERT_EQ(vec_impl_scalar.ln(x0.get(), n), VEC_OK);
    double worst = 0.0, worst_at = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(bits_of(x[i]), bits_of(x0[i])) << "ln(" << args[i] << ")";
        const long double ref = std::log(static_cast<long double>(args[i]));
        const double e = args[i] == 1.0 ? std::fabs(x[i]) : ulp_error(x[i], ref);
        if (e > worst) {
            worst = e;
            worst_at = args[i];
        }
    }
    EXPECT_LT(worst, 1.0) << "worst at " << worst_at;
    RecordProperty("ln_worst_ulp", std::to_string(worst));
}

struct EdgeCase {
    double x;
    double want;  // compared bit for bit; NaN means any NaN
};

TEST_P(VecMath, ExpEdges) {
    const std::vector<EdgeCase> cases = {
        {0.0, 1.0},
        {-0.0, 1.0},
        {kExpLimit, 0x1.fffffffffff2ap+1023},
        {std::nextafter(kExpLimit, kInf), kInf},
        {710.0, kInf},
        {1e300, kInf},
        {kInf, kInf},
        {std::nextafter(-kExpLimit, -kInf), 0.0},  // below -709.78: always +0
        {-710.0, 0.0},
        {-745.2, 0.0},
        {-1e300, 0.0},
        {-kInf, 0.0},
        {kNaN, kNaN},
        {-kNaN, kNaN},
        {1e-300, 1.0},
        {-1e-300, 1.0},
    };
    // The whole table goes through in one call (vector lanes and tail mixed)
    // and element by element.
    std::vector<double> all;
    for (const auto& c : cases) all.push_back(c.x);
    VecBlock x(all);
    ASSERT_EQ(vec_exp(x.get(), static_cast<int32_t>(all.size())), VEC_OK);
    for (size_t i = 0; i < cases.size(); ++i) {
        double one = cases[i].x;
        ASSERT_EQ(vec_exp(&one, 1), VEC_OK);
        for (double got : {x[static_cast<int32_t>(i)], one}) {
            if (std::isnan(cases[i].want)) {
                EXPECT_TRUE(std::isnan(got)) << "exp(" << cases[i].x << ")";
            } else {
                EXPECT_EQ(bits_of(got), bits_of(cases[i].want))
                    << "exp(" << cases[i].x << ") = " << got;
            }
        }
    }
    // Between -709.78 and -708.4 the results are subnormal, within one unit
    // of 2^-1074, and never negative or NaN.
    for (double a = -kExpLimit; a < -708.39; a += 0.0137) {
        double y = a;
        ASSERT_EQ(vec_exp(&y, 1), VEC_OK);
        EXPECT_GE(y, 0.0);
        EXPECT_LT(y, DBL_MIN * 1.0001);
        EXPECT_LT(ulp_error(y, std::exp(static_cast<long double>(a))), 1.0) << a;
    }
}

TEST_P(VecMath, LnEdges) {
    const std::vector<EdgeCase> cases = {
        {1.0, 0.0},    {kInf, kInf},    {0.0, -kInf}, {-0.0, -kInf}, {-1.0, kNaN},
        {-kInf, kNaN}, {-5e-324, kNaN}, {kNaN, kNaN}, {-kNaN, kNaN}, {2.0, 0x1.62e42fefa39efp-1},
    };
    for (const auto& c : cases) {
        double y = c.x;
        vec_ln(&y, 1);
        if (std::isnan(c.want)) {
            EXPECT_TRUE(std::isnan(y)) << "ln(" << c.x << ")";
        } else {
            EXPECT_EQ(bits_of(y), bits_of(c.want)) << "ln(" << c.x << ") = " << y;
        }
    }
}

// The status names the first exceptional element: 7 for a zero (either
// sign), 8 for anything else with the sign bit set; every element is still
// written.
TEST_P(VecMath, LnStatusNamesTheFirstExceptionalElement) {
    for (int32_t n : {1, 3, 8, 21}) {
        for (int32_t at = 0; at < n; ++at) {
            for (double bad : {0.0, -0.0, -2.0, -kInf, -kNaN}) {
                std::vector<double> v(n, std::exp(1.0));
                v[at] = bad;
                if (at + 1 < n)
                    v[n - 1] = bad == 0.0 ? -3.0 : 0.0;  // a later one of the other kind
                VecBlock x(v);
                const int32_t want = bad == 0.0 ? VEC_LN_OF_ZERO : VEC_LN_OF_NEGATIVE;
                EXPECT_EQ(vec_ln(x.get(), n), want) << n << " " << at << " " << bad;
                if (bad == 0.0) {
                    EXPECT_EQ(x[at], -kInf);
                } else {
                    EXPECT_TRUE(std::isnan(x[at]));
                }
                if (at != 0) {
                    EXPECT_EQ(x[0], 1.0);
                }
            }
        }
    }
    const std::vector<double> fine = {kNaN, kInf, 1e-320, 3.0};
    VecBlock x(fine);
    EXPECT_EQ(vec_ln(x.get(), 4), VEC_OK);
}

INSTANTIATE_FOR_ALL_VEC_LEVELS(VecMath);

}  // namespace
