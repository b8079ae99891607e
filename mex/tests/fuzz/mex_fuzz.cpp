// Fuzz target for the argument handling of extension functions: random
// output counts, input counts, classes (every numeric class, logical, char,
// complex, sparse, cell, struct), shapes and values, fed to each named
// module through our host. A run passes when nothing crashes, every refused
// call carries a one-line message and delivers no output; under the
// sanitizers nothing may be read or written out of bounds, and a call must
// leave no array or scratch memory behind. The draws come from a fixed seed
// and a fixed number of calls, so every run makes the same calls.
//
//   mex_fuzz [-n ITERATIONS] [-s SEED] NAME...      (modules in SHN_MEX_DIR)
//
// The generator draws from a byte string, so the same code can serve a
// coverage-guided fuzzer (LLVMFuzzerTestOneInput) when built with clang.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "shn/mexhost.hpp"

using shn::mexhost::ArrayPtr;
using shn::mexhost::Module;

namespace {

// Reads small values from a byte string; past its end it yields zeros.
class Bytes {
  public:
    Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    unsigned below(unsigned n) { return n ? byte() % n : 0; }
    void fill(void* out, std::size_t n) {
        auto* p = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < n; ++i) p[i] = byte();
    }
    double special_double() {
        static const double specials[] = {0.0,
                                          -0.0,
                                          1.0,
                                          -1.0,
                                          0.5,
                                          600.9,
                                          1e300,
                                          -1e300,
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN(),
                                          2147483648.0,
                                          -2147483649.0,
                                          4294967296.0};
        if (below(2)) return specials[below(sizeof specials / sizeof specials[0])];
        return static_cast<double>(static_cast<int>(byte()) - 64);
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

mxArray* random_array(Bytes& in, int depth, int theme = -1,
                      const std::vector<mwSize>* shape = nullptr);

std::vector<mwSize> random_dims(Bytes& in) {
    std::vector<mwSize> dims(2 + in.below(3));
    for (auto& d : dims) d = in.below(5) == 0 ? 0 : 1 + in.below(in.below(4) == 0 ? 40 : 4);
    return dims;
}

// `theme`, when not negative, fixes the kind (so that every input of a call
// may share a class and the functions get past their class checks).
mxArray* random_array(Bytes& in, int depth, int theme, const std::vector<mwSize>* shape) {
    unsigned kind = theme >= 0 ? static_cast<unsigned>(theme) : in.below(depth > 2 ? 18 : 21);
    std::vector<mwSize> dims = shape ? *shape : random_dims(in);
    mxArray* a = nullptr;
    if (kind <= 15) {  // numeric classes 6..15, weighted towards double/uint64/uint8/int32
        static const mxClassID classes[] = {
            mxDOUBLE_CLASS, mxDOUBLE_CLASS, mxDOUBLE_CLASS, mxUINT64_CLASS,
            mxUINT64_CLASS, mxUINT8_CLASS,  mxUINT8_CLASS,  mxINT32_CLASS,
            mxINT32_CLASS,  mxSINGLE_CLASS, mxINT8_CLASS,   mxINT16_CLASS,
            mxUINT16_CLASS, mxUINT32_CLASS, mxINT64_CLASS,  mxDOUBLE_CLASS};
        mxClassID cls = classes[kind];
        a = mxCreateNumericArray(dims.size(), dims.data(), cls,
                                 in.below(6) == 0 ? mxCOMPLEX : mxREAL);
        if (!a) return nullptr;
        std::size_t n = mxGetNumberOfElements(a);
        if (cls == mxDOUBLE_CLASS) {
            for (std::size_t i = 0; i < n; ++i) mxGetPr(a)[i] = in.special_double();
        } else {
            in.fill(mxGetData(a), n * mxGetElementSize(a));
        }
    } else if (kind == 16) {
        a = mxCreateLogicalMatrix(dims[0], dims[1]);
        if (a) {
            for (std::size_t i = 0; i < mxGetNumberOfElements(a); ++i)
                mxGetLogicals(a)[i] = in.below(2);
        }
    } else if (kind == 17) {
        a = mxCreateCharArray(dims.size(), dims.data());
        if (a) in.fill(mxGetData(a), 2 * mxGetNumberOfElements(a));
    } else if (kind == 18) {  // sparse double with valid structure
        mwSize m = dims[0], n = dims[1];
        a = mxCreateSparse(m, n, m * n, in.below(4) == 0 ? mxCOMPLEX : mxREAL);
        if (!a) return nullptr;
        mwIndex k = 0;
        for (mwSize j = 0; j < n; ++j) {
            mxGetJc(a)[j] = k;
            for (mwSize i = 0; i < m; ++i) {
                if (in.below(3) == 0) {
                    mxGetIr(a)[k] = i;
                    mxGetPr(a)[k] = in.special_double();
                    ++k;
                }
            }
        }
        mxGetJc(a)[n] = k;
    } else if (kind == 19) {
        a = mxCreateCellArray(dims.size(), dims.data());
        if (!a) return nullptr;
        std::size_t n = mxGetNumberOfElements(a);
        for (std::size_t i = 0; i < n && i < 6; ++i) mxSetCell(a, i, random_array(in, depth + 1));
    } else {
        const char* names[] = {"f", "l", "q", "s", "rLen"};
        int nf = static_cast<int>(in.below(6));
        a = mxCreateStructMatrix(dims[0] > 2 ? 1 : dims[0], dims[1] > 2 ? 1 : dims[1], nf, names);
        if (!a) return nullptr;
        for (std::size_t i = 0; i < mxGetNumberOfElements(a); ++i) {
            for (int k = 0; k < nf; ++k) mxSetFieldByNumber(a, i, k, random_array(in, depth + 1));
        }
    }
    return a;
}

// Inputs shaped like an unsquash call: an even column of random bytes and
// counts that are mostly plausible, so that the decoder itself is reached.
void stream_inputs(Bytes& in, std::vector<ArrayPtr>& owned) {
    std::size_t rows = 2 * in.below(300);
    ArrayPtr b(mxCreateNumericMatrix(rows, 1, mxUINT8_CLASS, mxREAL));
    in.fill(mxGetData(b.get()), rows);
    // Often start with absolute codes, so that decoding gets past frame 0.
    auto* bytes = static_cast<std::uint8_t*>(mxGetData(b.get()));
    for (std::size_t i = 0; i + 1 < rows && in.below(2); i += 2) bytes[i] |= 0xE0;
    owned.push_back(std::move(b));
    double c = in.below(4) ? 1 + in.below(40) : in.special_double();
    double f = in.below(4) ? in.below(400) : in.special_double();
    double l = in.below(4) ? in.below(2) : in.special_double();
    owned.emplace_back(mxCreateDoubleScalar(c));
    owned.emplace_back(mxCreateDoubleScalar(f));
    owned.emplace_back(mxCreateDoubleScalar(l));
}

// A refusal is one line of text and nothing else.
void check_refusal(const Module& module, const shn::mexhost::CallResult& result) {
    if (!result.outputs.empty() || result.error.empty() ||
        result.error.find('\n') != std::string::npos) {
        std::fprintf(stderr, "%s refused a call with outputs or without a one-line message: '%s'\n",
                     module.name().c_str(), result.error.c_str());
        std::abort();
    }
}

// One call of `module` with arguments drawn from `in`.
bool fuzz_one(const Module& module, const std::uint8_t* data, std::size_t size) {
    Bytes in(data, size);
    int nlhs = static_cast<int>(in.below(5));
    unsigned nrhs = in.below(9);
    if (module.name() == "unsquash" && in.below(4) != 0) {
        std::vector<ArrayPtr> owned;
        stream_inputs(in, owned);
        std::vector<const mxArray*> inputs;
        for (auto& a : owned) inputs.push_back(a.get());
        std::size_t arrays = shn::mexhost::live_arrays(), blocks = shn::mexhost::live_blocks();
        bool ok = false;
        {
            auto result = module.call(1, inputs);
            if (!result.ok) check_refusal(module, result);
            ok = result.ok;
        }
        if (shn::mexhost::live_arrays() != arrays || shn::mexhost::live_blocks() != blocks) {
            std::abort();
        }
        return ok;
    }
    static const int kThemes[] = {3, 4, 0, 5, 7, 18, 19};  // uint64, double, uint8, int32, ...
    int theme = in.below(2) ? kThemes[in.below(7)] : -1;
    // A shared shape (or scalars) for every input, half of the time.
    std::vector<mwSize> shape = random_dims(in);
    unsigned shaping = in.below(4);
    if (shaping == 1) shape = {1, 1};
    std::vector<ArrayPtr> owned;
    std::vector<const mxArray*> inputs;
    for (unsigned i = 0; i < nrhs; ++i) {
        bool scalar_here = shaping == 2 && in.below(2);
        std::vector<mwSize> one{1, 1};
        owned.emplace_back(random_array(in, 0, theme,
                                        scalar_here    ? &one
                                        : shaping != 0 ? &shape
                                                       : nullptr));
        if (!owned.back()) owned.back().reset(mxCreateDoubleMatrix(0, 0, mxREAL));
        inputs.push_back(owned.back().get());
    }
    std::size_t arrays = shn::mexhost::live_arrays(), blocks = shn::mexhost::live_blocks();
    bool ok = false;
    {
        auto result = module.call(nlhs, inputs);
        if (!result.ok) check_refusal(module, result);
        ok = result.ok;
    }
    if (shn::mexhost::live_arrays() != arrays || shn::mexhost::live_blocks() != blocks) {
        std::fprintf(stderr, "%s left arrays or scratch memory behind\n", module.name().c_str());
        std::abort();
    }
    return ok;
}

std::vector<std::unique_ptr<Module>>& modules() {
    static std::vector<std::unique_ptr<Module>> m;
    return m;
}

}  // namespace

#ifdef SHN_LIBFUZZER
// Coverage-guided mode: the module list comes from SHN_FUZZ_MODULES
// (space-separated names); the first byte picks the module.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (modules().empty()) {
        const char* env = std::getenv("SHN_FUZZ_MODULES");
        std::string list = env ? env : "add64";
        for (std::size_t p = 0; p < list.size();) {
            auto e = list.find(' ', p);
            if (e == std::string::npos) e = list.size();
            if (e > p)
                modules().push_back(std::make_unique<Module>(std::string(SHN_MEX_DIR) + "/" +
                                                             list.substr(p, e - p) + ".mexa64"));
            p = e + 1;
        }
    }
    if (size == 0) return 0;
    fuzz_one(*modules()[data[0] % modules().size()], data + 1, size - 1);
    return 0;
}
#else
int main(int argc, char** argv) {
    long iterations = 2000;
    unsigned seed = 12345;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            iterations = std::atol(argv[++i]);
        } else if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
            seed = static_cast<unsigned>(std::atol(argv[++i]));
        } else {
            names.push_back(argv[i]);
        }
    }
    for (const auto& n : names) {
        modules().push_back(
            std::make_unique<Module>(std::string(SHN_MEX_DIR) + "/" + n + ".mexa64"));
    }
    // Generated sizes can ask for outputs of many gigabytes (a cone of 2^31
    // entries); the functions must refuse what the host cannot give them.
    shn::mexhost::set_allocation_limit(std::size_t{64} << 20);
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> buf;
    for (const auto& m : modules()) {
        long calls = 0, accepted = 0;
        for (long it = 0; it < iterations; ++it) {
            buf.resize(16 + rng() % 2048);
            for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
            // Bias the counts towards the ones the functions accept.
            buf[0] = static_cast<std::uint8_t>(rng() % 3);
            buf[1] = static_cast<std::uint8_t>(rng() % 2 ? rng() % 9 : 1 + rng() % 2);
            accepted += fuzz_one(*m, buf.data(), buf.size());
            ++calls;
        }
        std::printf("%s: %ld calls, %ld accepted\n", m->name().c_str(), calls, accepted);
    }
    std::printf("%zu passed, 0 failed\n", modules().size());
    return 0;
}
#endif
