// Array library of our minimal extension host: creation, inspection, data
// access, cells and structures, scratch memory, and the per-call ownership
// that frees what a call created and did not hand back.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "array.hpp"
#include "shn/mexhost.hpp"

using shn::mexhost::detail::CallRecord;

namespace {

std::atomic<std::size_t> g_live_arrays{0};
std::atomic<std::size_t> g_live_blocks{0};
std::atomic<std::size_t> g_allocation_limit{0};
thread_local CallRecord* t_call = nullptr;

std::size_t element_size(mxClassID cls) {
    switch (cls) {
        case mxDOUBLE_CLASS:
        case mxINT64_CLASS:
        case mxUINT64_CLASS:
            return 8;
        case mxSINGLE_CLASS:
        case mxINT32_CLASS:
        case mxUINT32_CLASS:
            return 4;
        case mxINT16_CLASS:
        case mxUINT16_CLASS:
        case mxCHAR_CLASS:
            return 2;
        case mxINT8_CLASS:
        case mxUINT8_CLASS:
        case mxLOGICAL_CLASS:
            return 1;
        case mxCELL_CLASS:
        case mxSTRUCT_CLASS:
            return sizeof(mxArray*);
        default:
            return 0;
    }
}

bool is_numeric(mxClassID cls) {
    return cls >= mxDOUBLE_CLASS && cls <= mxUINT64_CLASS;
}

// Product of the dimensions, or false when it overflows.
bool count_elements(const std::vector<mwSize>& dims, std::size_t& n) {
    n = 1;
    for (mwSize d : dims) {
        if (d != 0 && n > std::numeric_limits<std::size_t>::max() / d) return false;
        n *= d;
    }
    return true;
}

// Zero-filled buffer of count elements of size bytes. A request of no
// elements still gets a distinct zero-length block, so that a function that
// reads an empty array's first element is caught by the sanitizers instead
// of reading a shared dummy.
void* zero_buffer(std::size_t count, std::size_t size) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
    std::size_t bytes = count * size;
    std::size_t limit = g_allocation_limit.load(std::memory_order_relaxed);
    if (limit != 0 && bytes > limit) return nullptr;
    return bytes == 0 ? std::malloc(0) : std::calloc(count, size);
}

std::vector<mwSize> normalise(std::vector<mwSize> dims) {
    while (dims.size() < 2) dims.push_back(dims.empty() ? 0 : 1);
    while (dims.size() > 2 && dims.back() == 1) dims.pop_back();
    return dims;
}

std::vector<mwSize> dims_of(mwSize ndim, const mwSize* dims) {
    std::vector<mwSize> v;
    if (ndim == 1 && dims) {
        v = {dims[0], 1};
    } else if (dims) {
        v.assign(dims, dims + ndim);
    }
    return normalise(std::move(v));
}

void free_array(mxArray* a);

void adopt(mxArray* a) {
    g_live_arrays.fetch_add(1, std::memory_order_relaxed);
    if (t_call) t_call->arrays.insert(a);
}

// A new array without data (shell), or null.
mxArray* new_shell(mxClassID cls, std::vector<mwSize> dims) {
    auto* a = new (std::nothrow) shn_mx_array;
    if (!a) return nullptr;
    a->cls = cls;
    a->dims = normalise(std::move(dims));
    return a;
}

mxArray* create_full(std::vector<mwSize> dims, mxClassID cls, mxComplexity flag) {
    if (!is_numeric(cls) && cls != mxLOGICAL_CLASS && cls != mxCHAR_CLASS) return nullptr;
    mxArray* a = new_shell(cls, std::move(dims));
    if (!a) return nullptr;
    std::size_t n = 0;
    if (!count_elements(a->dims, n)) {
        delete a;
        return nullptr;
    }
    a->complex = flag == mxCOMPLEX && is_numeric(cls);
    a->capacity = n;
    a->re = zero_buffer(n, element_size(cls));
    if (a->complex) a->im = zero_buffer(n, element_size(cls));
    if (!a->re || (a->complex && !a->im)) {
        std::free(a->re);
        std::free(a->im);
        delete a;
        return nullptr;
    }
    adopt(a);
    return a;
}

mxArray* create_container(std::vector<mwSize> dims, mxClassID cls, int nfields,
                          const char** names) {
    if (nfields < 0 || (nfields > 0 && !names)) return nullptr;
    mxArray* a = new_shell(cls, std::move(dims));
    if (!a) return nullptr;
    std::size_t n = 0;
    std::size_t per = cls == mxSTRUCT_CLASS ? static_cast<std::size_t>(nfields) : 1;
    std::size_t limit = g_allocation_limit.load(std::memory_order_relaxed);
    if (!count_elements(a->dims, n) || (per != 0 && n > SIZE_MAX / per / sizeof(mxArray*)) ||
        (limit != 0 && n * per * sizeof(mxArray*) > limit)) {
        delete a;
        return nullptr;
    }
    try {
        a->elements.assign(n * per, nullptr);
        for (int k = 0; k < nfields && cls == mxSTRUCT_CLASS; ++k) {
            a->fields.emplace_back(names[k] ? names[k] : "");
        }
    } catch (const std::bad_alloc&) {
        delete a;
        return nullptr;
    }
    a->capacity = n;
    adopt(a);
    return a;
}

mxArray* create_sparse(mwSize m, mwSize n, mwSize nzmax, mxClassID cls, mxComplexity flag) {
    if (n == std::numeric_limits<mwSize>::max()) return nullptr;
    mxArray* a = new_shell(cls, {m, n});
    if (!a) return nullptr;
    a->sparse = true;
    a->complex = flag == mxCOMPLEX && cls == mxDOUBLE_CLASS;
    a->nzmax = nzmax == 0 ? 1 : nzmax;
    a->re = zero_buffer(a->nzmax, element_size(cls));
    if (a->complex) a->im = zero_buffer(a->nzmax, element_size(cls));
    a->ir = static_cast<mwIndex*>(zero_buffer(a->nzmax, sizeof(mwIndex)));
    a->jc = static_cast<mwIndex*>(zero_buffer(n + 1, sizeof(mwIndex)));
    if (!a->re || (a->complex && !a->im) || !a->ir || !a->jc) {
        std::free(a->re);
        std::free(a->im);
        std::free(a->ir);
        std::free(a->jc);
        delete a;
        return nullptr;
    }
    adopt(a);
    return a;
}

// Takes `a` out of the call's ownership (it is now held by a container or
// by the caller).
void disown(mxArray* a) {
    if (t_call) t_call->arrays.erase(a);
}

void detach_from_parent(mxArray* a) {
    if (!a->parent) return;
    for (auto& slot : a->parent->elements) {
        if (slot == a) slot = nullptr;
    }
    a->parent = nullptr;
}

void free_array(mxArray* a) {
    if (!a) return;
    for (mxArray* e : a->elements) {
        if (e) {
            e->parent = nullptr;
            free_array(e);
        }
    }
    std::free(a->re);
    std::free(a->im);
    std::free(a->ir);
    std::free(a->jc);
    delete a;
    g_live_arrays.fetch_sub(1, std::memory_order_relaxed);
}

// Copy of `a` with fresh storage for every value and every nested element.
mxArray* duplicate(const mxArray* a) {
    if (!a) return nullptr;
    mxArray* d = nullptr;
    if (a->cls == mxCELL_CLASS || a->cls == mxSTRUCT_CLASS) {
        std::vector<const char*> names;
        for (const auto& f : a->fields) names.push_back(f.c_str());
        d = create_container(a->dims, a->cls, static_cast<int>(names.size()), names.data());
        if (!d) return nullptr;
        for (std::size_t i = 0; i < a->elements.size(); ++i) {
            if (!a->elements[i]) continue;
            mxArray* e = duplicate(a->elements[i]);
            if (!e) {
                mxDestroyArray(d);
                return nullptr;
            }
            disown(e);
            e->parent = d;
            d->elements[i] = e;
        }
        return d;
    }
    std::size_t es = element_size(a->cls);
    if (a->sparse) {
        mwSize n = a->dims[1];
        d = create_sparse(a->dims[0], n, a->nzmax, a->cls, a->complex ? mxCOMPLEX : mxREAL);
        if (!d) return nullptr;
        std::memcpy(d->re, a->re, a->nzmax * es);
        if (a->complex) std::memcpy(d->im, a->im, a->nzmax * es);
        std::memcpy(d->ir, a->ir, a->nzmax * sizeof(mwIndex));
        std::memcpy(d->jc, a->jc, (n + 1) * sizeof(mwIndex));
        return d;
    }
    d = create_full(a->dims, a->cls, a->complex ? mxCOMPLEX : mxREAL);
    if (!d) return nullptr;
    std::size_t n = mxGetNumberOfElements(a);
    if (n) std::memcpy(d->re, a->re, n * es);
    if (a->complex && n) std::memcpy(d->im, a->im, n * es);
    return d;
}

// Grows the storage of a full array or a container to hold its (new) shape.
void fit_storage(mxArray* a) {
    std::size_t n = 0;
    if (!count_elements(a->dims, n)) return;
    if (a->cls == mxCELL_CLASS || a->cls == mxSTRUCT_CLASS) {
        std::size_t per = a->cls == mxSTRUCT_CLASS ? a->fields.size() : 1;
        if (n * per > a->elements.size()) a->elements.resize(n * per, nullptr);
        return;
    }
    if (a->sparse || n <= a->capacity) return;
    std::size_t es = element_size(a->cls);
    void* re = zero_buffer(n, es);
    void* im = a->complex ? zero_buffer(n, es) : nullptr;
    if (!re || (a->complex && !im)) {
        std::free(re);
        std::free(im);
        return;
    }
    std::memcpy(re, a->re, a->capacity * es);
    if (a->complex) std::memcpy(im, a->im, a->capacity * es);
    std::free(a->re);
    std::free(a->im);
    a->re = re;
    a->im = im;
    a->capacity = n;
}

std::vector<mwSize> dims_700(int ndim, const int* dims, bool& ok) {
    ok = ndim >= 0 && (ndim == 0 || dims);
    std::vector<mwSize> v;
    for (int i = 0; ok && i < ndim; ++i) {
        if (dims[i] < 0) ok = false;
        v.push_back(static_cast<mwSize>(dims[i] < 0 ? 0 : dims[i]));
    }
    return v;
}

bool is_container(const mxArray* a, mxClassID cls) {
    return a && a->cls == cls;
}

mxArray* field_slot_get(const mxArray* s, mwIndex i, int k) {
    if (!is_container(s, mxSTRUCT_CLASS) || k < 0 ||
        static_cast<std::size_t>(k) >= s->fields.size())
        return nullptr;
    std::size_t idx = i * s->fields.size() + static_cast<std::size_t>(k);
    if (i >= mxGetNumberOfElements(s) || idx >= s->elements.size()) return nullptr;
    return s->elements[idx];
}

void slot_set(mxArray* c, std::size_t idx, mxArray* value) {
    if (idx >= c->elements.size()) return;
    mxArray* old = c->elements[idx];
    if (old == value) return;
    if (value) {
        detach_from_parent(value);
        disown(value);
        value->parent = c;
    }
    c->elements[idx] = value;
    if (old) {
        // The container owned the previous element; free it so that a
        // replaced element cannot leak.
        old->parent = nullptr;
        disown(old);
        free_array(old);
    }
}

}  // namespace

namespace shn::mexhost {

namespace detail {
CallRecord* current_call() noexcept {
    return t_call;
}
}  // namespace detail

std::size_t live_arrays() noexcept {
    return g_live_arrays.load();
}
std::size_t live_blocks() noexcept {
    return g_live_blocks.load();
}
void set_allocation_limit(std::size_t bytes) noexcept {
    g_allocation_limit.store(bytes);
}

CallScope::CallScope(const char* function_name) {
    if (t_call) throw std::logic_error("extension calls do not nest");
    t_call = new CallRecord;
    t_call->name = function_name ? function_name : "";
}

CallScope::~CallScope() {
    CallRecord* rec = t_call;
    t_call = nullptr;
    for (mxArray* a : rec->arrays) {
        detach_from_parent(a);
        free_array(a);
    }
    for (void* p : rec->blocks) {
        std::free(p);
        g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    }
    delete rec;
}

ArrayPtr CallScope::release(mxArray* out) {
    if (!out) return nullptr;
    if (t_call->arrays.erase(out) != 0 && !out->parent) return ArrayPtr(out);
    mxArray* copy = duplicate(out);
    if (copy) t_call->arrays.erase(copy);
    return ArrayPtr(copy);
}

}  // namespace shn::mexhost

extern "C" {

// ---- creation ----

mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag) {
    return create_full({m, n}, mxDOUBLE_CLASS, flag);
}
mxArray* mxCreateDoubleScalar(double value) {
    mxArray* a = create_full({1, 1}, mxDOUBLE_CLASS, mxREAL);
    if (a) *static_cast<double*>(a->re) = value;
    return a;
}
mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID cls, mxComplexity flag) {
    if (!is_numeric(cls)) return nullptr;
    return create_full({m, n}, cls, flag);
}
mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID cls, mxComplexity flag) {
    if (!is_numeric(cls)) return nullptr;
    return create_full(dims_of(ndim, dims), cls, flag);
}
mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n) {
    return create_full({m, n}, mxLOGICAL_CLASS, mxREAL);
}
mxArray* mxCreateLogicalScalar(mxLogical value) {
    mxArray* a = create_full({1, 1}, mxLOGICAL_CLASS, mxREAL);
    if (a) *static_cast<mxLogical*>(a->re) = value;
    return a;
}
mxArray* mxCreateCharArray(mwSize ndim, const mwSize* dims) {
    return create_full(dims_of(ndim, dims), mxCHAR_CLASS, mxREAL);
}
mxArray* mxCreateString(const char* text) {
    if (!text) text = "";
    std::size_t len = std::strlen(text);
    mxArray* a = create_full({len == 0 ? 0u : 1u, len}, mxCHAR_CLASS, mxREAL);
    if (!a) return nullptr;
    auto* c = static_cast<mxChar*>(a->re);
    for (std::size_t i = 0; i < len; ++i) c[i] = static_cast<unsigned char>(text[i]);
    return a;
}
mxArray* mxCreateCellMatrix(mwSize m, mwSize n) {
    return create_container({m, n}, mxCELL_CLASS, 0, nullptr);
}
mxArray* mxCreateCellArray(mwSize ndim, const mwSize* dims) {
    return create_container(dims_of(ndim, dims), mxCELL_CLASS, 0, nullptr);
}
mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int nfields, const char** names) {
    return create_container({m, n}, mxSTRUCT_CLASS, nfields, names);
}
mxArray* mxCreateStructArray(mwSize ndim, const mwSize* dims, int nfields, const char** names) {
    return create_container(dims_of(ndim, dims), mxSTRUCT_CLASS, nfields, names);
}
mxArray* mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity flag) {
    return create_sparse(m, n, nzmax, mxDOUBLE_CLASS, flag);
}
mxArray* mxCreateSparseLogicalMatrix(mwSize m, mwSize n, mwSize nzmax) {
    return create_sparse(m, n, nzmax, mxLOGICAL_CLASS, mxREAL);
}
mxArray* mxDuplicateArray(const mxArray* a) {
    return duplicate(a);
}

void mxDestroyArray(mxArray* a) {
    if (!a) return;
    disown(a);
    detach_from_parent(a);
    free_array(a);
}

mxArray* mxCreateDoubleMatrix_730(mwSize m, mwSize n, mxComplexity flag) {
    return mxCreateDoubleMatrix(m, n, flag);
}
mxArray* mxCreateNumericMatrix_730(mwSize m, mwSize n, mxClassID cls, mxComplexity flag) {
    return mxCreateNumericMatrix(m, n, cls, flag);
}
mxArray* mxCreateNumericArray_730(mwSize ndim, const mwSize* dims, mxClassID cls,
                                  mxComplexity flag) {
    return mxCreateNumericArray(ndim, dims, cls, flag);
}
mxArray* mxCreateLogicalMatrix_730(mwSize m, mwSize n) {
    return mxCreateLogicalMatrix(m, n);
}
mxArray* mxCreateCharArray_730(mwSize ndim, const mwSize* dims) {
    return mxCreateCharArray(ndim, dims);
}
mxArray* mxCreateCellMatrix_730(mwSize m, mwSize n) {
    return mxCreateCellMatrix(m, n);
}
mxArray* mxCreateCellArray_730(mwSize ndim, const mwSize* dims) {
    return mxCreateCellArray(ndim, dims);
}
mxArray* mxCreateStructMatrix_730(mwSize m, mwSize n, int nfields, const char** names) {
    return mxCreateStructMatrix(m, n, nfields, names);
}
mxArray* mxCreateStructArray_730(mwSize ndim, const mwSize* dims, int nfields, const char** names) {
    return mxCreateStructArray(ndim, dims, nfields, names);
}
mxArray* mxCreateSparse_730(mwSize m, mwSize n, mwSize nzmax, mxComplexity flag) {
    return mxCreateSparse(m, n, nzmax, flag);
}

mxArray* mxCreateDoubleMatrix_700(int m, int n, mxComplexity flag) {
    if (m < 0 || n < 0) return nullptr;
    return mxCreateDoubleMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n), flag);
}
mxArray* mxCreateNumericMatrix_700(int m, int n, mxClassID cls, mxComplexity flag) {
    if (m < 0 || n < 0) return nullptr;
    return mxCreateNumericMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n), cls, flag);
}
mxArray* mxCreateNumericArray_700(int ndim, const int* dims, mxClassID cls, mxComplexity flag) {
    bool ok = false;
    auto v = dims_700(ndim, dims, ok);
    return ok ? mxCreateNumericArray(v.size(), v.data(), cls, flag) : nullptr;
}
mxArray* mxCreateLogicalMatrix_700(int m, int n) {
    if (m < 0 || n < 0) return nullptr;
    return mxCreateLogicalMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n));
}
mxArray* mxCreateCharArray_700(int ndim, const int* dims) {
    bool ok = false;
    auto v = dims_700(ndim, dims, ok);
    return ok ? mxCreateCharArray(v.size(), v.data()) : nullptr;
}
mxArray* mxCreateCellMatrix_700(int m, int n) {
    if (m < 0 || n < 0) return nullptr;
    return mxCreateCellMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n));
}
mxArray* mxCreateCellArray_700(int ndim, const int* dims) {
    bool ok = false;
    auto v = dims_700(ndim, dims, ok);
    return ok ? mxCreateCellArray(v.size(), v.data()) : nullptr;
}
mxArray* mxCreateStructMatrix_700(int m, int n, int nfields, const char** names) {
    if (m < 0 || n < 0) return nullptr;
    return mxCreateStructMatrix(static_cast<mwSize>(m), static_cast<mwSize>(n), nfields, names);
}
mxArray* mxCreateStructArray_700(int ndim, const int* dims, int nfields, const char** names) {
    bool ok = false;
    auto v = dims_700(ndim, dims, ok);
    return ok ? mxCreateStructArray(v.size(), v.data(), nfields, names) : nullptr;
}
mxArray* mxCreateSparse_700(int m, int n, int nzmax, mxComplexity flag) {
    if (m < 0 || n < 0 || nzmax < 0) return nullptr;
    return mxCreateSparse(static_cast<mwSize>(m), static_cast<mwSize>(n),
                          static_cast<mwSize>(nzmax), flag);
}

// ---- inspection ----

mxClassID mxGetClassID(const mxArray* a) {
    return a ? a->cls : mxUNKNOWN_CLASS;
}

const char* mxGetClassName(const mxArray* a) {
    switch (mxGetClassID(a)) {
        case mxCELL_CLASS:
            return "cell";
        case mxSTRUCT_CLASS:
            return "struct";
        case mxLOGICAL_CLASS:
            return "logical";
        case mxCHAR_CLASS:
            return "char";
        case mxDOUBLE_CLASS:
            return "double";
        case mxSINGLE_CLASS:
            return "single";
        case mxINT8_CLASS:
            return "int8";
        case mxUINT8_CLASS:
            return "uint8";
        case mxINT16_CLASS:
            return "int16";
        case mxUINT16_CLASS:
            return "uint16";
        case mxINT32_CLASS:
            return "int32";
        case mxUINT32_CLASS:
            return "uint32";
        case mxINT64_CLASS:
            return "int64";
        case mxUINT64_CLASS:
            return "uint64";
        case mxFUNCTION_CLASS:
            return "function_handle";
        default:
            return "unknown";
    }
}

size_t mxGetM(const mxArray* a) {
    return a ? a->dims[0] : 0;
}

size_t mxGetN(const mxArray* a) {
    if (!a) return 0;
    std::size_t n = 1;
    for (std::size_t k = 1; k < a->dims.size(); ++k) n *= a->dims[k];
    return n;
}

void mxSetM(mxArray* a, mwSize m) {
    if (!a) return;
    a->dims[0] = m;
    fit_storage(a);
}

void mxSetN(mxArray* a, mwSize n) {
    if (!a) return;
    if (a->sparse) {
        if (n == std::numeric_limits<mwSize>::max()) return;
        auto* jc = static_cast<mwIndex*>(zero_buffer(n + 1, sizeof(mwIndex)));
        if (!jc) return;
        mwSize old = a->dims[1];
        for (mwSize j = 0; j <= n; ++j) jc[j] = a->jc[j <= old ? j : old];
        std::free(a->jc);
        a->jc = jc;
    }
    a->dims.resize(2);
    a->dims[1] = n;
    fit_storage(a);
}

mwSize mxGetNumberOfDimensions(const mxArray* a) {
    return a ? a->dims.size() : 0;
}
mwSize mxGetNumberOfDimensions_730(const mxArray* a) {
    return mxGetNumberOfDimensions(a);
}
int mxGetNumberOfDimensions_700(const mxArray* a) {
    return static_cast<int>(mxGetNumberOfDimensions(a));
}
const mwSize* mxGetDimensions(const mxArray* a) {
    return a ? a->dims.data() : nullptr;
}
const mwSize* mxGetDimensions_730(const mxArray* a) {
    return mxGetDimensions(a);
}
const int* mxGetDimensions_700(const mxArray* a) {
    if (!a) return nullptr;
    auto* w = const_cast<mxArray*>(a);
    w->dims_700.clear();
    for (mwSize d : a->dims) {
        w->dims_700.push_back(d > static_cast<mwSize>(std::numeric_limits<int>::max())
                                  ? std::numeric_limits<int>::max()
                                  : static_cast<int>(d));
    }
    return w->dims_700.data();
}

int mxSetDimensions(mxArray* a, const mwSize* dims, mwSize ndim) {
    if (!a || a->sparse) return 1;
    a->dims = dims_of(ndim, dims);
    fit_storage(a);
    return 0;
}

size_t mxGetNumberOfElements(const mxArray* a) {
    std::size_t n = 0;
    if (!a || !count_elements(a->dims, n)) return 0;
    return n;
}

size_t mxGetElementSize(const mxArray* a) {
    return a ? element_size(a->cls) : 0;
}
mwSize mxGetNzmax(const mxArray* a) {
    return a ? (a->sparse ? a->nzmax : mxGetNumberOfElements(a)) : 0;
}

double mxGetScalar(const mxArray* a) {
    if (!a || !a->re) return 0.0;
    if (!a->sparse && mxGetNumberOfElements(a) == 0) return 0.0;
    switch (a->cls) {
        case mxDOUBLE_CLASS:
            return *static_cast<const double*>(a->re);
        case mxSINGLE_CLASS:
            return *static_cast<const float*>(a->re);
        case mxINT8_CLASS:
            return *static_cast<const std::int8_t*>(a->re);
        case mxUINT8_CLASS:
            return *static_cast<const std::uint8_t*>(a->re);
        case mxINT16_CLASS:
            return *static_cast<const std::int16_t*>(a->re);
        case mxUINT16_CLASS:
            return *static_cast<const std::uint16_t*>(a->re);
        case mxINT32_CLASS:
            return *static_cast<const std::int32_t*>(a->re);
        case mxUINT32_CLASS:
            return *static_cast<const std::uint32_t*>(a->re);
        case mxINT64_CLASS:
            return static_cast<double>(*static_cast<const std::int64_t*>(a->re));
        case mxUINT64_CLASS:
            return static_cast<double>(*static_cast<const std::uint64_t*>(a->re));
        case mxLOGICAL_CLASS:
            return *static_cast<const mxLogical*>(a->re) ? 1.0 : 0.0;
        case mxCHAR_CLASS:
            return *static_cast<const mxChar*>(a->re);
        default:
            return 0.0;
    }
}

int mxIsDouble(const mxArray* a) {
    return mxGetClassID(a) == mxDOUBLE_CLASS;
}
int mxIsSingle(const mxArray* a) {
    return mxGetClassID(a) == mxSINGLE_CLASS;
}
int mxIsInt8(const mxArray* a) {
    return mxGetClassID(a) == mxINT8_CLASS;
}
int mxIsUint8(const mxArray* a) {
    return mxGetClassID(a) == mxUINT8_CLASS;
}
int mxIsInt16(const mxArray* a) {
    return mxGetClassID(a) == mxINT16_CLASS;
}
int mxIsUint16(const mxArray* a) {
    return mxGetClassID(a) == mxUINT16_CLASS;
}
int mxIsInt32(const mxArray* a) {
    return mxGetClassID(a) == mxINT32_CLASS;
}
int mxIsUint32(const mxArray* a) {
    return mxGetClassID(a) == mxUINT32_CLASS;
}
int mxIsInt64(const mxArray* a) {
    return mxGetClassID(a) == mxINT64_CLASS;
}
int mxIsUint64(const mxArray* a) {
    return mxGetClassID(a) == mxUINT64_CLASS;
}
int mxIsNumeric(const mxArray* a) {
    return is_numeric(mxGetClassID(a));
}
int mxIsLogical(const mxArray* a) {
    return mxGetClassID(a) == mxLOGICAL_CLASS;
}
int mxIsChar(const mxArray* a) {
    return mxGetClassID(a) == mxCHAR_CLASS;
}
int mxIsCell(const mxArray* a) {
    return mxGetClassID(a) == mxCELL_CLASS;
}
int mxIsStruct(const mxArray* a) {
    return mxGetClassID(a) == mxSTRUCT_CLASS;
}
int mxIsComplex(const mxArray* a) {
    return a && a->complex;
}
int mxIsSparse(const mxArray* a) {
    return a && a->sparse;
}
int mxIsEmpty(const mxArray* a) {
    return mxGetNumberOfElements(a) == 0;
}
int mxIsClass(const mxArray* a, const char* name) {
    return a && name && std::strcmp(mxGetClassName(a), name) == 0;
}

double mxGetInf(void) {
    return std::numeric_limits<double>::infinity();
}
double mxGetNaN(void) {
    return std::numeric_limits<double>::quiet_NaN();
}
double mxGetEps(void) {
    return std::numeric_limits<double>::epsilon();
}
int mxIsInf(double x) {
    return std::isinf(x);
}
int mxIsNaN(double x) {
    return std::isnan(x);
}
int mxIsFinite(double x) {
    return std::isfinite(x);
}

// ---- data ----

double* mxGetPr(const mxArray* a) {
    return a && a->cls == mxDOUBLE_CLASS ? static_cast<double*>(a->re) : nullptr;
}
double* mxGetPi(const mxArray* a) {
    return a && a->cls == mxDOUBLE_CLASS ? static_cast<double*>(a->im) : nullptr;
}
void* mxGetData(const mxArray* a) {
    if (!a) return nullptr;
    if (a->cls == mxCELL_CLASS || a->cls == mxSTRUCT_CLASS) {
        return const_cast<mxArray**>(a->elements.data());
    }
    return a->re;
}
void* mxGetImagData(const mxArray* a) {
    return a ? a->im : nullptr;
}
mxLogical* mxGetLogicals(const mxArray* a) {
    return a && a->cls == mxLOGICAL_CLASS ? static_cast<mxLogical*>(a->re) : nullptr;
}
mxChar* mxGetChars(const mxArray* a) {
    return a && a->cls == mxCHAR_CLASS ? static_cast<mxChar*>(a->re) : nullptr;
}
mwIndex* mxGetIr(const mxArray* a) {
    return a && a->sparse ? a->ir : nullptr;
}
mwIndex* mxGetJc(const mxArray* a) {
    return a && a->sparse ? a->jc : nullptr;
}
mwIndex* mxGetIr_730(const mxArray* a) {
    return mxGetIr(a);
}
mwIndex* mxGetJc_730(const mxArray* a) {
    return mxGetJc(a);
}

int mxGetString(const mxArray* a, char* buf, mwSize buflen) {
    if (!buf || buflen == 0) return 1;
    buf[0] = '\0';
    if (!mxIsChar(a)) return 1;
    std::size_t n = mxGetNumberOfElements(a);
    const auto* c = static_cast<const mxChar*>(a->re);
    std::size_t k = 0;
    for (; k < n && k + 1 < buflen; ++k) buf[k] = static_cast<char>(c[k]);
    buf[k] = '\0';
    return k < n ? 1 : 0;
}
int mxGetString_730(const mxArray* a, char* buf, mwSize buflen) {
    return mxGetString(a, buf, buflen);
}
int mxGetString_700(const mxArray* a, char* buf, int buflen) {
    return buflen < 0 ? 1 : mxGetString(a, buf, static_cast<mwSize>(buflen));
}
char* mxArrayToString(const mxArray* a) {
    if (!mxIsChar(a)) return nullptr;
    std::size_t n = mxGetNumberOfElements(a);
    auto* s = static_cast<char*>(mxCalloc(n + 1, 1));
    if (s) mxGetString(a, s, n + 1);
    return s;
}

// ---- cells and structures ----

mxArray* mxGetCell(const mxArray* c, mwIndex i) {
    if (!is_container(c, mxCELL_CLASS) || i >= c->elements.size()) return nullptr;
    return c->elements[i];
}
mxArray* mxGetCell_730(const mxArray* c, mwIndex i) {
    return mxGetCell(c, i);
}
mxArray* mxGetCell_700(const mxArray* c, int i) {
    return i < 0 ? nullptr : mxGetCell(c, static_cast<mwIndex>(i));
}
void mxSetCell(mxArray* c, mwIndex i, mxArray* value) {
    if (!is_container(c, mxCELL_CLASS) || value == c) return;
    slot_set(c, i, value);
}
void mxSetCell_730(mxArray* c, mwIndex i, mxArray* value) {
    mxSetCell(c, i, value);
}
void mxSetCell_700(mxArray* c, int i, mxArray* value) {
    if (i >= 0) mxSetCell(c, static_cast<mwIndex>(i), value);
}

int mxGetNumberOfFields(const mxArray* s) {
    return is_container(s, mxSTRUCT_CLASS) ? static_cast<int>(s->fields.size()) : 0;
}
const char* mxGetFieldNameByNumber(const mxArray* s, int k) {
    if (!is_container(s, mxSTRUCT_CLASS) || k < 0 ||
        static_cast<std::size_t>(k) >= s->fields.size())
        return nullptr;
    return s->fields[static_cast<std::size_t>(k)].c_str();
}
int mxGetFieldNumber(const mxArray* s, const char* name) {
    if (!is_container(s, mxSTRUCT_CLASS) || !name) return -1;
    for (std::size_t k = 0; k < s->fields.size(); ++k) {
        if (s->fields[k] == name) return static_cast<int>(k);
    }
    return -1;
}
int mxAddField(mxArray* s, const char* name) {
    if (!is_container(s, mxSTRUCT_CLASS) || !name) return -1;
    int existing = mxGetFieldNumber(s, name);
    if (existing >= 0) return existing;
    std::size_t nf = s->fields.size();
    std::size_t n = mxGetNumberOfElements(s);
    std::vector<mxArray*> grown(n * (nf + 1), nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < nf; ++k) grown[i * (nf + 1) + k] = s->elements[i * nf + k];
    }
    s->elements = std::move(grown);
    s->fields.emplace_back(name);
    return static_cast<int>(nf);
}
mxArray* mxGetFieldByNumber(const mxArray* s, mwIndex i, int k) {
    return field_slot_get(s, i, k);
}
mxArray* mxGetFieldByNumber_730(const mxArray* s, mwIndex i, int k) {
    return field_slot_get(s, i, k);
}
mxArray* mxGetFieldByNumber_700(const mxArray* s, int i, int k) {
    return i < 0 ? nullptr : field_slot_get(s, static_cast<mwIndex>(i), k);
}
mxArray* mxGetField(const mxArray* s, mwIndex i, const char* name) {
    return field_slot_get(s, i, mxGetFieldNumber(s, name));
}
mxArray* mxGetField_730(const mxArray* s, mwIndex i, const char* name) {
    return mxGetField(s, i, name);
}
mxArray* mxGetField_700(const mxArray* s, int i, const char* name) {
    return i < 0 ? nullptr : mxGetField(s, static_cast<mwIndex>(i), name);
}
void mxSetFieldByNumber(mxArray* s, mwIndex i, int k, mxArray* value) {
    if (!is_container(s, mxSTRUCT_CLASS) || value == s || k < 0 ||
        static_cast<std::size_t>(k) >= s->fields.size() || i >= mxGetNumberOfElements(s))
        return;
    slot_set(s, i * s->fields.size() + static_cast<std::size_t>(k), value);
}
void mxSetFieldByNumber_730(mxArray* s, mwIndex i, int k, mxArray* value) {
    mxSetFieldByNumber(s, i, k, value);
}
void mxSetFieldByNumber_700(mxArray* s, int i, int k, mxArray* value) {
    if (i >= 0) mxSetFieldByNumber(s, static_cast<mwIndex>(i), k, value);
}
void mxSetField(mxArray* s, mwIndex i, const char* name, mxArray* value) {
    mxSetFieldByNumber(s, i, mxGetFieldNumber(s, name), value);
}
void mxSetField_730(mxArray* s, mwIndex i, const char* name, mxArray* value) {
    mxSetField(s, i, name, value);
}
void mxSetField_700(mxArray* s, int i, const char* name, mxArray* value) {
    if (i >= 0) mxSetField(s, static_cast<mwIndex>(i), name, value);
}

// ---- scratch memory ----

void* mxCalloc(size_t count, size_t size) {
    void* p = zero_buffer(count, size);
    if (!p) return nullptr;
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    if (t_call) t_call->blocks.insert(p);
    return p;
}
void* mxMalloc(size_t size) {
    return mxCalloc(size, 1);
}
void* mxRealloc(void* p, size_t size) {
    if (!p) return mxMalloc(size);
    std::size_t limit = g_allocation_limit.load(std::memory_order_relaxed);
    if (limit != 0 && size > limit) return nullptr;
    void* q = std::realloc(p, size == 0 ? 1 : size);
    if (!q) return nullptr;
    if (t_call && t_call->blocks.erase(p) != 0) t_call->blocks.insert(q);
    return q;
}
void mxFree(void* p) {
    if (!p) return;
    if (t_call) t_call->blocks.erase(p);
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

}  // extern "C"
