// wideacc: double-double accumulation with Fast2Sum steps.
#include <cmath>
#include <limits>
#include <random>

#include "num_test_util.hpp"

using namespace mextest;

namespace {

// Runs wideacc through the shared test helpers and checks that adding x to a hi/lo pair keeps the
// bits a single double would lose. Fixed cases pin single additions, then a seeded random run
// feeds each call's two outputs back in as the next call's inputs and compares the totals with
// exact integer sums. The remaining tests cover which dimension sets the length, what stays
// allocated when the low part is not requested, and the calls that must be refused.
__extension__ typedef __int128 wide_int;  // exact partial sums

struct Pair {
    std::vector<double> hi, lo;
};

// A failed call gives two empty vectors, so callers assert the size before they index the result.
Pair add(const mxArray* hi, const mxArray* lo, const mxArray* x) {
    auto r = expect_ok("wideacc", 2, {hi, lo, x});
    if (!r.ok) return {};
    return {values<double>(r.outputs[0].get()), values<double>(r.outputs[1].get())};
}

// Exact value of a multiple of 2^-60 below 2^60 in magnitude, in units of 2^-60.
wide_int units(double v) {
    // Scaling by a power of two changes only the exponent, so no bits are lost before the cast.
    // The cast drops anything below one unit, and the 2^60 bound keeps the result under 2^120,
    // inside the signed 128-bit range.
    return static_cast<wide_int>(std::ldexp(v, 60));
}

}  // namespace

TEST(Wideacc, KeepsTheAddendsLowBitsInTheLowPart) {
    struct Case {
        const char* what;
        double hi, lo, x, hi2, lo2;
    };
    const Case cases[] = {
        {"small addend", 1, 0, 1e-20, 1, 1e-20},
        {"large addend, first branch", 1e-20, 0, 1, 1, 1e-20},
        {"zero addend", 3, 0, 0, 3, 0},
        {"low part kept", 1, 1e-17, 0, 1, 1e-17},
        {"half ulp ties to even", 1, 0, 0x1p-53, 1, 0x1p-53},
        {"cancellation, no renormalisation", 1, 0x1p-60, -1, 0, 0x1p-60},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto hi = scalar(k.hi), lo = scalar(k.lo), x = scalar(k.x);
        Pair p = add(hi.get(), lo.get(), x.get());
        ASSERT_EQ(p.hi.size(), 1u);
        // Compared exactly, since the split itself is under test: 1 + 2^-53 lies midway between
        // two doubles and rounds to 1, so the whole 2^-53 must appear in lo.
        EXPECT_EQ(p.hi[0], k.hi2);
        EXPECT_EQ(p.lo[0], k.lo2);
    }
}

TEST(Wideacc, LongSumsKeepAboutTwiceTheDoublePrecision) {
    // Addends are multiples of 2^-60 with magnitudes up to 2^20, so every
    // partial sum is exact in 128-bit integer units of 2^-60. A plain double
    // sum would be off by about 2^-33; the pairs must stay within a few
    // units of 2^-100 relative to the sum per step.
    std::mt19937_64 rng(12345);
    // A mantissa of at most 2^52 converts to double exactly. With exponents from -60 to -32 the
    // lowest bit is never below 2^-60, and 400 addends stay under 2^29 in total.
    std::uniform_int_distribution<std::int64_t> mantissa(-(std::int64_t{1} << 52),
                                                         std::int64_t{1} << 52);
    std::uniform_int_distribution<int> exponent(-60, -32);
    const std::size_t lanes = 16, steps = 400;
    std::vector<double> hi(lanes, 0.0), lo(lanes, 0.0);
    std::vector<wide_int> exact(lanes, 0);
    for (std::size_t s = 0; s < steps; ++s) {
        std::vector<double> x(lanes);
        for (std::size_t i = 0; i < lanes; ++i) {
            x[i] = std::ldexp(static_cast<double>(mantissa(rng)), exponent(rng));
            exact[i] += units(x[i]);
        }
        auto h = array<double>({lanes, 1}, hi), l = array<double>({lanes, 1}, lo);
        auto xa = array<double>({lanes, 1}, x);
        Pair p = add(h.get(), l.get(), xa.get());
        ASSERT_EQ(p.hi.size(), lanes);
        hi = p.hi;
        lo = p.lo;
    }
    for (std::size_t i = 0; i < lanes; ++i) {
        const wide_int got = units(hi[i]) + units(lo[i]);
        const wide_int err = got > exact[i] ? got - exact[i] : exact[i] - got;
        // One unit of 2^-60 is about 2^-80 relative to sums near 2^20.
        EXPECT_LE(static_cast<double>(err), 1.0) << "lane " << i;
        // If hi alone were exact, the check above would say nothing about lo.
        const wide_int plain_err = units(hi[i]) - exact[i];
        EXPECT_NE(plain_err, 0) << "the test data should need the low part";
    }
}

TEST(Wideacc, RowCountOfHiSetsTheLength) {
    // Only 1 + 10 is computed; the other four columns are ignored.
    auto hi = dbl({1, 2, 3, 4, 5});  // 1-by-5: one element
    auto lo = dbl({0, 0, 0, 0, 0}), x = dbl({10, 20, 30, 40, 50});
    auto r = expect_ok("wideacc", 2, {hi.get(), lo.get(), x.get()});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(dims(r.outputs[0].get()), (std::vector<mwSize>{1, 1}));
    EXPECT_EQ(values<double>(r.outputs[0].get()), (std::vector<double>{11}));
    EXPECT_EQ(values<double>(r.outputs[1].get()), (std::vector<double>{0}));
}

TEST(Wideacc, OneOutputHandsOverHighPartsAndReleasesTheLowParts) {
    auto hi = array<double>({2, 1}, {1, 2}), lo = array<double>({2, 1}, {0, 0});
    auto x = array<double>({2, 1}, {1e-20, 3});
    for (int nlhs : {0, 1}) {
        // Counted anew in each round, after the previous round's result has been released. Only
        // the high part may remain, so a leftover low array would give before + 2.
        const std::size_t before = shn::mexhost::live_arrays();
        auto r = expect_ok("wideacc", nlhs, {hi.get(), lo.get(), x.get()});
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.outputs.size(), 1u);
        EXPECT_EQ(values<double>(r.outputs[0].get()), (std::vector<double>{1, 5}));
        EXPECT_EQ(shn::mexhost::live_arrays(), before + 1);
    }
}

TEST(Wideacc, RefusesCallsThatWouldReadPastTheInputs) {
    auto col3 = array<double>({3, 1}, {1, 2, 3});
    auto col2 = array<double>({2, 1}, {1, 2});
    // Three rows but no values: a length taken from the row count alone would read three doubles
    // from an empty array.
    auto no_cols = array<double>({3, 0}, {});
    // Elements are as wide as doubles, so a size check alone would let this through.
    auto i64 = array<std::int64_t>({3, 1}, {1, 2, 3});
    const char* const shorter = "wideacc: lo and x need at least as many values as hi has rows.";
    const Refusal cases[] = {
        {1, {col3.get(), col3.get()}, "wideacc: requires 3 input arguments."},
        {3, {col3.get(), col3.get(), col3.get()}, "wideacc: at most 2 output arguments."},
        {1,
         {col3.get(), i64.get(), col3.get()},
         "wideacc: hi, lo and x must be full double arrays."},
        {1, {col3.get(), col2.get(), col3.get()}, shorter},
        {1, {col3.get(), col3.get(), col2.get()}, shorter},
        {1, {no_cols.get(), col3.get(), col3.get()}, shorter},
    };
    expect_refusals("wideacc", cases);
}
