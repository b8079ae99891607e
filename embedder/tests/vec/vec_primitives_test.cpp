// Vector primitives at every level: element-wise results against plain
// expressions and bit for bit against level 0, the documented special values,
// the status codes, reductions, strided sums and the transpose.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "vec_levels.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The exponent bits are all set, the top fraction bit is clear and the lowest is set, which makes
// a signalling NaN. Arithmetic on it yields a quiet NaN with different bits, so a bit comparison
// can tell an element that was left alone or copied from one that went through an addition or
// multiplication.
const double kSignalingNaN = from_bits_of(0x7FF0000000000001);

// Same bits, or both NaN (the payload of a NaN made from two NaN operands
// depends on operand order, which the compiler may swap).
bool same_value(double a, double b) {
    // Comparing bits is stricter than ==, which treats +0.0 and -0.0 as equal. It also lets equal
    // infinities match with no special case.
    return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b));
}

// Ordinary values of many magnitudes mixed with every kind of special value.
std::vector<double> mixed_values(int n, uint32_t seed) {
    // The generator and distributions are local and freshly seeded, so the same n and seed
    // reproduce the same vector. The element-wise test depends on this to rebuild the contents an
    // array had before a call.
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    // Of the 20 equally likely picks, 0 to 3 take a special value, 4 to 7 a value with a random
    // binary exponent and the other 12 an ordinary value scaled by 100. That is about 20, 20 and
    // 60 percent.
    std::uniform_int_distribution<int> pick(0, 19);
    std::uniform_int_distribution<int> exponent(-300, 300);
    // The index drawn below runs from 0 to 11, so its upper bound has to change together with this
    // list. 5e-324 and -1e-310 are subnormal, which exposes code that flushes tiny values to zero.
    const double specials[] = {0.0,    -0.0,    kInf,  -kInf,  kNaN, -kNaN,
                               5e-324, -1e-310, 1e308, -1e308, 2.0,  -3.0};
    std::vector<double> v(n);
    for (double& x : v) {
        const int k = pick(gen);
        if (k < 4) {
            x = specials[std::uniform_int_distribution<int>(0, 11)(gen)];
        } else if (k < 8) {
            // Powers of two from -300 to 300 span roughly 1e-90 to 1e90, so a product of two such
            // values still stays within the range of a double.
            x = std::ldexp(normal(gen), exponent(gen));
        } else {
            x = normal(gen) * 100.0;
        }
    }
    return v;
}

// Expected quotient b / a, with the divisor first as in vec_div and vec_div_to. A zero divisor of
// either sign gives an infinity with the sign of the dividend: 5 / -0.0 is +infinity here, where
// plain IEEE division gives -infinity.
double divide_rule(double a, double b) {
    if (a == 0.0) {
        if (b > 0.0) return kInf;
        if (b < 0.0) return -kInf;
    }
    // Reached with a zero divisor only when b is zero or NaN, and then the plain division already
    // yields NaN.
    return b / a;
}

// Looks at v[off] to v[off + n - 1] only, because a zero in front of the tested range must not
// affect the expected status. The comparison also matches -0.0, but neither NaN nor subnormals.
bool has_zero(const std::vector<double>& v, int off, int n) {
    for (int i = 0; i < n; ++i) {
        if (v[off + i] == 0.0) return true;
    }
    return false;
}

// One element-wise primitive: how to call it on (a, b, x) where x is the
// array written, the expected element, and the expected status.
struct ElementCase {
    const char* name;
    // Inputs that a primitive does not use are still passed, so that all of them share one
    // signature.
    std::function<int32_t(const double* a, const double* b, double* x, int32_t n)> run;
    // Here x is the element as it was before the call; in-place primitives combine it with a or
    // with their constant.
    std::function<double(double a, double b, double x)> expect;
    bool zero_divisor_status;  // status 6 when some a[i] is zero
};

// The order of this list must stay the same as in scalar_runs(), since the test pairs the two by
// index. A primitive added to one needs an entry at the same position, with the same constants, in
// the other.
std::vector<ElementCase> element_cases() {
    using A = const double*;
    // The expectations fix the operand order of the calls: the first array is the one subtracted
    // or divided by. vec_sub(a, x) leaves x - a, vec_sub_to(a, b, x) stores b - a, and
    // vec_div_to(a, b, x) stores b / a. For div_const the expected value is a product with 1.0 /
    // 3.0, not a quotient, because the two can round differently.
    return {
        {"set", [](A, A, double* x, int32_t n) { return vec_set(-2.5, x, n); },
         [](double, double, double) { return -2.5; }, false},
        {"zero", [](A, A, double* x, int32_t n) { return vec_zero(x, n); },
         [](double, double, double) { return 0.0; }, false},
        {"copy", [](A a, A, double* x, int32_t n) { return vec_copy(a, x, n); },
         [](double a, double, double) { return a; }, false},
        {"add_const", [](A, A, double* x, int32_t n) { return vec_add_const(0.375, x, n); },
         [](double, double, double x) { return x + 0.375; }, false},
        {"sub_const", [](A, A, double* x, int32_t n) { return vec_sub_const(-7.0, x, n); },
         [](double, double, double x) { return x - -7.0; }, false},
        {"scale", [](A, A, double* x, int32_t n) { return vec_scale(-1.25, x, n); },
         [](double, double, double x) { return -1.25 * x; }, false},
        {"scale_to", [](A a, A, double* x, int32_t n) { return vec_scale_to(a, 3.0, x, n); },
         [](double a, double, double) { return 3.0 * a; }, false},
        {"div_const", [](A, A, double* x, int32_t n) { return vec_div_const(3.0, x, n); },
         [](double, double, double x) { return x * (1.0 / 3.0); }, false},
        {"add", [](A a, A, double* x, int32_t n) { return vec_add(a, x, n); },
         [](double a, double, double x) { return x + a; }, false},
        {"sub", [](A a, A, double* x, int32_t n) { return vec_sub(a, x, n); },
         [](double a, double, double x) { return x - a; }, false},
        {"sub_to", [](A a, A b, double* x, int32_t n) { return vec_sub_to(a, b, x, n); },
         [](double a, double b, double) { return b - a; }, false},
        {"mul", [](A a, A, double* x, int32_t n) { return vec_mul(a, x, n); },
         [](double a, double, double x) { return x * a; }, false},
        {"mul_to", [](A a, A b, double* x, int32_t n) { return vec_mul_to(a, b, x, n); },
         [](double a, double b, double) { return a * b; }, false},
        {"div", [](A a, A, double* x, int32_t n) { return vec_div(a, x, n); },
         [](double a, double, double x) { return divide_rule(a, x); }, true},
        {"div_to", [](A a, A b, double* x, int32_t n) { return vec_div_to(a, b, x, n); },
         [](double a, double b, double) { return divide_rule(a, b); }, true},
    };
}

// The same call through level 0 directly, for the bit-for-bit comparison.
std::vector<std::function<int32_t(const double*, const double*, double*, int32_t)>> scalar_runs() {
    using A = const double*;
    // The lambdas outlive this function, but they refer to the vec_impl_scalar object itself,
    // which is not local, so they stay usable after the return.
    const VecImpl& s = vec_impl_scalar;
    return {
        [&s](A, A, double* x, int32_t n) { return s.set(-2.5, x, n); },
        [&s](A, A, double* x, int32_t n) { return s.zero(x, n); },
        [&s](A a, A, double* x, int32_t n) { return s.copy(a, x, n); },
        [&s](A, A, double* x, int32_t n) { return s.add_const(0.375, x, n); },
        [&s](A, A, double* x, int32_t n) { return s.sub_const(-7.0, x, n); },
        [&s](A, A, double* x, int32_t n) { return s.scale(-1.25, x, n); },
        [&s](A a, A, double* x, int32_t n) { return s.scale_to(a, 3.0, x, n); },
        [&s](A, A, double* x, int32_t n) { return s.div_const(3.0, x, n); },
        [&s](A a, A, double* x, int32_t n) { return s.add(a, x, n); },
        [&s](A a, A, double* x, int32_t n) { return s.sub(a, x, n); },
        [&s](A a, A b, double* x, int32_t n) { return s.sub_to(a, b, x, n); },
        [&s](A a, A, double* x, int32_t n) { return s.mul(a, x, n); },
        [&s](A a, A b, double* x, int32_t n) { return s.mul_to(a, b, x, n); },
        [&s](A a, A, double* x, int32_t n) { return s.div(a, x, n); },
        [&s](A a, A b, double* x, int32_t n) { return s.div_to(a, b, x, n); },
    };
}

// The fixture adds nothing to VecLevelTest. Its name ties the TEST_P bodies to the matching
// INSTANTIATE line, which supplies the levels they run at.
class VecElementwise : public VecLevelTest {};

// Lengths around every vector width and unroll step, starting at every
// element offset within a 64-byte line (the SIMD levels peel elements until
// the destination is aligned); the elements after the range stay untouched.
TEST_P(VecElementwise, EveryElementMatchesItsExpressionAndLevelZero) {
    const auto cases = element_cases();
    const auto scalar = scalar_runs();
    const int lengths[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 65, 100, 1001};
    const double sentinel = -123.0;
    for (size_t c = 0; c < cases.size(); ++c) {
        for (int n : lengths) {
            for (int off = 0; off < 8; ++off) {
                SCOPED_TRACE(::testing::Message() << cases[c].name << " n=" << n << " off=" << off);
                // The multipliers 7, 11 and 13 with the offsets 0, 1 and 2 give three different
                // seeds for any n and off used here, so a, b and x never hold the same sequence.
                // For n=1 and off=0 the seeds are 7, 12 and 15.
                const auto a = mixed_values(n + off, 7 * n + off);
                const auto b = mixed_values(n + off, 11 * n + off + 1);
                auto x = mixed_values(n + off + 4, 13 * n + off + 2);
                // The four elements directly after the range act as a guard against a vector store
                // that runs past the end.
                for (int k = 0; k < 4; ++k) x[n + off + k] = sentinel;
                // This copy has to be taken after the guard is set and before the first call,
                // because that call overwrites x. Both runs then start from identical data.
                auto x0 = x;
                const int32_t status =
                    cases[c].run(a.data() + off, b.data() + off, x.data() + off, n);
                const int32_t status0 =
                    scalar[c](a.data() + off, b.data() + off, x0.data() + off, n);
                // The && binds tighter than the conditional, so a zero in a changes the status
                // only for div and div_to. The other primitives return VEC_OK even when a contains
                // zeros.
                const int32_t want_status =
                    cases[c].zero_divisor_status && has_zero(a, off, n) ? VEC_ZERO_DIVISOR : VEC_OK;
                EXPECT_EQ(status, want_status);
                EXPECT_EQ(status0, want_status);
                // Rebuilds x as it was before the call from the same length and seed. Only the
                // four guard elements differ from the real starting contents, and the loop below
                // does not read those.
                const auto before = mixed_values(n + off + 4, 13 * n + off + 2);
                for (int i = 0; i < n; ++i) {
                    // The expected value comes from the saved contents, since x[off + i] already
                    // holds the result.
                    const double want = cases[c].expect(a[off + i], b[off + i], before[off + i]);
                    ASSERT_TRUE(same_value(x[off + i], want))
                        << "element " << i << ": " << x[off + i] << " want " << want;
                    // Comparing with level 0 as well as with the expression shows which side is
                    // off when a level disagrees.
                    ASSERT_TRUE(same_value(x[off + i], x0[off + i])) << "element " << i;
                }
                for (int k = 0; k < 4; ++k) EXPECT_EQ(x[n + off + k], sentinel);
            }
        }
    }
}

// Arrays long enough for the SIMD levels to write with streaming stores, at
// an unaligned start: every SIMD instruction set against level 0.
TEST(VecLongArrays, StreamingStoresGiveTheScalarResults) {
    // 4194309 elements, a little over 32 MiB per array. The odd 5 keeps the length from being a
    // multiple of any vector width, so a tail remains to be handled after the full vectors.
    const int32_t n = (1 << 22) + 5;
    std::vector<double> a(n + 1), b(n + 1);
    for (int32_t i = 0; i <= n; ++i) {
        // The divisors run from 1.0 to 1.999 and are never zero, which is why div_to is expected
        // to return VEC_OK below.
        a[i] = 1.0 + (i % 1000) * 0.001;
        b[i] = -3.0 + (i % 777) * 0.01;
    }
    // Skipping one element moves the start by 8 bytes, so it cannot lie on a 16-byte boundary if
    // the vector's storage does. The extra element allocated above makes room for the shift.
    const double* pa = a.data() + 1;
    const double* pb = b.data() + 1;
    using Run = std::function<int32_t(const VecImpl&, double*)>;
    // The lambdas capture pa, pb and n by reference, so they may only run inside this test. They
    // call the implementation table they are given directly and do not depend on the currently
    // selected level.
    const std::vector<std::pair<const char*, Run>> cases = {
        {"set", [&](const VecImpl& m, double* x) { return m.set(2.5, x, n); }},
        {"copy", [&](const VecImpl& m, double* x) { return m.copy(pa, x, n); }},
        {"scale_to", [&](const VecImpl& m, double* x) { return m.scale_to(pa, 0.3, x, n); }},
        {"mul_to", [&](const VecImpl& m, double* x) { return m.mul_to(pa, pb, x, n); }},
        {"div_to", [&](const VecImpl& m, double* x) { return m.div_to(pa, pb, x, n); }},
    };
    for (const auto& [name, run] : cases) {
        // Writing starts at index 1 and covers n elements, which leaves index 0 and index n + 1 at
        // -9.0 as guards on both sides.
        std::vector<double> want(n + 2, -9.0);
        ASSERT_EQ(run(vec_impl_scalar, want.data() + 1), VEC_OK);
        // Every supported instruction set is compared with the one scalar result computed above.
        // The level's integer value is the index into the table of implementation pointers.
        for (kernel_level level : kernel_levels_supported()) {
            const VecImpl& simd = *vec_simd_impls[static_cast<int32_t>(level)];
            std::vector<double> got(n + 2, -9.0);
            ASSERT_EQ(run(simd, got.data() + 1), VEC_OK);
            // The comparison covers the guards too, so a stray SIMD write just before or after the
            // range fails here like a wrong element. Comparing bytes also tells +0.0 from -0.0.
            EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(double)), 0)
                << name << " " << simd.name;
        }
    }
}

// Constants that mean "write nothing", "write +0" or "copy".
TEST_P(VecElementwise, SpecialConstants) {
    // The order matters, because later checks address single elements: index 1 is -0.0, 5 is -5.0
    // and 6 is 0.0. The signalling NaN and -0.0 reveal arithmetic that looks harmless: -0.0 + 0.0
    // becomes +0.0, and the NaN becomes quiet.
    const std::vector<double> v = {kSignalingNaN, -0.0, kNaN, kInf, -kInf, -5.0, 0.0, 1e-300, 3.0};
    const int32_t n = static_cast<int32_t>(v.size());
    // Stricter than same_value(): NaNs must match bit for bit as well, otherwise a signalling NaN
    // turned quiet would go unnoticed.
    auto same_bits = [](const VecBlock& x, const std::vector<double>& want) {
        for (size_t i = 0; i < want.size(); ++i) {
            if (bits_of(x[static_cast<int32_t>(i)]) != bits_of(want[i])) return false;
        }
        return true;
    };
    {
        VecBlock x(v);
        // The four calls run one after another on the same block and are checked once at the end,
        // so a change made by any of them would show up.
        EXPECT_EQ(vec_add_const(0.0, x.get(), n), VEC_OK);
        EXPECT_EQ(vec_add_const(-0.0, x.get(), n), VEC_OK);
        EXPECT_EQ(vec_sub_const(0.0, x.get(), n), VEC_OK);
        EXPECT_EQ(vec_scale(1.0, x.get(), n), VEC_OK);
        EXPECT_TRUE(same_bits(x, v)) << "zero/one constants must write nothing";
    }
    {
        VecBlock x(v);
        // A small constant must not be taken for zero. Near 5 neighbouring doubles are about
        // 8.9e-16 apart, so adding 1e-14 moves -5.0 by some eleven steps and the result has to
        // differ from it.
        EXPECT_EQ(vec_add_const(1e-14, x.get(), n), VEC_OK);
        EXPECT_EQ(x[1], 1e-14);
        EXPECT_EQ(x[6], 1e-14);
        EXPECT_EQ(x[5], -5.0 + 1e-14);
        EXPECT_NE(x[5], -5.0);
    }
    // Real multiplication would give NaN for the NaN and infinite elements and -0.0 for some
    // others, such as -5.0 * 0.0. The rule is a plain fill with +0.0, whichever sign the zero
    // constant has.
    for (double zero : {0.0, -0.0}) {
        VecBlock x(v);
        EXPECT_EQ(vec_scale(zero, x.get(), n), VEC_OK);
        EXPECT_TRUE(same_bits(x, std::vector<double>(v.size(), 0.0)))
            << "scale by 0 writes +0.0 over NaN and infinities";
        VecBlock src(v), dst(n);
        EXPECT_EQ(vec_scale_to(src.get(), zero, dst.get(), n), VEC_OK);
        EXPECT_TRUE(same_bits(dst, std::vector<double>(v.size(), 0.0)));
    }
    {
        VecBlock src(v), dst(n);
        // Multiplying by 1.0 would make the signalling NaN quiet, so equal bits show that the
        // elements are copied and not computed.
        EXPECT_EQ(vec_scale_to(src.get(), 1.0, dst.get(), n), VEC_OK);
        EXPECT_TRUE(same_bits(dst, v)) << "scale_to by 1 copies bit for bit";
    }
    for (double zero : {0.0, -0.0}) {
        VecBlock x(v);
        // The constant is checked before any element is written, and -0.0 counts as zero. This
        // differs from a zero in a divisor array, where every quotient is still written and only
        // the status reports it.
        EXPECT_EQ(vec_div_const(zero, x.get(), n), VEC_DIVIDE_BY_ZERO_CONST);
        EXPECT_TRUE(same_bits(x, v)) << "a refused division leaves the data unchanged";
    }
    {
        VecBlock x(v);
        // The reciprocal of -0.5 is exactly -2, so no rounding enters the comparison: -5.0 becomes
        // 10.0 and infinity becomes -infinity.
        EXPECT_EQ(vec_div_const(-0.5, x.get(), n), VEC_OK);
        for (int32_t i = 2; i < n; ++i) EXPECT_TRUE(same_value(x[i], v[i] * -2.0)) << i;
    }
    {
        // Infinite divisor: the reciprocal is 0, so every element becomes +0.
        VecBlock x(v);
        // 1 / -infinity is -0.0, and a plain product would turn 3.0 into -0.0 and the infinities
        // into NaN. The outcome must match scaling by zero, which writes +0.0 everywhere.
        EXPECT_EQ(vec_div_const(-kInf, x.get(), n), VEC_OK);
        EXPECT_TRUE(same_bits(x, std::vector<double>(v.size(), 0.0)));
    }
}

// Division by a constant multiplies by the rounded reciprocal, which differs
// from a true division for some elements.
TEST_P(VecElementwise, DivConstMultipliesByTheRoundedReciprocal) {
    std::vector<double> v(1000);
    for (int i = 0; i < 1000; ++i) v[i] = 1.0 + i * 0.37;
    VecBlock x(v);
    ASSERT_EQ(vec_div_const(3.0, x.get(), 1000), VEC_OK);
    int differs_from_division = 0;
    for (int32_t i = 0; i < 1000; ++i) {
        // Exact equality is required, because both sides perform the same single rounded
        // multiplication.
        ASSERT_EQ(x[i], v[i] * (1.0 / 3.0));
        // The value 5 shows the effect: 5 * (1.0 / 3.0) gives 1.6666666666666665, while 5 / 3.0
        // gives 1.6666666666666667. The count shows that the data can tell the two methods apart;
        // if it were zero, the equality above would prove nothing about which one is used.
        differs_from_division += x[i] != v[i] / 3.0;
    }
    EXPECT_GT(differs_from_division, 0);
}

// a is the divisor and b the dividend, so want is b / a.
struct DivisionCase {
    double a, b, want;
};

TEST_P(VecElementwise, ZeroDivisorsFollowTheSignOfTheDividend) {
    // The ten cases with a zero divisor come first and the last four have nonzero divisors and
    // dividends. The calls at offset 10 near the end of the test rely on this split, so new cases
    // have to respect it.
    const std::vector<DivisionCase> cases = {
        {0.0, 5.0, kInf},   {-0.0, 5.0, kInf},     {0.0, -5.0, -kInf}, {-0.0, -5.0, -kInf},
        {0.0, 0.0, kNaN},   {-0.0, 0.0, kNaN},     {0.0, -0.0, kNaN},  {0.0, kNaN, kNaN},
        {-0.0, kInf, kInf}, {0.0, -kInf, -kInf},   {2.0, 6.0, 3.0},    {-4.0, 1.0, -0.25},
        {kInf, 1.0, 0.0},   {1e-300, 1e300, kInf},
    };
    const int32_t n = static_cast<int32_t>(cases.size());
    VecBlock a(n), b(n), dst(n), x(n);
    for (int32_t i = 0; i < n; ++i) {
        a[i] = cases[i].a;
        b[i] = cases[i].b;
        // vec_div overwrites its dividend, so it gets its own copy of b. Both division forms are
        // then checked against the same table.
        x[i] = cases[i].b;
    }
    // A zero divisor does not stop the run. Elements after it, such as 6 / 2 = 3, must still be
    // computed even though the status reports the zero.
    EXPECT_EQ(vec_div_to(a.get(), b.get(), dst.get(), n), VEC_ZERO_DIVISOR);
    EXPECT_EQ(vec_div(a.get(), x.get(), n), VEC_ZERO_DIVISOR);
    for (int32_t i = 0; i < n; ++i) {
        SCOPED_TRACE(::testing::Message() << cases[i].b << " / " << cases[i].a);
        if (std::isnan(cases[i].want)) {
            EXPECT_TRUE(std::isnan(dst[i]));
            EXPECT_TRUE(std::isnan(x[i]));
        } else {
            // Comparing bits requires +0.0, not -0.0, for 1 / infinity. The last case, 1e300 /
            // 1e-300, overflows to infinity without having a zero divisor.
            EXPECT_EQ(bits_of(dst[i]), bits_of(cases[i].want));
            EXPECT_EQ(bits_of(x[i]), bits_of(cases[i].want));
        }
    }
    // Without a zero divisor the status is 0.
    EXPECT_EQ(vec_div_to(a.get() + 10, b.get() + 10, dst.get(), 4), VEC_OK);
    // With the roles swapped the divisors are 6, 1, 1 and 1e300, again without a zero.
    EXPECT_EQ(vec_div_to(b.get() + 10, a.get() + 10, dst.get(), 4), VEC_OK);
}

INSTANTIATE_FOR_ALL_VEC_LEVELS(VecElementwise);

// ---- status codes ---------------------------------------------------------

class VecStatus : public VecLevelTest {};

// Every primitive with each of its pointers null, then with counts 0 and -3:
// the status is returned and nothing is written.
struct RefusedCall {
    const char* name;
    // out and seed are supplied fresh by the loop for each call. A lambda leaves a parameter
    // unnamed where it passes a null pointer instead or does not need it.
    std::function<int32_t(double* out, int32_t* seed)> call;
    int32_t want;
};

TEST_P(VecStatus, RefusedCallsWriteNothing) {
    double in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const double* a = in;
    double* none = nullptr;
    const double* cnone = nullptr;
    const int32_t N = VEC_NULL_POINTER, C = VEC_BAD_COUNT;
    int32_t* no_seed = nullptr;
    // Some entries fix which check comes first. A null pointer is reported even when the constant
    // would make the call do nothing, as in vec_add_const(0, none, 4) and vec_scale(1, none, 4). A
    // bad count is reported ahead of a zero divisor: vec_div_const(0, o, 0) returns VEC_BAD_COUNT.
    // Stride entries have valid pointers and counts, so only the stride can be refused, for
    // example 3 columns in a stride of 2.
    const std::vector<RefusedCall> calls = {
        {"set", [&](double*, int32_t*) { return vec_set(1, none, 4); }, N},
        {"zero", [&](double*, int32_t*) { return vec_zero(none, 4); }, N},
        {"copy src", [&](double* o, int32_t*) { return vec_copy(cnone, o, 4); }, N},
        {"copy dst", [&](double*, int32_t*) { return vec_copy(a, none, 4); }, N},
        {"add_const", [&](double*, int32_t*) { return vec_add_const(1, none, 4); }, N},
        {"add_const zero", [&](double*, int32_t*) { return vec_add_const(0, none, 4); }, N},
        {"sub_const", [&](double*, int32_t*) { return vec_sub_const(1, none, 4); }, N},
        {"scale", [&](double*, int32_t*) { return vec_scale(2, none, 4); }, N},
        {"scale one", [&](double*, int32_t*) { return vec_scale(1, none, 4); }, N},
        {"scale_to src", [&](double* o, int32_t*) { return vec_scale_to(cnone, 2, o, 4); }, N},
        {"scale_to dst", [&](double*, int32_t*) { return vec_scale_to(a, 2, none, 4); }, N},
        {"div_const", [&](double*, int32_t*) { return vec_div_const(2, none, 4); }, N},
        {"add src", [&](double* o, int32_t*) { return vec_add(cnone, o, 4); }, N},
        {"add x", [&](double*, int32_t*) { return vec_add(a, none, 4); }, N},
        {"sub src", [&](double* o, int32_t*) { return vec_sub(cnone, o, 4); }, N},
        {"sub x", [&](double*, int32_t*) { return vec_sub(a, none, 4); }, N},
        {"sub_to a", [&](double* o, int32_t*) { return vec_sub_to(cnone, a, o, 4); }, N},
        {"sub_to b", [&](double* o, int32_t*) { return vec_sub_to(a, cnone, o, 4); }, N},
        {"sub_to dst", [&](double*, int32_t*) { return vec_sub_to(a, a, none, 4); }, N},
        {"mul src", [&](double* o, int32_t*) { return vec_mul(cnone, o, 4); }, N},
        {"mul x", [&](double*, int32_t*) { return vec_mul(a, none, 4); }, N},
        {"mul_to a", [&](double* o, int32_t*) { return vec_mul_to(cnone, a, o, 4); }, N},
        {"mul_to b", [&](double* o, int32_t*) { return vec_mul_to(a, cnone, o, 4); }, N},
        {"mul_to dst", [&](double*, int32_t*) { return vec_mul_to(a, a, none, 4); }, N},
        {"div src", [&](double* o, int32_t*) { return vec_div(cnone, o, 4); }, N},
        {"div x", [&](double*, int32_t*) { return vec_div(a, none, 4); }, N},
        {"div_to a", [&](double* o, int32_t*) { return vec_div_to(cnone, a, o, 4); }, N},
        {"div_to b", [&](double* o, int32_t*) { return vec_div_to(a, cnone, o, 4); }, N},
        {"div_to dst", [&](double*, int32_t*) { return vec_div_to(a, a, none, 4); }, N},
        {"exp", [&](double*, int32_t*) { return vec_exp(none, 4); }, N},
        {"ln", [&](double*, int32_t*) { return vec_ln(none, 4); }, N},
        {"sum src", [&](double* o, int32_t*) { return vec_sum(cnone, 4, o); }, N},
        {"sum result", [&](double*, int32_t*) { return vec_sum(a, 4, none); }, N},
        {"min src", [&](double* o, int32_t*) { return vec_min(cnone, 4, o); }, N},
        {"min result", [&](double*, int32_t*) { return vec_min(a, 4, none); }, N},
        {"max src", [&](double* o, int32_t*) { return vec_max(cnone, 4, o); }, N},
        {"max result", [&](double*, int32_t*) { return vec_max(a, 4, none); }, N},
        {"rand_gauss dst", [&](double*, int32_t* s) { return vec_rand_gauss(none, 4, 0, 1, s); },
         N},
        {"rand_gauss seed",
         [&](double* o, int32_t*) { return vec_rand_gauss(o, 4, 0, 1, no_seed); }, N},
        {"column_sums src", [&](double* o, int32_t*) { return mat_column_sums(cnone, 2, 2, o, 2); },
         N},
        {"column_sums dst", [&](double*, int32_t*) { return mat_column_sums(a, 2, 2, none, 2); },
         N},
        {"row_sums src", [&](double* o, int32_t*) { return mat_row_sums(cnone, 2, 2, o, 2); }, N},
        {"row_sums dst", [&](double*, int32_t*) { return mat_row_sums(a, 2, 2, none, 2); }, N},
        {"transpose src",
         [&](double* o, int32_t*) { return mat_transpose(cnone, 16, 8, 2, 2, o, 16, 8); }, N},
        {"transpose dst",
         [&](double*, int32_t*) { return mat_transpose(a, 16, 8, 2, 2, none, 16, 8); }, N},
        // Counts.
        {"set 0", [&](double* o, int32_t*) { return vec_set(1, o, 0); }, C},
        {"zero -3", [&](double* o, int32_t*) { return vec_zero(o, -3); }, C},
        {"copy 0", [&](double* o, int32_t*) { return vec_copy(a, o, 0); }, C},
        {"add_const -3", [&](double* o, int32_t*) { return vec_add_const(1, o, -3); }, C},
        {"sub_const 0", [&](double* o, int32_t*) { return vec_sub_const(1, o, 0); }, C},
        {"scale 0", [&](double* o, int32_t*) { return vec_scale(0, o, 0); }, C},
        {"scale_to -3", [&](double* o, int32_t*) { return vec_scale_to(a, 0, o, -3); }, C},
        {"div_const 0", [&](double* o, int32_t*) { return vec_div_const(0, o, 0); }, C},
        {"add 0", [&](double* o, int32_t*) { return vec_add(a, o, 0); }, C},
        {"sub -3", [&](double* o, int32_t*) { return vec_sub(a, o, -3); }, C},
        {"sub_to 0", [&](double* o, int32_t*) { return vec_sub_to(a, a, o, 0); }, C},
        {"mul -3", [&](double* o, int32_t*) { return vec_mul(a, o, -3); }, C},
        {"mul_to 0", [&](double* o, int32_t*) { return vec_mul_to(a, a, o, 0); }, C},
        {"div 0", [&](double* o, int32_t*) { return vec_div(a, o, 0); }, C},
        {"div_to -3", [&](double* o, int32_t*) { return vec_div_to(a, a, o, -3); }, C},
        {"exp 0", [&](double* o, int32_t*) { return vec_exp(o, 0); }, C},
        {"ln -3", [&](double* o, int32_t*) { return vec_ln(o, -3); }, C},
        {"sum 0", [&](double* o, int32_t*) { return vec_sum(a, 0, o); }, C},
        {"min -3", [&](double* o, int32_t*) { return vec_min(a, -3, o); }, C},
        {"max 0", [&](double* o, int32_t*) { return vec_max(a, 0, o); }, C},
        {"rand_gauss 0", [&](double* o, int32_t* s) { return vec_rand_gauss(o, 0, 0, 1, s); }, C},
        {"rand_gauss -3", [&](double* o, int32_t* s) { return vec_rand_gauss(o, -3, 0, 1, s); }, C},
        {"column_sums rows 0", [&](double* o, int32_t*) { return mat_column_sums(a, 2, 0, o, 2); },
         C},
        {"column_sums cols -3",
         [&](double* o, int32_t*) { return mat_column_sums(a, 2, 2, o, -3); }, C},
        {"row_sums rows -3", [&](double* o, int32_t*) { return mat_row_sums(a, 2, 2, o, -3); }, C},
        {"row_sums cols 0", [&](double* o, int32_t*) { return mat_row_sums(a, 0, 2, o, 2); }, C},
        {"transpose cols 0",
         [&](double* o, int32_t*) { return mat_transpose(a, 16, 8, 0, 2, o, 16, 8); }, C},
        {"transpose rows -3",
         [&](double* o, int32_t*) { return mat_transpose(a, 16, 8, 2, -3, o, 16, 8); }, C},
        // Strides.
        {"column_sums stride", [&](double* o, int32_t*) { return mat_column_sums(a, 2, 2, o, 3); },
         VEC_STRIDE_TOO_SHORT},
        {"column_sums stride -1",
         [&](double* o, int32_t*) { return mat_column_sums(a, -1, 2, o, 1); },
         VEC_STRIDE_TOO_SHORT},
        {"row_sums stride", [&](double* o, int32_t*) { return mat_row_sums(a, 3, 2, o, 2); },
         VEC_STRIDE_TOO_SHORT},
        {"row_sums stride 0", [&](double* o, int32_t*) { return mat_row_sums(a, 1, 0, o, 2); },
         VEC_STRIDE_TOO_SHORT},
        {"div_const by zero", [&](double* o, int32_t*) { return vec_div_const(0.0, o, 4); },
         VEC_DIVIDE_BY_ZERO_CONST},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        double out[8];
        for (double& o : out) o = -77.0;
        // A refused vec_rand_gauss must not advance the seed either, or the numbers drawn by a
        // later valid call would change.
        int32_t seed = 4321;
        EXPECT_EQ(c.call(out, &seed), c.want);
        for (double o : out) EXPECT_EQ(o, -77.0);
        EXPECT_EQ(seed, 4321);
        // The input was filled with 1 to 8, so element i must still equal i + 1 after every call.
        for (int i = 0; i < 8; ++i) EXPECT_EQ(in[i], i + 1.0);
    }
}

// All four strides are in bytes, in the order in which mat_transpose takes them for each side.
struct StrideCase {
    int32_t src_row, src_col, dst_row, dst_col;
};

TEST_P(VecStatus, TransposeRefusesByteStridesThatAreNotPositiveMultiplesOfEight) {
    const double src[4] = {1, 2, 3, 4};
    // Each entry spoils one stride and leaves the other three valid for a 2 x 2 matrix of doubles,
    // so the refusal can only come from that one. -16 and -8 are multiples of eight and are
    // refused for their sign; 12, 4, 20 and 9 are positive and are refused for not being
    // multiples.
    const std::vector<StrideCase> bad = {
        {0, 8, 16, 8},  {16, 0, 16, 8}, {16, 8, 0, 8},  {16, 8, 16, 0},  {12, 8, 16, 8},
        {16, 4, 16, 8}, {16, 8, 20, 8}, {16, 8, 16, 9}, {-16, 8, 16, 8}, {16, -8, 16, 8},
    };
    for (const auto& s : bad) {
        double dst[4] = {-1, -1, -1, -1};
        EXPECT_EQ(mat_transpose(src, s.src_row, s.src_col, 2, 2, dst, s.dst_row, s.dst_col),
                  VEC_BAD_BYTE_STRIDE)
            << s.src_row << " " << s.src_col << " " << s.dst_row << " " << s.dst_col;
        for (double d : dst) EXPECT_EQ(d, -1.0);
    }
}

INSTANTIATE_FOR_ALL_VEC_LEVELS(VecStatus);

// ---- allocation ----------------------------------------------------------

class VecAlloc : public VecLevelTest {};

TEST_P(VecAlloc, BlocksAre32ByteAlignedAndWholeOrNull) {
    for (int32_t n : {1, 2, 3, 4, 5, 31, 1000, 123457}) {
        double* p = vec_alloc(n);
        // This has to be an ASSERT, because the writes below would otherwise go through a null
        // pointer.
        ASSERT_NE(p, nullptr) << n;
        // 32 bytes hold four doubles, the width of one 256-bit vector.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 32, 0u) << n;
        for (int32_t i = 0; i < n; ++i) p[i] = i;  // the whole block is writable
        EXPECT_EQ(p[n - 1], n - 1.0);
        vec_free(p);
    }
    EXPECT_EQ(vec_alloc(0), nullptr);
    EXPECT_EQ(vec_alloc(-1), nullptr);
    EXPECT_EQ(vec_alloc(std::numeric_limits<int32_t>::min()), nullptr);
    // Freeing null must be accepted, so a caller can release the result of a refused allocation
    // without testing it first.
    vec_free(nullptr);
}

INSTANTIATE_FOR_ALL_VEC_LEVELS(VecAlloc);

// ---- reductions ----------------------------------------------------------

class VecReduce : public VecLevelTest {};

TEST_P(VecReduce, SumsOfIntegersAreExactAtAnyLength) {
    for (int32_t n : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33, 100, 1001}) {
        std::vector<double> v(n);
        double exact = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            // Values lie between -100 and 100; for i = 1, 7919 % 201 is 80, which gives -20. No
            // partial sum exceeds 100100 in size, far below 2^53, so every addition is exact and
            // the order used by a level cannot change the total.
            v[i] = static_cast<double>((i * 7919) % 201 - 100);
            exact += v[i];
        }
        // Starting at -1 catches a sum that adds to the old contents of the result instead of
        // replacing them.
        double s = -1.0;
        ASSERT_EQ(vec_sum(v.data(), n, &s), VEC_OK);
        EXPECT_EQ(s, exact) << n;
    }
}

TEST_P(VecReduce, SumOfMixedMagnitudesStaysClose) {
    std::mt19937 gen(5);
    std::normal_distribution<double> normal;
    std::vector<double> v(100003);
    long double exact = 0.0L, magnitude = 0.0L;
    for (double& x : v) {
        x = std::ldexp(normal(gen), std::uniform_int_distribution<int>(-20, 20)(gen));
        exact += x;
        // The allowed error is scaled by the sum of absolute values, not by the total. Positive
        // and negative terms cancel, so the total can be small while the rounding errors still
        // follow the size of the terms.
        magnitude += std::fabs(x);
    }
    double s = 0.0;
    ASSERT_EQ(vec_sum(v.data(), static_cast<int32_t>(v.size()), &s), VEC_OK);
    EXPECT_LE(std::fabs(static_cast<long double>(s) - exact), 1e-13L * magnitude);
}

// Level 0 keeps two running sums (elements 0 and 2 of each group of four,
// then 1 and 3) and adds the remainder to the first; the order shows in
// rounding: sequential addition gives 2, the two-sum order gives 3. Called
// through the public entry point, so it also shows that level 0 is routed to
// the scalar code.
TEST(VecSumLevelZero, TwoAccumulatorOrder) {
    // The first sum is 1e16 - 1e16 = 0 and takes the fifth element to reach 1; the second is 1 + 1
    // = 2; together they give 3. Added in sequence, 1e16 + 1 rounds back to 1e16, so the first 1
    // is lost and the result is 2.
    const double v[5] = {1e16, 1.0, -1e16, 1.0, 1.0};
    double s = 0.0;
    // A plain TEST gets no level from a fixture, so it selects one itself before calling the
    // public function.
    select_primitive_level(0);
    ASSERT_EQ(vec_sum(v, 5, &s), VEC_OK);
    EXPECT_EQ(s, 3.0);
    ASSERT_EQ(vec_impl_scalar.sum(v, 5, &s), VEC_OK);
    EXPECT_EQ(s, 3.0);
}

TEST_P(VecReduce, MinAndMaxSkipNaN) {
    struct Case {
        std::vector<double> v;
        double min, max;
    };
    // The lengths range from 1 to 18, with extremes in the last position and NaN at the start, in
    // the middle and at the end. In the case of two infinities around a NaN the minimum is a real
    // +infinity, which must not be confused with having found no number at all.
    const std::vector<Case> cases = {
        {{3.0}, 3.0, 3.0},
        {{kNaN, 2.0, -1.0, kNaN}, -1.0, 2.0},
        {{5, 4, 3, 2, 1, 0, -1, -2, -3, kNaN, 17}, -3.0, 17.0},
        {{kInf, kNaN, kInf}, kInf, kInf},
        {{-kInf, 1e308, -1e308}, -kInf, 1e308},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, -40}, -40.0, 17.0},
    };
    for (const auto& c : cases) {
        const int32_t n = static_cast<int32_t>(c.v.size());
        double lo = 0.0, hi = 0.0;
        ASSERT_EQ(vec_min(c.v.data(), n, &lo), VEC_OK);
        ASSERT_EQ(vec_max(c.v.data(), n, &hi), VEC_OK);
        EXPECT_EQ(lo, c.min) << n;
        EXPECT_EQ(hi, c.max) << n;
    }
    // With nothing but NaN there is no element to choose, and the result must be NaN, not a
    // leftover starting value such as an infinity.
    const std::vector<double> all_nan(19, kNaN);
    double r = 0.0;
    ASSERT_EQ(vec_min(all_nan.data(), 19, &r), VEC_OK);
    EXPECT_TRUE(std::isnan(r));
    ASSERT_EQ(vec_max(all_nan.data(), 19, &r), VEC_OK);
    EXPECT_TRUE(std::isnan(r));
}

TEST_P(VecReduce, MinAndMaxFindTheExtremeAnywhere) {
    for (int32_t n : {1, 2, 7, 8, 9, 33, 1000}) {
        // Short arrays try every position, so the extreme passes through each vector lane and the
        // tail. For n = 1000 the step of 97 limits this to eleven positions, from 0 to 970.
        for (int32_t at = 0; at < n; at += (n > 40 ? 97 : 1)) {
            std::vector<double> v(n, 0.5);
            v[at] = -2.0;
            double r = 0.0;
            ASSERT_EQ(vec_min(v.data(), n, &r), VEC_OK);
            EXPECT_EQ(r, -2.0) << n << " " << at;
            // Replacing the -2.0 at the same position lets one array serve both searches.
            v[at] = 9.0;
            ASSERT_EQ(vec_max(v.data(), n, &r), VEC_OK);
            EXPECT_EQ(r, 9.0) << n << " " << at;
        }
    }
}

INSTANTIATE_FOR_ALL_VEC_LEVELS(VecReduce);

// ---- strided sums and transpose -------------------------------------------

class VecMatrix : public VecLevelTest {};

// rows x cols inside a row stride; the padding holds NaN, which must not leak
// into any sum.
std::vector<double> padded_matrix(int32_t rows, int32_t cols, int32_t stride, uint32_t seed) {
    // The stride counts elements, not bytes, and must be at least cols; with a smaller one the
    // rows would overlap and the last would run past the end of the vector.
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    std::vector<double> m(static_cast<size_t>(rows) * stride, kNaN);
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < cols; ++c) m[r * stride + c] = normal(gen) * 10.0;
    }
    return m;
}

TEST_P(VecMatrix, ColumnSumsAddRowsInOrder) {
    for (auto [rows, cols, stride] : {std::array<int32_t, 3>{1, 1, 1},
                                      {1000, 2, 2},
                                      {7, 3, 3},
                                      {3, 5, 7},
                                      {17, 9, 9},
                                      {40, 33, 36},
                                      {5, 100, 101}}) {
        const auto m = padded_matrix(rows, cols, stride, rows * 100 + cols);
        std::vector<double> dst(cols + 2, -5.0), want(cols);
        ASSERT_EQ(mat_column_sums(m.data(), stride, rows, dst.data(), cols), VEC_OK);
        for (int32_t c = 0; c < cols; ++c) {
            // The expected sum starts with row 0 and adds the rows downwards in double precision.
            // Since the results are compared exactly, every level has to add in this same order;
            // vectorising may work across columns but not regroup rows.
            double s = m[c];
            for (int32_t r = 1; r < rows; ++r) s += m[r * stride + c];
            EXPECT_EQ(dst[c], s) << rows << "x" << cols << " column " << c;
        }
        // The two elements behind the last column guard against a store wider than the remaining
        // columns.
        EXPECT_EQ(dst[cols], -5.0);
        EXPECT_EQ(dst[cols + 1], -5.0);
    }
}

TEST_P(VecMatrix, RowSumsAreCloseToExact) {
    for (auto [rows, cols, stride] :
         {std::array<int32_t, 3>{1, 2, 2}, {3, 5, 7}, {17, 9, 9}, {40, 33, 36}, {5, 100, 101}}) {
        const auto m = padded_matrix(rows, cols, stride, rows * 100 + cols);
        std::vector<double> dst(rows + 2, -5.0);
        // The arguments are columns, stride, destination and rows, whereas mat_column_sums takes
        // stride, rows, destination and columns.
        ASSERT_EQ(mat_row_sums(m.data(), cols, stride, dst.data(), rows), VEC_OK);
        for (int32_t r = 0; r < rows; ++r) {
            long double s = 0.0L, mag = 0.0L;
            for (int32_t c = 0; c < cols; ++c) {
                s += m[r * stride + c];
                mag += std::fabs(m[r * stride + c]);
            }
            // A tolerance is used because the order of additions within a row is not fixed here,
            // unlike for column sums. NaN leaking in from the padding also fails, since a
            // comparison with NaN is false.
            EXPECT_LE(std::fabs(dst[r] - s), 1e-14L * mag) << rows << "x" << cols << " row " << r;
        }
        EXPECT_EQ(dst[rows], -5.0);
    }
}

TEST_P(VecMatrix, RowSumsOfOneColumnCopyTheFirstColumn) {
    // Four rows of one column with a stride of two; each 9.0 is padding. The other values change
    // their bits under arithmetic or flushing: -0.0 + 0.0 gives +0.0, the signalling NaN turns
    // quiet and 1e-310 would flush to zero. Equal bits therefore mean a plain copy.
    const std::vector<double> m = {-0.0, 9.0, kSignalingNaN, 9.0, 1e-310, 9.0, -kInf, 9.0};
    std::vector<double> dst(4, 1.0);
    ASSERT_EQ(mat_row_sums(m.data(), 1, 2, dst.data(), 4), VEC_OK);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(bits_of(dst[i]), bits_of(m[2 * i])) << i;
}

// dst element (c, r) = src element (r, c), with arbitrary byte strides on
// both sides; cells of dst outside the matrix stay untouched.
TEST_P(VecMatrix, TransposeHonoursByteStrides) {
    struct Layout {
        int32_t rows, cols, src_row, src_col, dst_row, dst_col;
    };
    const std::vector<Layout> layouts = {
        {3, 4, 4 * 8, 8, 3 * 8, 8},        // row-major to row-major
        {3, 4, 6 * 8, 8, 8, 4 * 8},        // padded rows to column-major
        {5, 2, 8, 5 * 8, 5 * 8, 8},        // column-major source
        {20, 17, 17 * 16, 16, 24 * 8, 8},  // every other element, padded destination
        {1, 1, 8, 8, 8, 8},
    };
    for (const auto& l : layouts) {
        // The byte offset of the last element divided by 8, plus one. The first layout gives (2 *
        // 32 + 3 * 8) / 8 + 1 = 12 for the source. The fourth gives a destination of 404 elements
        // for only 340 values, so gaps remain whose contents can be checked.
        const size_t src_size =
            static_cast<size_t>(((l.rows - 1) * l.src_row + (l.cols - 1) * l.src_col) / 8 + 1);
        const size_t dst_size =
            static_cast<size_t>(((l.cols - 1) * l.dst_row + (l.rows - 1) * l.dst_col) / 8 + 1);
        // Source cells outside the matrix stay NaN, so reading one spoils the comparison below.
        // The destination has three more elements than the layout needs, which catch writes past
        // its end.
        std::vector<double> src(src_size, kNaN), dst(dst_size + 3, -1.0);
        auto src_at = [&](int32_t r, int32_t c) -> double& {
            return src[(r * l.src_row + c * l.src_col) / 8];
        };
        // r and c are the row and column of the transposed matrix, so its row index is a column
        // index of the source.
        auto dst_at = [&](int32_t r, int32_t c) -> double& {
            return dst[(r * l.dst_row + c * l.dst_col) / 8];
        };
        for (int32_t r = 0; r < l.rows; ++r) {
            // Each cell gets a value that names its position: row 2, column 3 holds 2003 and must
            // turn up at dst_at(3, 2). All layouts have fewer than 1000 columns, so no two cells
            // share a value.
            for (int32_t c = 0; c < l.cols; ++c) src_at(r, c) = r * 1000 + c;
        }
        // The column count is passed before the row count, and both describe the source.
        ASSERT_EQ(mat_transpose(src.data(), l.src_row, l.src_col, l.cols, l.rows, dst.data(),
                                l.dst_row, l.dst_col),
                  VEC_OK);
        std::vector<bool> written(dst.size(), false);
        for (int32_t r = 0; r < l.rows; ++r) {
            for (int32_t c = 0; c < l.cols; ++c) {
                EXPECT_EQ(dst_at(c, r), r * 1000.0 + c) << l.rows << "x" << l.cols;
                // Marks the cell with the same offset formula as dst_at. Every cell left unmarked
                // must keep its -1.0, a value that no matrix element has.
                written[(c * l.dst_row + r * l.dst_col) / 8] = true;
            }
        }
        for (size_t i = 0; i < dst.size(); ++i) {
            if (!written[i]) {
                EXPECT_EQ(dst[i], -1.0) << i;
            }
        }
    }
}

TEST_P(VecMatrix, TransposeInPlaceOfASquareMatrix) {
    for (int32_t n : {1, 2, 3, 17, 40}) {
        std::vector<double> m(static_cast<size_t>(n) * n);
        for (int32_t i = 0; i < n * n; ++i) m[i] = i;
        // Source and destination are the same array with the same strides, so each pair across the
        // diagonal has to be exchanged without losing either value. For n = 3 the element at row
        // 0, column 1 changes from 1 to 3.
        ASSERT_EQ(mat_transpose(m.data(), 8 * n, 8, n, n, m.data(), 8 * n, 8), VEC_OK);
        for (int32_t r = 0; r < n; ++r) {
            for (int32_t c = 0; c < n; ++c) EXPECT_EQ(m[r * n + c], c * n + r);
        }
    }
}

INSTANTIATE_FOR_ALL_VEC_LEVELS(VecMatrix);

// ---- level selection -------------------------------------------------------

TEST(VecDispatch, ProcessorCodesSelectTheirLevel) {
    struct Case {
        int32_t code, level;
    };
    // The codes are not levels: code 1 selects level 0, and code 5 selects level 1. Any code
    // outside the recognised ones, including -1 and 1000, must fall back to level 0.
    const Case cases[] = {{5, 1},  {16, 1}, {17, 1}, {64, 1},  {6, 2},  {7, 2},  {9, 2},
                          {65, 2}, {8, 3},  {10, 3}, {32, 3},  {33, 3}, {66, 3}, {0, 0},
                          {1, 0},  {4, 0},  {11, 0}, {15, 0},  {18, 0}, {31, 0}, {34, 0},
                          {63, 0}, {67, 0}, {-1, 0}, {1000, 0}};
    for (const auto& c : cases) {
        // Only the selection is read back and no primitive runs, so the expected level is the same
        // whatever the processor running the test supports.
        select_primitive_level(c.code);
        EXPECT_EQ(get_primitive_level(), c.level) << "code " << c.code;
    }
    // The selection outlives the test, so it is put back to level 0 for whatever runs next in the
    // same process.
    select_primitive_level(0);
}


}  // namespace
