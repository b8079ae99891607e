// The numerical functions refuse a call whose output the host cannot
// allocate, instead of writing through a null array.
#include "num_test_util.hpp"

using namespace mextest;

namespace {

// Limits the host's data buffers for the lifetime of the object.
struct AllocationLimit {
    explicit AllocationLimit(std::size_t bytes) { shn::mexhost::set_allocation_limit(bytes); }
    ~AllocationLimit() { shn::mexhost::set_allocation_limit(0); }
};

}  // namespace

TEST(NumericalMemory, OutputsTheHostCannotAllocateAreRefused) {
    auto big = scalar(1e6), one = scalar(1), zero = scalar(0), half = scalar(0.5);
    auto cone = structure({{"l", big.get()}});
    auto start = dbl({1, 4097});
    auto long_x = array<double>({1 << 12, 1}, std::vector<double>(1 << 12, 1.0));
    auto wide_hadamard = array<double>({2, 1 << 12}, std::vector<double>(1 << 13, 1.0));
    auto eye = array<double>({1 << 12, 1}, std::vector<double>(1 << 12, 0.0));
    auto cols = dbl({1});
    AllocationLimit limit(16 << 10);  // 16 KiB: 2048 doubles
    const Refusal cases[] = {
        {1, {big.get(), one.get()}, "blockfill: out of memory."},
        {1, {cone.get()}, "coneidentity: out of memory."},
        {1, {one.get(), long_x.get(), start.get()}, "blockscale: out of memory."},
        {2, {long_x.get(), long_x.get(), long_x.get()}, "wideacc: out of memory."},
        {1, {wide_hadamard.get()}, "Out of memory."},
        {3,
         {eye.get(), long_x.get(), zero.get(), cols.get(), half.get(), one.get()},
         "projout: out of memory"},
    };
    const char* const names[] = {"blockfill", "coneidentity", "blockscale",
                                 "wideacc",   "hadamard",     "projout"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Refusal one_case[] = {cases[i]};
        expect_refusals(names[i], one_case);
    }
}
