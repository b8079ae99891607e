// Fuzz target for the numerical extension functions: arguments drawn near
// what each function accepts (right counts and classes most of the time,
// random shapes, lengths one off, sizes and positions at the edges, NaN and
// infinities, other classes now and then), so that the calls get past the
// argument checks and reach the work. A run passes when nothing crashes or
// reads out of bounds (sanitizers), every call leaves no array or scratch
// memory behind, a refused call hands out nothing, and accepted calls give
// outputs of the documented shape.
//
//   mex_num_fuzz [-n ITERATIONS] [-s SEED]     (modules in SHN_MEX_DIR)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "shn/mexhost.hpp"

using shn::mexhost::ArrayPtr;
using shn::mexhost::Module;

namespace {

using Rng = std::mt19937_64;

// Feeds randomly built argument lists to eight loadable numerical functions and counts each broken
// expectation. Every builder ending in _args turns draws from one shared generator into a Call,
// which owns its input arrays and says how many outputs to request. main walks a table of these
// builders, loads the module of the same name, passes it raw pointers to the inputs, and compares
// the host's live counts before and after. The helpers numeric, vec, near, edge_value and
// any_value supply classes, shapes and numbers. pick gives 0 to n - 1 and needs n above zero.
int pick(Rng& rng, int n) {
    return static_cast<int>(rng() % static_cast<unsigned>(n));
}

// A size or position near the interesting edges.
double edge_value(Rng& rng, double typical) {
    // Six of the twelve outcomes are special values; the other six give a whole number from 0 to
    // typical inclusive, so typical must not be negative.
    switch (pick(rng, 12)) {
        case 0:
            return std::numeric_limits<double>::quiet_NaN();
        case 1:
            return pick(rng, 2) ? 1e300 : -1e300;
        case 2:
            // 2^31 is the first whole number above the int32 range.
            return 2147483648.0;
        case 3:
            return -1.0 - pick(rng, 3);
        case 4:
            return 0.0;
        case 5:
            // 0.9 to 4.9: values that truncation and rounding turn into different integers.
            return pick(rng, 5) + 0.9;
        default:
            return static_cast<double>(pick(rng, static_cast<int>(typical) + 1));
    }
}

double any_value(Rng& rng) {
    // Seven values in eight are a fraction between -1 and 1 scaled by 2^-20 to 2^19, so that sums
    // mix magnitudes.
    if (pick(rng, 8) == 0) return edge_value(rng, 4);
    return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng), pick(rng, 40) - 20);
}

// Usually a full double array; sometimes another class, sparse or complex.
ArrayPtr numeric(Rng& rng, mwSize m, mwSize n, const std::function<double()>& value) {
    // Sixteen of the twenty kinds give a plain real double matrix. Kinds 0 and 1 never call value,
    // so a generator that keeps state does not advance for them.
    const int kind = pick(rng, 20);
    if (kind == 0) {
        ArrayPtr a(mxCreateNumericMatrix(m, n, mxINT32_CLASS, mxREAL));
        for (std::size_t i = 0; i < mxGetNumberOfElements(a.get()); ++i)
            static_cast<std::int32_t*>(mxGetData(a.get()))[i] = pick(rng, 7) - 2;
        return a;
    }
    if (kind == 1) return ArrayPtr(mxCreateNumericMatrix(m, n, mxSINGLE_CLASS, mxREAL));
    if (kind == 2) {
        // The extra entry keeps the requested capacity above zero for an empty shape; k never
        // exceeds m * n.
        ArrayPtr a(mxCreateSparse(m, n, m * n + 1, mxREAL));
        mwIndex k = 0;
        for (mwSize j = 0; j < n; ++j) {
            // Column j starts at the current count and rows are visited upwards, so starts never
            // fall and row indices ascend within a column, as the sparse format requires. value
            // may return 0, so explicit zeros can be stored.
            mxGetJc(a.get())[j] = k;
            for (mwSize i = 0; i < m; ++i)
                if (pick(rng, 2)) {
                    mxGetIr(a.get())[k] = i;
                    mxGetPr(a.get())[k++] = value();
                }
        }
        // The closing start equals the number of stored entries; without it the last column would
        // have no end.
        mxGetJc(a.get())[n] = k;
        return a;
    }
    ArrayPtr a(mxCreateDoubleMatrix(m, n, kind == 3 ? mxCOMPLEX : mxREAL));
    for (std::size_t i = 0; i < mxGetNumberOfElements(a.get()); ++i) mxGetPr(a.get())[i] = value();
    return a;
}

// A vector of length len as a row or a column (sometimes 0-by-len).
ArrayPtr vec(Rng& rng, std::size_t len, const std::function<double()>& value) {
    // One draw in ten is 0-by-len, four are rows and five are columns. The 0-by-len shape has a
    // dimension of len but no elements, which tells a check of dimensions from a check of the
    // element count.
    switch (pick(rng, 10)) {
        case 0:
            return numeric(rng, 0, len, value);
        case 1:
        case 2:
        case 3:
        case 4:
            return numeric(rng, 1, len, value);
        default:
            return numeric(rng, len, 1, value);
    }
}

ArrayPtr scalar(double v) {
    return ArrayPtr(mxCreateDoubleScalar(v));
}

std::size_t near(Rng& rng, std::size_t n) {
    // Three draws in four keep n. For n 0 the draw for one less falls through to n, since n - 1
    // would wrap around to a huge length.
    const int d = pick(rng, 8);
    if (d == 0 && n > 0) return n - 1;
    if (d == 1) return n + 1;
    return n;
}

// The arrays stay owned here while the module sees raw pointers, so a Call must outlive the call
// it describes.
struct Call {
    int nlhs = 1;
    std::vector<ArrayPtr> in;
};

Call sparsecount_args(Rng& rng) {
    Call c;
    c.nlhs = pick(rng, 6) == 0 ? 2 : 1;
    c.in.push_back(numeric(rng, pick(rng, 6), pick(rng, 6),
                           [&] { return pick(rng, 3) ? 0.0 : any_value(rng); }));
    if (pick(rng, 10) == 0) c.in.push_back(scalar(1));
    return c;
}

Call blockfill_args(Rng& rng) {
    Call c;
    c.nlhs = pick(rng, 8) == 0 ? 2 : 1;
    const std::size_t len = pick(rng, 8);
    c.in.push_back(vec(rng, len, [&] { return edge_value(rng, 5); }));
    // The second length differs from the first in up to a quarter of the draws, by one element.
    c.in.push_back(vec(rng, near(rng, len), [&] { return any_value(rng); }));
    if (pick(rng, 10) == 0) c.in.pop_back();
    return c;
}

Call coneidentity_args(Rng& rng) {
    Call c;
    if (pick(rng, 15) == 0) return c;  // no input
    const char* names[] = {"f",    "l",    "q",     "r",     "s",     "rsdpN",
                           "rLen", "hLen", "qMaxn", "rMaxn", "hMaxn", "blkstart"};
    std::vector<const char*> chosen;
    // Each field is present two times in three, so a structure may lack any of them, or all.
    for (const char* n : names)
        if (pick(rng, 3)) chosen.push_back(n);
    ArrayPtr k(mxCreateStructMatrix(1, 1, static_cast<int>(chosen.size()), chosen.data()));
    const std::size_t nq = pick(rng, 4), ns = pick(rng, 4);
    for (const char* n : chosen) {
        ArrayPtr v;
        const std::string name = n;
        // q takes the length nq that blkstart is sized from below, while r draws a length of its
        // own.
        if (name == "q" || name == "r")
            v = vec(rng, name == "q" ? nq : pick(rng, 4), [&] { return edge_value(rng, 6); });
        else if (name == "s")
            v = vec(rng, ns, [&] { return edge_value(rng, 4); });
        else if (name == "blkstart") {
            // Starts form a running sum with steps of 0 to 9, or one time in five an edge value,
            // which can make them fall. Once a NaN is added, all later starts are NaN.
            double at = pick(rng, 3);
            v = vec(rng, near(rng, nq + ns + 2), [&] {
                at += pick(rng, 5) == 0 ? edge_value(rng, 9) : pick(rng, 10);
                return at;
            });
        } else
            v = numeric(rng, 1, 1, [&] { return edge_value(rng, 5); });
        // release hands the array to the structure, which frees it with itself; if v stayed an
        // owner too, it would be freed twice.
        mxSetField(k.get(), 0, n, v.release());
    }
    c.in.push_back(std::move(k));
    return c;
}

Call blockscale_args(Rng& rng) {
    Call c;
    const std::size_t nblk = pick(rng, 5);
    double at = pick(rng, 4) == 0 ? edge_value(rng, 4) : 1 + pick(rng, 3);
    std::size_t total = 0;
    std::vector<double> starts;
    for (std::size_t i = 0; i <= nblk; ++i) {
        if (i > 0) {
            const int step = pick(rng, 4);
            // From 1 with steps 2 and 3 the starts are 1, 3, 6 and total is 5. One step in twelve
            // goes back by 1 while total still grows by step, so starts and total then disagree.
            at += pick(rng, 12) == 0 ? -1.0 : step;
            total += step;
        }
        starts.push_back(at);
    }
    std::size_t xlen = total;
    // Half the draws use total as the length, a quarter add one element per block, and a quarter
    // take an unrelated length from 0 to 11.
    switch (pick(rng, 4)) {
        case 0:
            xlen = total + nblk;
            break;
        case 1:
            xlen = pick(rng, 12);
            break;
        default:
            break;
    }
    c.in.push_back(vec(rng, nblk, [&] { return any_value(rng); }));
    c.in.push_back(vec(rng, xlen, [&] { return any_value(rng); }));
    std::size_t i = 0;
    // The lambda hands out starts in order; when near asks for one more, it gives an edge value
    // instead of reading past the vector.
    c.in.push_back(vec(rng, near(rng, starts.size()),
                       [&] { return i < starts.size() ? starts[i++] : edge_value(rng, 9); }));
    if (pick(rng, 12) == 0) c.in.pop_back();
    return c;
}

Call wideacc_args(Rng& rng) {
    Call c;
    // Even when 0 outputs are requested, plausible wants a first output from an accepted call.
    c.nlhs = pick(rng, 4);
    const std::size_t m = pick(rng, 6), n = pick(rng, 3);
    c.in.push_back(numeric(rng, m, n, [&] { return any_value(rng); }));
    // A value of 1 becomes 1e-17 here, which plain double addition to 1.0 would lose entirely.
    c.in.push_back(vec(rng, near(rng, m), [&] { return any_value(rng) * 1e-17; }));
    c.in.push_back(vec(rng, near(rng, m), [&] { return any_value(rng); }));
    if (pick(rng, 12) == 0) c.in.pop_back();
    return c;
}

Call projout_args(Rng& rng) {
    Call c;
    c.nlhs = 1 + pick(rng, 4);
    const std::size_t n = pick(rng, 6), m = pick(rng, 4);
    c.in.push_back(numeric(rng, n, m, [&] { return any_value(rng); }));
    c.in.push_back(vec(rng, near(rng, n), [&] { return any_value(rng); }));
    c.in.push_back(scalar(any_value(rng)));
    const std::size_t k = pick(rng, 4);
    std::size_t i = 0;
    // In order, the positions mostly run 1, 2, 3. Otherwise most are drawn from 1 to m + 1, so
    // repeats and a position just past the last column occur.
    const bool in_order = pick(rng, 2);
    c.in.push_back(vec(rng, k, [&] {
        ++i;
        if (in_order && pick(rng, 6)) return static_cast<double>(i);
        return pick(rng, 6) ? 1.0 + pick(rng, static_cast<int>(m) + 1) : edge_value(rng, 5);
    }));
    const double factors[] = {0.0, 0.5, 0.9, 1.0, 2.0, std::numeric_limits<double>::quiet_NaN()};
    c.in.push_back(pick(rng, 10) ? scalar(factors[pick(rng, 6)])
                                 : numeric(rng, 0, 0, [] { return 0.0; }));
    const double methods[] = {0, 1, 1.9, 2, -1, std::numeric_limits<double>::quiet_NaN()};
    c.in.push_back(scalar(methods[pick(rng, 6)]));
    if (pick(rng, 12) == 0) c.in.pop_back();
    return c;
}

Call hadamard_args(Rng& rng) {
    Call c;
    c.nlhs = pick(rng, 8) == 0 ? 2 : 1;
    // Lengths 0, 1, 3 and 6 are refused by the function; the remaining ones are powers of two that
    // can reach the transform.
    const std::size_t rows[] = {0, 1, 2, 3, 4, 6, 8, 16, 32, 64, 128, 4096};
    c.in.push_back(numeric(rng, rows[pick(rng, 12)], pick(rng, 4), [&] { return any_value(rng); }));
    if (pick(rng, 12) == 0) c.in.push_back(scalar(1));
    return c;
}

Call assocpoly_args(Rng& rng) {
    Call c;
    // The one call in ten with a random count draws 0 to 4, which can still be the usual 3.
    const int nrhs = pick(rng, 10) == 0 ? pick(rng, 5) : 3;
    for (int i = 0; i < nrhs; ++i) {
        if (i == 2)
            c.in.push_back(numeric(rng, 1, 1, [&] {
                return pick(rng, 6) ? std::uniform_real_distribution<double>(-1, 1)(rng)
                                    : edge_value(rng, 2);
            }));
        else
            c.in.push_back(numeric(rng, 1, 1, [&] { return edge_value(rng, 30); }));
    }
    return c;
}

// Shapes an accepted call must give (checked loosely: class and columns).
bool plausible(const std::string& name, const shn::mexhost::CallResult& r) {
    // Later outputs may be null and are skipped, but the first must exist.
    for (const auto& o : r.outputs)
        if (o && !mxIsDouble(o.get())) return false;
    if (r.outputs.empty() || !r.outputs[0]) return false;
    const mxArray* y = r.outputs[0].get();
    if (name == "hadamard") return true;
    if (name == "sparsecount" || name == "assocpoly") return mxGetNumberOfElements(y) == 1;
    // The remaining functions give a single column, which may have no rows: 0-by-1 passes and
    // 0-by-0 does not.
    return mxGetN(y) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    long iterations = 3000;
    unsigned seed = 4242;
    // Options are read in pairs, so a last word without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "-n") == 0) iterations = std::atol(argv[i + 1]);
        if (std::strcmp(argv[i], "-s") == 0) seed = static_cast<unsigned>(std::atol(argv[i + 1]));
    }
    // Sizes drawn from edge values can ask for gigabytes; the functions must
    // refuse what the host cannot give them.
    shn::mexhost::set_allocation_limit(std::size_t{64} << 20);
    struct Target {
        const char* name;
        Call (*args)(Rng&);
    };
    const Target targets[] = {
        {"sparsecount", sparsecount_args},   {"blockfill", blockfill_args},
        {"coneidentity", coneidentity_args}, {"blockscale", blockscale_args},
        {"wideacc", wideacc_args},           {"projout", projout_args},
        {"hadamard", hadamard_args},         {"assocpoly", assocpoly_args},
    };
    // One generator serves all targets in turn, so what a later target receives depends on the
    // iteration count as well as the seed. Repeating a failure needs both unchanged.
    Rng rng(seed);
    int failures = 0;
    for (const auto& t : targets) {
        // The constructor throws when the module file is absent, and nothing here catches it, so
        // the run ends.
        Module module(std::string(SHN_MEX_DIR) + "/" + t.name + ".mexa64");
        long accepted = 0;
        for (long it = 0; it < iterations; ++it) {
            Call c = t.args(rng);
            std::vector<const mxArray*> in;
            for (const auto& a : c.in) in.push_back(a.get());
            // Counted after the inputs are built, so they appear in both readings and cancel out.
            const std::size_t arrays = shn::mexhost::live_arrays();
            const std::size_t blocks = shn::mexhost::live_blocks();
            {
                // r must be destroyed at the end of this inner block, before the second count, or
                // its outputs would look like a leak.
                auto r = module.call(c.nlhs, in);
                if (r.ok) {
                    ++accepted;
                    if (!plausible(t.name, r)) {
                        std::fprintf(stderr, "%s: implausible output (iteration %ld)\n", t.name,
                                     it);
                        ++failures;
                    }
                } else if (!r.outputs.empty()) {
                    std::fprintf(stderr, "%s: refused call handed out outputs\n", t.name);
                    ++failures;
                }
            }
            if (shn::mexhost::live_arrays() != arrays || shn::mexhost::live_blocks() != blocks) {
                std::fprintf(stderr, "%s: arrays or scratch memory left behind\n", t.name);
                ++failures;
            }
        }
        std::printf("%-12s %ld calls, %ld accepted\n", t.name, iterations, accepted);
    }
    std::printf("%s\n", failures ? "FAILED" : "all passed");
    return failures ? 1 : 0;
}
