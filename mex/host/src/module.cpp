// Loading an extension function by file name and calling it the way the
// host does: output slots with room for max(nlhs, 1) arrays, the call's own
// arrays freed when it ends, and an error ending the call with its message.
#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <utility>

#include "shn/mexhost.hpp"

namespace shn::mexhost {

namespace {

// Cuts the directory and everything from the first dot on, so "/opt/ext/blur.v2.mexa64" becomes
// "blur". A path without a slash also works: find_last_of returns npos, npos + 1 wraps to 0, and
// the whole string is kept.
std::string base_name(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    auto dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

}  // namespace

Module::Module(const std::string& path) : name_(base_name(path)) {
    // RTLD_LOCAL keeps the entry points of different functions apart, as
    // every function exports the same two names.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
    // The lookup asks for the symbol version MEX, so an entry point exported only under another
    // version is not taken. mexFunction is required, while a missing mexVersion just leaves
    // version_ null.
    function_ = reinterpret_cast<MexFunctionPtr>(dlvsym(handle_, "mexFunction", "MEX"));
    version_ = reinterpret_cast<MexVersionPtr>(dlvsym(handle_, "mexVersion", "MEX"));
    if (!function_) {
        // The destructor does not run for an object whose constructor throws, so the library has
        // to be closed here.
        dlclose(handle_);
        handle_ = nullptr;
        throw std::runtime_error(path + ": no mexFunction under the symbol version MEX");
    }
}

Module::~Module() {
    // The handle is null after a move, and then there is nothing to close. The function pointers
    // point into the library, so they must not be used once it is closed.
    if (handle_) dlclose(handle_);
}

// Emptying the source's handle leaves one owner, so the library is closed once. The source still
// holds copies of the function pointers but no longer keeps the library loaded.
Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      function_(other.function_),
      version_(other.version_),
      name_(std::move(other.name_)) {}

const char* Module::version() const {
    return version_ ? version_() : nullptr;
}

// Runs the function once inside its own CallScope. On success the outputs have max(nlhs, 1)
// entries, and a slot the function did not fill is passed on as null. Exceptions other than the
// two caught here leave through the scope's destructor and reach the caller.
CallResult Module::call(int nlhs, std::span<const mxArray* const> inputs) const {
    CallResult result;
    std::vector<mxArray*> plhs(static_cast<std::size_t>(std::max(nlhs, 1)), nullptr);
    // The span's elements are const pointers, while the entry point takes a plain const mxArray**,
    // so the pointers (not the arrays) are copied into a vector.
    std::vector<const mxArray*> prhs(inputs.begin(), inputs.end());
    CallScope scope(name_.c_str());
    try {
        // nlhs is passed unchanged: with nlhs = 0 the function sees 0 but may still fill plhs[0].
        function_(nlhs, plhs.data(), static_cast<int>(prhs.size()), prhs.data());
    } catch (const MexError& e) {
        result.error = e.what();
        return result;  // the scope frees every array the call created
    } catch (const std::bad_alloc&) {
        result.error = "Out of memory.";
        return result;
    }
    result.ok = true;
    // Releasing an output takes it out of the scope, so it outlives the return while the call's
    // other arrays are freed.
    for (mxArray* out : plhs) result.outputs.push_back(scope.release(out));
    return result;
}

// Compares structure and then raw bytes, going down into cells and fields. NaNs with the same bits
// are therefore equal, while 0.0 and -0.0 differ. Two null pointers are equal, and null never
// equals an array.
bool arrays_equal(const mxArray* a, const mxArray* b) {
    if (!a || !b) return a == b;
    // Equal dimension counts must be established first, because the dimension comparison below
    // reads nd entries from both lists.
    if (mxGetClassID(a) != mxGetClassID(b) || mxIsComplex(a) != mxIsComplex(b) ||
        mxIsSparse(a) != mxIsSparse(b) || mxGetNumberOfDimensions(a) != mxGetNumberOfDimensions(b))
        return false;
    mwSize nd = mxGetNumberOfDimensions(a);
    if (!std::equal(mxGetDimensions(a), mxGetDimensions(a) + nd, mxGetDimensions(b))) {
        return false;
    }
    std::size_t n = mxGetNumberOfElements(a);
    if (mxIsCell(a)) {
        for (std::size_t i = 0; i < n; ++i) {
            if (!arrays_equal(mxGetCell(a, i), mxGetCell(b, i))) return false;
        }
        return true;
    }
    if (mxIsStruct(a)) {
        int nf = mxGetNumberOfFields(a);
        if (nf != mxGetNumberOfFields(b)) return false;
        for (int k = 0; k < nf; ++k) {
            // Names are matched position by position, so the same fields in a different order make
            // two structures unequal.
            if (std::strcmp(mxGetFieldNameByNumber(a, k), mxGetFieldNameByNumber(b, k)) != 0) {
                return false;
            }
            for (std::size_t i = 0; i < n; ++i) {
                if (!arrays_equal(mxGetFieldByNumber(a, i, k), mxGetFieldByNumber(b, i, k))) {
                    return false;
                }
            }
        }
        return true;
    }
    std::size_t es = mxGetElementSize(a);
    if (mxIsSparse(a)) {
        mwSize cols = mxGetN(a);
        const mwIndex* jca = mxGetJc(a);
        const mwIndex* jcb = mxGetJc(b);
        // The column index has cols + 1 entries, the last being the number of stored values. For
        // three columns with {0, 1, 1, 2}, two row indices and two values are compared, and spare
        // capacity is ignored.
        if (!std::equal(jca, jca + cols + 1, jcb)) return false;
        std::size_t nnz = jca[cols];
        if (!std::equal(mxGetIr(a), mxGetIr(a) + nnz, mxGetIr(b))) return false;
        n = nnz;
    }
    // Testing n first keeps the data pointers of an array without values out of memcmp.
    if (n && std::memcmp(mxGetData(a), mxGetData(b), n * es) != 0) return false;
    if (n && mxIsComplex(a) && std::memcmp(mxGetImagData(a), mxGetImagData(b), n * es) != 0) {
        return false;
    }
    return true;
}

namespace {

// The class comes from a but the values from data, so one function prints both real and imaginary
// parts. 17 and 9 significant digits are enough to read a double or a float back exactly. The
// 8-bit integers promote to int in to_string and print as numbers, not characters.
std::string value_at(const mxArray* a, const void* data, std::size_t i) {
    char buf[64];
    switch (mxGetClassID(a)) {
        case mxDOUBLE_CLASS:
            std::snprintf(buf, sizeof buf, "%.17g", static_cast<const double*>(data)[i]);
            break;
        case mxSINGLE_CLASS:
            std::snprintf(buf, sizeof buf, "%.9g", static_cast<const float*>(data)[i]);
            break;
        case mxINT8_CLASS:
            return std::to_string(static_cast<const std::int8_t*>(data)[i]);
        case mxUINT8_CLASS:
            return std::to_string(static_cast<const std::uint8_t*>(data)[i]);
        case mxINT16_CLASS:
            return std::to_string(static_cast<const std::int16_t*>(data)[i]);
        case mxUINT16_CLASS:
            return std::to_string(static_cast<const std::uint16_t*>(data)[i]);
        case mxINT32_CLASS:
            return std::to_string(static_cast<const std::int32_t*>(data)[i]);
        case mxUINT32_CLASS:
            return std::to_string(static_cast<const std::uint32_t*>(data)[i]);
        case mxINT64_CLASS:
            return std::to_string(static_cast<const std::int64_t*>(data)[i]);
        case mxUINT64_CLASS:
            return std::to_string(static_cast<const std::uint64_t*>(data)[i]);
        case mxLOGICAL_CLASS:
            return static_cast<const mxLogical*>(data)[i] ? "1" : "0";
        case mxCHAR_CLASS:
            return std::string(1, static_cast<char>(static_cast<const mxChar*>(data)[i]));
        default:
            return "?";
    }
    return buf;
}

}  // namespace

// Gives the dimensions, the class and at most limit values: a 2-by-3 double holding 1 to 6 with
// limit 4 gives "2x3 double [1 2 3 4 ...]".
std::string describe(const mxArray* a, std::size_t limit) {
    if (!a) return "(none)";
    std::ostringstream out;
    mwSize nd = mxGetNumberOfDimensions(a);
    const mwSize* d = mxGetDimensions(a);
    for (mwSize k = 0; k < nd; ++k) out << (k ? "x" : "") << d[k];
    out << ' ' << (mxIsSparse(a) ? "sparse " : "") << (mxIsComplex(a) ? "complex " : "")
        << mxGetClassName(a);
    // For a sparse array the last column index entry counts the stored values, and only those are
    // printed, without their positions.
    std::size_t n = mxIsSparse(a) ? mxGetJc(a)[mxGetN(a)] : mxGetNumberOfElements(a);
    if (mxIsCell(a) || mxIsStruct(a)) return out.str();
    out << " [";
    for (std::size_t i = 0; i < n && i < limit; ++i) {
        out << (i ? " " : "") << value_at(a, mxGetData(a), i);
        if (mxIsComplex(a)) out << (i ? "" : "") << "+" << value_at(a, mxGetImagData(a), i) << "i";
    }
    if (n > limit) out << " ...";
    out << ']';
    return out.str();
}

}  // namespace shn::mexhost
