// Helpers for testing extension functions against our host: loading a
// built name.mexa64 by file name, building input arrays, reading results.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shn/mexhost.hpp"

namespace mextest {

using shn::mexhost::ArrayPtr;
using shn::mexhost::CallResult;
using shn::mexhost::Module;

// The module built from mex/<name>.cpp, loaded once per test program.
inline const Module& load(const std::string& name) {
    static std::map<std::string, std::unique_ptr<Module>> cache;
    auto& m = cache[name];
    if (!m) m = std::make_unique<Module>(std::string(SHN_MEX_DIR) + "/" + name + ".mexa64");
    return *m;
}

template <class T>
constexpr mxClassID class_of() {
    if constexpr (std::is_same_v<T, double>) return mxDOUBLE_CLASS;
    if constexpr (std::is_same_v<T, float>) return mxSINGLE_CLASS;
    if constexpr (std::is_same_v<T, std::int8_t>) return mxINT8_CLASS;
    if constexpr (std::is_same_v<T, std::uint8_t>) return mxUINT8_CLASS;
    if constexpr (std::is_same_v<T, std::int16_t>) return mxINT16_CLASS;
    if constexpr (std::is_same_v<T, std::uint16_t>) return mxUINT16_CLASS;
    if constexpr (std::is_same_v<T, std::int32_t>) return mxINT32_CLASS;
    if constexpr (std::is_same_v<T, std::uint32_t>) return mxUINT32_CLASS;
    if constexpr (std::is_same_v<T, std::int64_t>) return mxINT64_CLASS;
    if constexpr (std::is_same_v<T, std::uint64_t>) return mxUINT64_CLASS;
    return mxUNKNOWN_CLASS;
}

// A real array of class T with the given dimensions, filled column-major
// from `values` (which must hold exactly the element count).
template <class T>
ArrayPtr array(std::vector<mwSize> dims, const std::vector<T>& values) {
    ArrayPtr a(mxCreateNumericArray(dims.size(), dims.data(), class_of<T>(), mxREAL));
    EXPECT_EQ(mxGetNumberOfElements(a.get()), values.size());
    if (!values.empty())
        std::copy(values.begin(), values.end(), static_cast<T*>(mxGetData(a.get())));
    return a;
}

// A row vector (1-by-n) of class T.
template <class T>
ArrayPtr row(const std::vector<T>& values) {
    return array<T>({1, values.size()}, values);
}

inline ArrayPtr u64(const std::vector<std::uint64_t>& values) {
    return row(values);
}
inline ArrayPtr dbl(const std::vector<double>& values) {
    return row(values);
}
inline ArrayPtr scalar(double v) {
    return ArrayPtr(mxCreateDoubleScalar(v));
}

// The elements of a (any shape) as T; a must be of class T.
template <class T>
std::vector<T> values(const mxArray* a) {
    EXPECT_EQ(mxGetClassID(a), class_of<T>());
    const T* p = static_cast<const T*>(mxGetData(a));
    return std::vector<T>(p, p + mxGetNumberOfElements(a));
}

inline std::vector<mwSize> dims(const mxArray* a) {
    return std::vector<mwSize>(mxGetDimensions(a), mxGetDimensions(a) + mxGetNumberOfDimensions(a));
}

// Calls `name` and expects it to fail with exactly `message`, hand out
// nothing, and leave no array and no scratch memory behind.
inline void expect_error(const std::string& name, int nlhs,
                         const std::vector<const mxArray*>& inputs, const std::string& message) {
    std::size_t arrays = shn::mexhost::live_arrays(), blocks = shn::mexhost::live_blocks();
    CallResult r = load(name).call(nlhs, inputs);
    EXPECT_FALSE(r.ok) << name << " should fail with: " << message;
    EXPECT_EQ(r.error, message);
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(shn::mexhost::live_arrays(), arrays) << "arrays left behind by a failed call";
    EXPECT_EQ(shn::mexhost::live_blocks(), blocks) << "scratch memory left behind";
}

// One call that must fail with exactly `message`: a line of a refusal table.
struct Refusal {
    int nlhs;
    std::vector<const mxArray*> in;
    const char* message;
};

// Every case of the table fails as expect_error demands.
template <class Cases>
void expect_refusals(const std::string& name, const Cases& cases) {
    for (const Refusal& k : cases) {
        SCOPED_TRACE(name + ": " + k.message);
        expect_error(name, k.nlhs, k.in, k.message);
    }
}

// Calls `name` and expects success.
inline CallResult expect_ok(const std::string& name, int nlhs,
                            std::initializer_list<const mxArray*> inputs) {
    CallResult r = load(name).call(nlhs, inputs);
    EXPECT_TRUE(r.ok) << name << " failed: " << r.error;
    return r;
}

}  // namespace mextest
