// coneidentity: identity element of a described product cone, and the
// statistics routine someStats.
#include <cmath>
#include <limits>

#include "num_test_util.hpp"

// The module exports only its entry points, so the routines are compiled
// into this test from the function's own source.
#define mexFunction coneidentity_entry
// The renaming has to come before the include and is undone after it. Including the source also
// makes coneDesc, conepars and someStats directly usable in the tests below.
#define mexVersion coneidentity_version
#include "../coneidentity.cpp"
#undef mexFunction
#undef mexVersion

using namespace mextest;

namespace {

// The leading entry of each Lorentz block. Results are compared exactly, so this has to be the
// correctly rounded double and not a shortened decimal.
const double r2 = std::sqrt(2.0);

// Returns the identity as a plain vector after checking that it is one column. A failed call gives
// {999}, which stays distinct from the valid empty vector of a cone without entries.
std::vector<double> identity(const mxArray* k) {
    auto r = expect_ok("coneidentity", 1, {k});
    if (!r.ok) return {999};
    const mxArray* x = r.outputs[0].get();
    EXPECT_EQ(mxGetN(x), 1u);
    return values<double>(x);
}

}  // namespace

TEST(Coneidentity, BuildsTheIdentityOfEachConeKind) {
    auto three = scalar(3), one = scalar(1), two = scalar(2), zero = scalar(0), five = scalar(5);
    auto q32 = dbl({3, 2});
    auto s21 = dbl({2, 1});
    auto q_col = array<double>({2, 1}, {1, 1});
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const mxArray*>> fields;
        std::vector<double> expected;
    };
    // The parts follow in the order l, Lorentz, rotated, semidefinite. A Lorentz cone of size 3
    // gives sqrt(2), 0, 0 and a rotated one 1, 1, 0. A real block of order n takes n * n entries;
    // a Hermitian one takes twice that, the second half being zeros for the imaginary part. rsdpN
    // says how many leading blocks are real; without it they all are.
    const Case cases[] = {
        {"l only", {{"l", three.get()}}, {1, 1, 1}},
        {"l and Lorentz", {{"l", one.get()}, {"q", q32.get()}}, {1, r2, 0, 0, r2, 0}},
        {"Lorentz sizes 1", {{"q", q_col.get()}}, {r2, r2}},
        {"rotated", {{"r", three.get()}}, {1, 1, 0}},
        {"real block", {{"s", two.get()}}, {1, 0, 0, 1}},
        {"real then Hermitian", {{"s", s21.get()}, {"rsdpN", one.get()}}, {1, 0, 0, 1, 1, 0}},
        {"all Hermitian", {{"s", two.get()}, {"rsdpN", zero.get()}}, {1, 0, 0, 1, 0, 0, 0, 0}},
        {"single zero lists are empty",
         {{"q", zero.get()}, {"r", zero.get()}, {"s", zero.get()}, {"l", one.get()}},
         {1}},
        {"free variables are not in the vector", {{"f", five.get()}}, {}},
        {"nothing", {}, {}},
        {"block of order 0", {{"s", zero.get()}, {"l", one.get()}, {"q", two.get()}}, {1, r2, 0}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto K = structure(k.fields);
        EXPECT_EQ(identity(K.get()), k.expected);
    }
}

TEST(Coneidentity, StoredStatisticsTakeDimensionsFromBlkstart) {
    // q = [3 2], s = [2 1] with rsdpN = 1: qDim 5, rDim 4, hDim 2.
    auto q = dbl({3, 2}), s = dbl({2, 1}), one = scalar(1), l = scalar(1);
    // The value 7 contradicts the lists, whose largest Lorentz size is 3, yet the result must not
    // change.
    auto stat = scalar(7);                   // stored scalars are taken as they are
    auto good = dbl({1, 4, 6, 6, 10, 12});   // b[3]-b[0]=5, b[4]-b[3]=4, b[5]-b[4]=2
    auto wrong = dbl({1, 4, 6, 7, 10, 12});  // qDim 6
    // Lacks b[5], which is needed to form hDim as b[5] - b[4].
    auto shorter = dbl({1, 4, 6, 6, 10});
    // One entry for l, 3 + 2 for the Lorentz cones, 4 for the real block of order 2 and 2 for the
    // Hermitian block of order 1, 12 in all.
    const std::vector<double> expected = {1, r2, 0, 0, r2, 0, 1, 0, 0, 1, 1, 0};
    // The order of this list matters: the steps below replace blkstart through back() and erase
    // hMaxn by its index.
    std::vector<std::pair<const char*, const mxArray*>> fields = {
        {"l", l.get()},          {"q", q.get()},        {"s", s.get()},
        {"rsdpN", one.get()},    {"rLen", stat.get()},  {"hLen", stat.get()},
        {"qMaxn", stat.get()},   {"rMaxn", stat.get()}, {"hMaxn", stat.get()},
        {"blkstart", good.get()}};
    EXPECT_EQ(identity(structure(fields).get()), expected);

    fields.back().second = wrong.get();
    auto K = structure(fields);
    expect_error("coneidentity", 1, {K.get()},
                 "coneidentity: blkstart disagrees with the cone sizes.");
    fields.back().second = shorter.get();
    K = structure(fields);
    expect_error("coneidentity", 1, {K.get()},
                 "coneidentity: blkstart is too short for the cones.");

    // One statistic missing: everything is derived from the lists and the
    // (wrong) blkstart is not used.
    fields.back().second = wrong.get();
    // Index 8 counts from l at 0. Adding or moving a field above means adjusting it, or another
    // field would be removed.
    fields.erase(fields.begin() + 8);  // hMaxn
    EXPECT_EQ(identity(structure(fields).get()), expected);
}

TEST(Coneidentity, RefusesStructuresItCannotFillSafely) {
    auto st = structure({});
    auto notstruct = dbl({1, 2});
    const char* names[] = {"l"};
    // It is a structure with a field l, but it has no element from which the field could be read.
    ArrayPtr empty_struct(mxCreateStructMatrix(0, 0, 1, names));
    auto neg = scalar(-1), one = scalar(1), three = scalar(3), big = scalar(3e9);
    auto nan = scalar(std::numeric_limits<double>::quiet_NaN());
    auto q30 = dbl({3, 0});
    auto i32 = array<std::int32_t>({1, 1}, {2});
    auto text = ArrayPtr(mxCreateString("2"));
    // Each order fits in 32 bits, but even one block needs 50000^2 = 2.5e9 entries, above 2^31 -
    // 1. The squares must therefore be computed and added in a wider type.
    auto huge = dbl({50000, 50000});  // 2 * 50000^2 entries
    auto K = [](std::vector<std::pair<const char*, const mxArray*>> f) { return structure(f); };
    // Each structure breaks one rule. A zero inside a longer list, as in q = [3 0], is refused,
    // whereas a list that is just the scalar 0 means no cones. One block with rsdpN = 3 asks for
    // more real blocks than there are, and the text "2" is not accepted as a number.
    auto k1 = K({{"q", q30.get()}}), k2 = K({{"r", one.get()}}), k3 = K({{"s", neg.get()}}),
         k4 = K({{"l", neg.get()}}), k5 = K({{"s", one.get()}, {"rsdpN", three.get()}}),
         k6 = K({{"s", one.get()}, {"rsdpN", neg.get()}}), k7 = K({{"q", i32.get()}}),
         k8 = K({{"l", text.get()}}), k9 = K({{"q", nan.get()}}), k10 = K({{"l", big.get()}}),
         k11 = K({{"s", huge.get()}});
    const char* const sizes =
        "coneidentity: sizes must not be negative; Lorentz cones need at least 1 entry, rotated "
        "cones at least 2.";
    const char* const klass =
        "coneidentity: q, r, s and blkstart must be full double arrays, the other fields numeric "
        "scalars.";
    const char* const rsdpn =
        "coneidentity: rsdpN must lie between 0 and the number of semidefinite blocks.";
    const char* const range = "coneidentity: cone sizes must be finite and fit in 32 bits.";
    const Refusal cases[] = {
        {1, {}, "coneidentity: requires a cone structure as input."},
        {1, {notstruct.get()}, "coneidentity: requires a cone structure as input."},
        {1, {empty_struct.get()}, "coneidentity: requires a cone structure as input."},
        {1, {k1.get()}, sizes},
        {1, {k2.get()}, sizes},
        {1, {k3.get()}, sizes},
        {1, {k4.get()}, sizes},
        {1, {k5.get()}, rsdpn},
        {1, {k6.get()}, rsdpn},
        {1, {k7.get()}, klass},
        {1, {k8.get()}, klass},
        {1, {k9.get()}, range},
        {1, {k10.get()}, range},
        {1, {k11.get()}, "coneidentity: cone vector longer than 2^31-1 entries."},
    };
    expect_refusals("coneidentity", cases);
    // A structure without fields is valid: it describes no cones and gives a vector of length 0.
    EXPECT_TRUE(identity(st.get()).empty());
}

TEST(Coneidentity, SomeStatsTruncatesBeforeMaxSumAndSquares) {
    struct Case {
        std::vector<double> values;
        std::int32_t max, sum, sum_sq;
    };
    // Values are truncated one by one before use: -0.9, 4.5, 4.1 become 0, 4, 4, with sum 8 and
    // squares 16 + 16 = 32. Truncating the plain sum 7.7 would give 7 instead.
    const Case cases[] = {
        {{-2, 3}, 3, 1, 13}, {{-2}, 0, -2, 4},  // the maximum starts from 0
        {{2.9}, 2, 2, 4},    {{-0.9, 4.5, 4.1}, 4, 8, 32},
        {{}, 0, 0, 0},
    };
    for (const auto& k : cases) {
        // No case expects -7, so an output that someStats leaves unwritten is noticed.
        std::int32_t max = -7, sum = -7, sum_sq = -7;
        someStats(&max, &sum, &sum_sq, k.values.data(), static_cast<std::int32_t>(k.values.size()));
        EXPECT_EQ(max, k.max);
        EXPECT_EQ(sum, k.sum);
        EXPECT_EQ(sum_sq, k.sum_sq);
    }
    std::int32_t max = -7, sum = -7, sum_sq = -7;
    const double v[] = {5};
    // A negative count acts like an empty list: the outputs are still set to 0, and the 5 in v
    // must not reach them.
    someStats(&max, &sum, &sum_sq, v, -1);
    EXPECT_EQ(max, 0);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(sum_sq, 0);
}

TEST(Coneidentity, ConeparsFillsTheRecordFromTheLists) {
    auto q = dbl({3, 2}), s = dbl({2, 3, 1}), two = scalar(2), f = scalar(4), l = scalar(6);
    // With rsdpN = 2 the orders 2 and 3 are real and 1 is Hermitian. That gives rLen = 2 + 3 = 5,
    // rDim = 4 + 9 = 13 and hDim = 2 * 1 = 2. rCount and rSizes belong to the list r, absent here,
    // while rMaxn, rLen and rDim describe the real blocks.
    auto K = structure(
        {{"f", f.get()}, {"l", l.get()}, {"q", q.get()}, {"s", s.get()}, {"rsdpN", two.get()}});
    coneDesc d{};
    conepars(K.get(), &d);
    EXPECT_EQ(d.f, 4);
    EXPECT_EQ(d.l, 6);
    EXPECT_EQ(d.qCount, 2);
    EXPECT_EQ(d.rCount, 0);
    EXPECT_EQ(d.sCount, 3);
    EXPECT_EQ(d.rsdpN, 2);
    EXPECT_EQ(d.qMaxn, 3);
    EXPECT_EQ(d.qDim, 5);
    EXPECT_EQ(d.rMaxn, 3);
    EXPECT_EQ(d.rLen, 5);
    EXPECT_EQ(d.rDim, 13);
    EXPECT_EQ(d.hMaxn, 1);
    EXPECT_EQ(d.hLen, 1);
    EXPECT_EQ(d.hDim, 2);
    // The record points at the values inside the structure and holds no copy, so it may be used
    // only while K exists.
    EXPECT_EQ(d.qSizes, mxGetPr(mxGetField(K.get(), 0, "q")));
    // An absent list leaves a null pointer along with its count of 0, so the count has to be
    // consulted before the pointer is followed.
    EXPECT_EQ(d.rSizes, nullptr);
}
