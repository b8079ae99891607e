// add64, sub64, mul64: wrap-around arithmetic on uint64 arrays with scalar
// expansion, and their argument checks.
#include "mex_test_util.hpp"

using namespace mextest;

namespace {

// The shape and refusal tests run over this list, so the three functions must agree on result
// shape, check order and message text; only the arithmetic may differ.
const char* const kFunctions[] = {"add64", "sub64", "mul64"};
// The largest uint64 value, 2^64 - 1, which acts as -1 in modular arithmetic. A result of -2 is
// therefore written kMax - 1.
constexpr std::uint64_t kMax = 18446744073709551615ull;
// GCC and Clang offer this 128-bit type as an extension; __extension__ keeps pedantic builds from
// warning about it.
__extension__ typedef unsigned __int128 u128;  // the exact product, as a reference

// Dimensions are kept apart from the values so that an empty shape such as 0 by 5 can be paired
// with an empty value list.
struct Operands {
    std::vector<mwSize> dims_a;
    std::vector<std::uint64_t> a;
    std::vector<mwSize> dims_b;
    std::vector<std::uint64_t> b;
};

}  // namespace

TEST(Arith64, ValuesWrapModulo2To64) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> a, b, c;
    };
    // Expected values are residues modulo 2^64. For example, 4294967297 is 2^32 + 1, whose square
    // is 2^64 + 2^33 + 1; dropping 2^64 leaves 8589934593. Likewise 1 - 10 = -9 becomes kMax - 8,
    // and 3 * kMax = -3 becomes kMax - 2.
    const Case cases[] = {
        {"add64", {kMax}, {1}, {0}},
        {"add64", {kMax}, {2}, {1}},
        {"add64", {1ull << 63, 5}, {1ull << 63, 6}, {0, 11}},
        {"sub64", {3}, {5}, {kMax - 1}},
        {"sub64", {0}, {1}, {kMax}},
        {"sub64", {10}, {1, 2, 3}, {9, 8, 7}},
        {"sub64", {1, 2, 3}, {10}, {kMax - 8, kMax - 7, kMax - 6}},
        {"mul64", {4294967296ull}, {4294967296ull}, {0}},
        {"mul64", {4294967297ull}, {4294967297ull}, {8589934593ull}},
        {"mul64", {kMax, 3}, {kMax}, {1, kMax - 2}},
        {"mul64", {7}, {0, 1, kMax}, {0, 7, kMax - 6}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto a = u64(k.a), b = u64(k.b);
        auto r = expect_ok(k.name, 1, {a.get(), b.get()});
        // Stops the test here when the call failed, because the next lines read outputs[0].
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(values<std::uint64_t>(r.outputs[0].get()), k.c);
        EXPECT_FALSE(mxIsComplex(r.outputs[0].get()));
    }
}

TEST(Arith64, ResultShapeFollowsTheNonScalarOperand) {
    struct Case {
        Operands in;
        std::vector<mwSize> out;
    };
    std::vector<std::uint64_t> v24(24, 1), v6(6, 2);
    // A scalar takes on the other operand's shape even when that is empty, so 1 by 1 with 0 by 5
    // gives 0 by 5. The 2x3x4 and 2x12 operands both count as 2 by 12 once trailing dimensions are
    // folded, and the result has that two-dimensional shape.
    const Case cases[] = {
        {{{1, 1}, {3}, {1, 1}, {4}}, {1, 1}},      {{{1, 1}, {3}, {0, 5}, {}}, {0, 5}},
        {{{0, 5}, {}, {1, 1}, {3}}, {0, 5}},       {{{0, 0}, {}, {0, 0}, {}}, {0, 0}},
        {{{2, 3, 4}, v24, {2, 12}, v24}, {2, 12}}, {{{2, 3}, v6, {1, 1}, {1}}, {2, 3}},
        {{{1, 1}, {1}, {3, 2}, v6}, {3, 2}},
    };
    for (const char* name : kFunctions) {
        for (const auto& k : cases) {
            auto a = array(k.in.dims_a, k.in.a), b = array(k.in.dims_b, k.in.b);
            auto r = expect_ok(name, 1, {a.get(), b.get()});
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(dims(r.outputs[0].get()), k.out) << name;
        }
    }
}

TEST(Arith64, ComplexOperandsUseTheRealPartOnly) {
    // The array starts zero-filled, so its real parts are 0 and 5. Adding 1 must give 1 and 6; the
    // imaginary 99 would show up if it leaked into the sum.
    ArrayPtr z(mxCreateNumericMatrix(1, 2, mxUINT64_CLASS, mxCOMPLEX));
    static_cast<std::uint64_t*>(mxGetData(z.get()))[1] = 5;
    static_cast<std::uint64_t*>(mxGetImagData(z.get()))[1] = 99;
    auto one = u64({1});
    auto r = expect_ok("add64", 1, {z.get(), one.get()});
    EXPECT_EQ(values<std::uint64_t>(r.outputs[0].get()), (std::vector<std::uint64_t>{1, 6}));
    EXPECT_FALSE(mxIsComplex(r.outputs[0].get()));
}

TEST(Arith64, ArgumentErrorsInCheckOrder) {
    auto a = u64({1, 2, 3}), col = array<std::uint64_t>({3, 1}, {1, 2, 3});
    auto d = dbl({1});
    auto i64 = array<std::int64_t>({1, 1}, {1});
    auto m23 = array<std::uint64_t>({2, 3}, {1, 2, 3, 4, 5, 6});
    auto m32 = array<std::uint64_t>({3, 2}, {1, 2, 3, 4, 5, 6});
    auto e00 = array<std::uint64_t>({0, 0}, {}), e01 = array<std::uint64_t>({0, 1}, {});
    // The first case is wrong in both counts and expects the output message, which fixes that
    // check as the earlier one. Equal element counts are not enough to match: 2 by 3 against 3 by
    // 2 is refused, and so is 0 by 0 against 0 by 1, though neither of those holds a value.
    const Refusal cases[] = {
        {2, {}, "Invalid number of output arguments"},
        {2, {a.get(), a.get()}, "Invalid number of output arguments"},
        {1, {a.get()}, "Invalid number of input arguments"},
        {1, {a.get(), a.get(), a.get()}, "Invalid number of input arguments"},
        {1, {d.get(), d.get()}, "Invalid type of input arguments (should be uint64)"},
        {1, {d.get(), a.get()}, "Invalid type of input arguments (should be uint64)"},
        {1, {a.get(), i64.get()}, "Invalid type of input arguments (should be uint64)"},
        {1, {m23.get(), m32.get()}, "Invalid size of input arguments"},
        {1, {a.get(), col.get()}, "Invalid size of input arguments"},
        {1, {e00.get(), e01.get()}, "Invalid size of input arguments"},
    };
    for (const char* name : kFunctions) expect_refusals(name, cases);
}

TEST(Arith64, LongArraysMatchAPlainLoop) {
    // 1003 is 125 * 8 + 3, so a loop working in groups of 2, 4 or 8 elements also has a remainder
    // to handle.
    std::vector<std::uint64_t> a(1003), b(1003);
    std::uint64_t s = 88172645463325252ull;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // One xorshift step. The state must start non-zero, since zero would map to itself; the
        // fixed seed makes each run use the same operands.
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        a[i] = s;
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        b[i] = s;
    }
    auto A = u64(a), B = u64(b);
    auto add = expect_ok("add64", 1, {A.get(), B.get()});
    auto sub = expect_ok("sub64", 1, {A.get(), B.get()});
    auto mul = expect_ok("mul64", 1, {A.get(), B.get()});
    auto ra = values<std::uint64_t>(add.outputs[0].get());
    auto rs = values<std::uint64_t>(sub.outputs[0].get());
    auto rm = values<std::uint64_t>(mul.outputs[0].get());
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Widening one factor before the multiplication keeps the full product; the cast in the
        // last check then takes its low 64 bits, which is the product modulo 2^64.
        u128 p = static_cast<u128>(a[i]) * b[i];
        ASSERT_EQ(ra[i], a[i] + b[i]);
        ASSERT_EQ(rs[i], a[i] - b[i]);
        ASSERT_EQ(rm[i], static_cast<std::uint64_t>(p));
    }
}
