// Our host's own rules: shapes and classes as the functions see them, deep
// copies, and what a call owns and frees.
#include <cstring>

#include "mex_test_util.hpp"

using namespace mextest;
using shn::mexhost::live_arrays;
using shn::mexhost::live_blocks;

// Exercises the host directly through its mx calls and through a module named probe, whose scalar
// argument selects what it does, such as failing, returning nested outputs or replacing cell
// elements. The ownership tests read the live counts before and after a call, with the mode array
// created first so that it counts in both. Results that are handed back live in an inner block,
// whose end must bring the counts back. The allocation limit is shared by the whole program, so
// the test that sets it must also reset it.
TEST(Host, ShapeOfManyDimensionsFoldsIntoColumns) {
    struct Case {
        std::vector<mwSize> dims;
        mwSize m, n, ndim;
    };
    // Dimensions after the first multiply into the column count: 2-by-3-by-4 reads as 2 by 3 * 4 =
    // 12. Trailing ones are dropped down to two dimensions, and a single dimension is padded to
    // two.
    const Case cases[] = {
        {{2, 3, 4}, 2, 12, 3}, {{1, 1, 5}, 1, 5, 3}, {{2, 1, 3}, 2, 3, 3},
        {{4, 1, 1}, 4, 1, 2},  {{0, 5}, 0, 5, 2},    {{3}, 3, 1, 2},
    };
    for (const auto& c : cases) {
        ArrayPtr a(mxCreateNumericArray(c.dims.size(), c.dims.data(), mxUINT64_CLASS, mxREAL));
        EXPECT_EQ(mxGetM(a.get()), c.m);
        EXPECT_EQ(mxGetN(a.get()), c.n);
        EXPECT_EQ(mxGetNumberOfDimensions(a.get()), c.ndim);
        EXPECT_EQ(mxGetNumberOfDimensions_700(a.get()), static_cast<int>(c.ndim));
        EXPECT_EQ(mxGetNumberOfElements(a.get()), c.m * c.n);
    }
}

TEST(Host, CreatedArraysAreZeroFilledWithTheRequestedClass) {
    // The loop relies on the numeric class identifiers being consecutive from double to uint64.
    for (int cls = mxDOUBLE_CLASS; cls <= mxUINT64_CLASS; ++cls) {
        ArrayPtr a(mxCreateNumericMatrix(2, 3, static_cast<mxClassID>(cls), mxCOMPLEX));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(mxGetClassID(a.get()), cls);
        EXPECT_TRUE(mxIsComplex(a.get()));
        // Six elements, 2 by 3, of the class's own size; real and imaginary parts are separate
        // blocks of that length.
        std::vector<unsigned char> zero(6 * mxGetElementSize(a.get()), 0);
        EXPECT_EQ(std::memcmp(mxGetData(a.get()), zero.data(), zero.size()), 0);
        EXPECT_EQ(std::memcmp(mxGetImagData(a.get()), zero.data(), zero.size()), 0);
    }
    // Creation signals a bad request with null instead of an error. The _700 forms take signed
    // dimensions, so a negative one can reach them.
    EXPECT_EQ(mxCreateNumericMatrix(1, 1, mxCELL_CLASS, mxREAL), nullptr);
    EXPECT_EQ(mxCreateDoubleMatrix_700(-1, 2, mxREAL), nullptr);
    EXPECT_EQ(mxCreateNumericMatrix_700(2, -2, mxINT32_CLASS, mxREAL), nullptr);
}

TEST(Host, ScalarReadsTheFirstRealValueOfEveryClass) {
    EXPECT_EQ(mxGetScalar(array<std::int32_t>({1, 2}, {-7, 3}).get()), -7.0);
    // 2^63 is a power of two, so the conversion to double is exact; it would come out negative if
    // read as signed.
    EXPECT_EQ(mxGetScalar(array<std::uint64_t>({1, 1}, {1ull << 63}).get()), 9223372036854775808.0);
    EXPECT_EQ(mxGetScalar(array<float>({1, 1}, {2.5f}).get()), 2.5);
    ArrayPtr s(mxCreateString("A"));
    EXPECT_EQ(mxGetScalar(s.get()), 65.0);
    EXPECT_EQ(mxGetScalar(array<double>({0, 0}, {}).get()), 0.0);
}

TEST(Host, DuplicateCopiesCellsAndStructuresDeeply) {
    ArrayPtr c(mxCreateCellMatrix(1, 2));
    mxSetCell(c.get(), 0, mxCreateDoubleScalar(5.0));
    const char* names[] = {"f"};
    mxArray* s = mxCreateStructMatrix(1, 1, 1, names);
    mxSetField(s, 0, "f", mxCreateDoubleScalar(6.0));
    // The cell takes ownership of s, so the raw pointer stays usable for as long as c lives,
    // including the last check of this test.
    mxSetCell(c.get(), 1, s);
    ArrayPtr d(mxDuplicateArray(c.get()));
    ASSERT_TRUE(shn::mexhost::arrays_equal(c.get(), d.get()));
    EXPECT_NE(mxGetCell(d.get(), 0), mxGetCell(c.get(), 0));
    // Writing through the copy and then reading the original shows sharing at either level, which
    // equal contents alone would not reveal.
    mxGetPr(mxGetCell(d.get(), 0))[0] = 50.0;
    mxGetPr(mxGetField(mxGetCell(d.get(), 1), 0, "f"))[0] = 60.0;
    EXPECT_EQ(mxGetPr(mxGetCell(c.get(), 0))[0], 5.0);
    EXPECT_EQ(mxGetPr(mxGetField(mxGetCell(c.get(), 1), 0, "f"))[0], 6.0);
    EXPECT_EQ(mxGetField(s, 0, "missing"), nullptr);
}

TEST(Host, SparseArraysKeepColumnStarts) {
    ArrayPtr a(mxCreateSparse(4, 3, 2, mxREAL));
    mxGetPr(a.get())[0] = 1.5;
    mxGetIr(a.get())[0] = 2;
    mwIndex* jc = mxGetJc(a.get());
    // One entry, in column 0 at row 2: the starts 0, 1, 1, 1 leave columns 1 and 2 empty. Capacity
    // is 2, so the last start, not the capacity, tells how much is in use.
    jc[0] = 0, jc[1] = 1, jc[2] = 1, jc[3] = 1;
    EXPECT_TRUE(mxIsSparse(a.get()));
    // The element count is 4 * 3, not the number of stored entries.
    EXPECT_EQ(mxGetNumberOfElements(a.get()), 12u);
    // The scalar is the first stored value; the element at row 0, column 0 is zero.
    EXPECT_EQ(mxGetScalar(a.get()), 1.5);
    ArrayPtr d(mxDuplicateArray(a.get()));
    EXPECT_TRUE(shn::mexhost::arrays_equal(a.get(), d.get()));
    EXPECT_EQ(mxGetIr_730(d.get())[0], 2u);
}

TEST(Host, AFailedCallFreesEverythingItCreated) {
    auto mode = scalar(0);
    // A leak would raise these counts and a double free would lower them, so equality afterwards
    // rules out either alone.
    std::size_t arrays = live_arrays(), blocks = live_blocks();
    auto r = load("probe").call(1, {mode.get()});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "probe failed");
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(live_arrays(), arrays);
    EXPECT_EQ(live_blocks(), blocks);
}

TEST(Host, ASuccessfulCallHandsBackItsOutputsAndFreesTheRest) {
    auto mode = scalar(1);
    std::size_t arrays = live_arrays(), blocks = live_blocks();
    {
        auto r = load("probe").call(3, {mode.get()});
        ASSERT_TRUE(r.ok) << r.error;
        // Must stop the test on a mismatch, because the lines below index all three outputs.
        ASSERT_EQ(r.outputs.size(), 3u);
        EXPECT_TRUE(mxIsCell(r.outputs[0].get()));
        // An input passed back and an element of another output are copies.
        EXPECT_NE(r.outputs[1].get(), mode.get());
        EXPECT_TRUE(shn::mexhost::arrays_equal(r.outputs[1].get(), mode.get()));
        EXPECT_TRUE(
            shn::mexhost::arrays_equal(r.outputs[2].get(), mxGetCell(r.outputs[0].get(), 1)));
        EXPECT_NE(r.outputs[2].get(), mxGetCell(r.outputs[0].get(), 1));
        // cell + its 3 nested arrays, the input's copy, the element's copy (+1 nested)
        EXPECT_EQ(live_arrays(), arrays + 4 + 1 + 2);
    }
    EXPECT_EQ(live_arrays(), arrays);
    EXPECT_EQ(live_blocks(), blocks);
}

TEST(Host, ReplacedCellElementsAreFreedOnce) {
    auto mode = scalar(4);
    std::size_t arrays = live_arrays();
    {
        auto r = load("probe").call(1, {mode.get()});
        ASSERT_TRUE(r.ok) << r.error;
        // The surviving values 2 and 3 show that the replacements are in place; the count after
        // the block shows that the replaced arrays are gone too.
        EXPECT_EQ(mxGetScalar(mxGetCell(r.outputs[0].get(), 0)), 2.0);
        EXPECT_EQ(mxGetScalar(mxGetCell(r.outputs[0].get(), 1)), 3.0);
    }
    EXPECT_EQ(live_arrays(), arrays);
}

TEST(Host, FormattedErrorsAndTheFunctionName) {
    auto two = scalar(2), three = scalar(3);
    expect_error("probe", 0, {two.get()}, "value 7 of x");
    auto r = expect_ok("probe", 1, {three.get()});
    char buf[16];
    // Zero means success; the name and its terminator take 6 of the 16 bytes.
    EXPECT_EQ(mxGetString(r.outputs[0].get(), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "probe");
    // The output slots have room for one array even when none is requested.
    EXPECT_EQ(r.outputs.size(), 1u);
}

TEST(Host, ModulesExportTheirEntryPointsUnderMex) {
    EXPECT_STREQ(load("probe").version(), "MATLAB R14 native");
    EXPECT_THROW(Module(std::string(SHN_MEX_DIR) + "/no_such_function.mexa64"), std::runtime_error);
}

TEST(Host, AllocationLimitMakesCreationFail) {
    // 200 doubles need 1600 bytes and exceed the limit, while 100 need 800 and fit. The checks up
    // to the reset are all non-fatal; a fatal one could leave the limit set for later tests.
    shn::mexhost::set_allocation_limit(1024);
    EXPECT_EQ(mxCreateDoubleMatrix(200, 1, mxREAL), nullptr);
    ArrayPtr small(mxCreateDoubleMatrix(100, 1, mxREAL));
    EXPECT_NE(small, nullptr);
    shn::mexhost::set_allocation_limit(0);
    // SIZE_MAX / 4 times 4 is SIZE_MAX - 3 elements, which still fits in size_t, but at eight
    // bytes each the byte count does not. The size computation must notice this rather than wrap
    // around.
    EXPECT_EQ(mxCreateDoubleMatrix(SIZE_MAX / 4, 4, mxREAL), nullptr);
}

TEST(Host, EveryFunctionReportsItsVersion) {
    for (const char* name :
         {"reset", "increment", "fullclone", "add64", "sub64", "mul64", "min", "max", "copy64",
          "writepacket", "readpacket", "unsquash", "sparsecount", "blockfill", "coneidentity",
          "blockscale", "wideacc", "hadamard", "assocpoly", "ringcreate", "ringinfo", "ringtail",
          "ringrelease", "ringpop", "ringpush"}) {
        EXPECT_STREQ(load(name).version(), "MATLAB R14 native") << name;
    }
    // The one function written for the older release keeps its text.
    EXPECT_STREQ(load("projout").version(), "MATLAB R13 native");
}
