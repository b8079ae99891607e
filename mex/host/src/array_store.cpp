// Array storage of our minimal extension host: buffers and shapes,
// creation, copying, freeing, container slots, the per-call ownership that
// frees what a call created and did not hand back, and the bookkeeping of
// scratch blocks. The API names (mx.cpp, mx_sized.cpp) are a thin layer over
// these operations.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "array.hpp"
#include "shn/mexhost.hpp"

using shn::mexhost::detail::CallRecord;

namespace {

// The counters and the limit are shared by the whole process and atomic, because the call record
// below is per thread and calls can run side by side. The counters guard no other data, so relaxed
// updates are enough.
std::atomic<std::size_t> g_live_arrays{0};
std::atomic<std::size_t> g_live_blocks{0};
std::atomic<std::size_t> g_allocation_limit{0};
// Record of the call running on this thread, null outside a CallScope. Arrays and blocks made
// while it is null are still counted, but no scope will free them.
thread_local CallRecord* t_call = nullptr;

}  // namespace

// Visible inside the array library only.
#pragma GCC visibility push(hidden)
namespace shn::mexhost::store {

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

// Relies on the numeric classes forming one unbroken range of mxClassID from double to uint64.
bool is_numeric(mxClassID cls) {
    return cls >= mxDOUBLE_CLASS && cls <= mxUINT64_CLASS;
}

// Product of the dimensions, or false when it overflows.
bool count_elements(const std::vector<mwSize>& dims, std::size_t& n) {
    n = 1;
    for (mwSize d : dims) {
        // Tests by division before multiplying, so n cannot wrap; d != 0 keeps the division valid.
        // With a 64-bit size_t, 2^33 by 2^31 is refused because 2^33 is greater than (2^64 - 1) /
        // 2^31, which rounds down to 2^33 - 1.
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
    // The limit applies to one buffer, not to a whole array: with a limit of 64 bytes a 2x4 double
    // array (64 bytes) passes and a 3x3 one (72 bytes) does not, and the imaginary part of a
    // complex array is tested separately.
    if (limit != 0 && bytes > limit) return nullptr;
    return bytes == 0 ? std::malloc(0) : std::calloc(count, size);
}

// Brings dimensions to the stored form, so that equal shapes have equal vectors: {5} becomes 5x1,
// {4,3,1,1} becomes 4x3, {4,1,1} stays 4x1 because two dimensions are kept, and an empty list
// becomes 0x1.
std::vector<mwSize> normalise(std::vector<mwSize> dims) {
    while (dims.size() < 2) dims.push_back(dims.empty() ? 0 : 1);
    while (dims.size() > 2 && dims.back() == 1) dims.pop_back();
    return dims;
}

// A null dims pointer is not read, whatever ndim says; it leaves the list empty for normalise to
// fill.
std::vector<mwSize> dims_of(mwSize ndim, const mwSize* dims) {
    std::vector<mwSize> v;
    if (ndim == 1 && dims) {
        v = {dims[0], 1};
    } else if (dims) {
        v.assign(dims, dims + ndim);
    }
    return normalise(std::move(v));
}

// Last step of every create operation. Until it runs the array is neither counted nor owned by the
// call, so a failing create can simply delete the shell.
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
    // A complex request for logical or char data is not an error; the array is made real.
    a->complex = flag == mxCOMPLEX && is_numeric(cls);
    a->capacity = n;
    a->re = zero_buffer(n, element_size(cls));
    if (a->complex) a->im = zero_buffer(n, element_size(cls));
    // Either buffer may have failed on its own. Freeing null does nothing, so one cleanup path
    // serves both cases.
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
    // Slots per element: one for a cell, one per field for a structure. A structure without fields
    // has per = 0 and so no slots, whatever its shape, which is why the overflow test below must
    // check per before dividing by it.
    std::size_t per = cls == mxSTRUCT_CLASS ? static_cast<std::size_t>(nfields) : 1;
    std::size_t limit = g_allocation_limit.load(std::memory_order_relaxed);
    if (!count_elements(a->dims, n) || (per != 0 && n > SIZE_MAX / per / sizeof(mxArray*)) ||
        (limit != 0 && n * per * sizeof(mxArray*) > limit)) {
        delete a;
        return nullptr;
    }
    // Both the slot table and the copied field names can run out of memory; the exception is
    // turned into the null result that callers of the create operations expect.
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
    // The column starts need n + 1 entries, and for the largest n that sum would wrap to 0.
    if (n == std::numeric_limits<mwSize>::max()) return nullptr;
    mxArray* a = new_shell(cls, {m, n});
    if (!a) return nullptr;
    a->sparse = true;
    a->complex = flag == mxCOMPLEX && cls == mxDOUBLE_CLASS;
    // Room for at least one stored value is kept, so a request for none still gets real value and
    // row buffers.
    a->nzmax = nzmax == 0 ? 1 : nzmax;
    a->re = zero_buffer(a->nzmax, element_size(cls));
    if (a->complex) a->im = zero_buffer(a->nzmax, element_size(cls));
    a->ir = static_cast<mwIndex*>(zero_buffer(a->nzmax, sizeof(mwIndex)));
    // All column starts are zero, which already describes a valid matrix with no stored values.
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

// Clears the slot that holds the array, so that the container will not free it again later. The
// slot index is not recorded, so all slots are searched and the cost grows with the size of the
// container.
void detach_from_parent(mxArray* a) {
    if (!a->parent) return;
    for (auto& slot : a->parent->elements) {
        if (slot == a) slot = nullptr;
    }
    a->parent = nullptr;
}

// Frees the array and, by recursion, its elements. It touches neither the call's record nor the
// slot of a parent, so callers must deal with both first, as destroy does; otherwise a dangling
// pointer stays behind and is freed twice.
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
        // The name pointers borrow from a's fields and need to last only for this call, which
        // copies them into strings of its own.
        d = create_container(a->dims, a->cls, static_cast<int>(names.size()), names.data());
        if (!d) return nullptr;
        for (std::size_t i = 0; i < a->elements.size(); ++i) {
            if (!a->elements[i]) continue;
            mxArray* e = duplicate(a->elements[i]);
            if (!e) {
                // Also frees the nested copies already placed in d.
                destroy(d);
                return nullptr;
            }
            // The recursive call registered e with the running call. Now that d holds it, it must
            // leave that record, or the scope's end would free it once by itself and once through
            // d.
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
        // Copies the whole room of nzmax entries, used or not, so the copy has the same spare
        // space as the source.
        std::memcpy(d->re, a->re, a->nzmax * es);
        if (a->complex) std::memcpy(d->im, a->im, a->nzmax * es);
        std::memcpy(d->ir, a->ir, a->nzmax * sizeof(mwIndex));
        std::memcpy(d->jc, a->jc, (n + 1) * sizeof(mwIndex));
        return d;
    }
    d = create_full(a->dims, a->cls, a->complex ? mxCOMPLEX : mxREAL);
    if (!d) return nullptr;
    std::size_t n = element_count(a);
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
        // Storage grows but does not shrink here. New slots are added at the end, and since a
        // structure keeps the fields of one element together, existing elements keep their index.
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
    // Old values move to the front and the rest stays zero. Growing 2x2 to 2x3 keeps the four
    // column-major values in place and adds a zero column.
    std::memcpy(re, a->re, a->capacity * es);
    if (a->complex) std::memcpy(im, a->im, a->capacity * es);
    std::free(a->re);
    std::free(a->im);
    a->re = re;
    a->im = im;
    a->capacity = n;
}

bool is_container(const mxArray* a, mxClassID cls) {
    return a && a->cls == cls;
}

mxArray* field_slot_get(const mxArray* s, mwIndex i, int k) {
    if (!is_container(s, mxSTRUCT_CLASS) || k < 0 ||
        static_cast<std::size_t>(k) >= s->fields.size())
        return nullptr;
    // With two fields, element 3 and field 1 give slot 3 * 2 + 1 = 7. The test of i against the
    // element count is needed as well, because the slot table can be longer than the current
    // shape.
    std::size_t idx = i * s->fields.size() + static_cast<std::size_t>(k);
    if (i >= element_count(s) || idx >= s->elements.size()) return nullptr;
    return s->elements[idx];
}

void slot_set(mxArray* c, std::size_t idx, mxArray* value) {
    if (idx >= c->elements.size()) return;
    mxArray* old = c->elements[idx];
    // Putting the same array back must stop here, or it would be freed below as its own
    // predecessor.
    if (old == value) return;
    if (value) {
        // Moves value out of its former container and out of the call's record, leaving this
        // container as its one owner.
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

std::size_t element_count(const mxArray* a) {
    std::size_t n = 0;
    if (!a || !count_elements(a->dims, n)) return 0;
    return n;
}

void destroy(mxArray* a) {
    if (!a) return;
    disown(a);
    detach_from_parent(a);
    free_array(a);
}

void set_columns(mxArray* a, mwSize n) {
    if (a->sparse) {
        if (n == std::numeric_limits<mwSize>::max()) return;
        auto* jc = static_cast<mwIndex*>(zero_buffer(n + 1, sizeof(mwIndex)));
        if (!jc) return;
        mwSize old = a->dims[1];
        // Columns past the old count repeat the final start and are therefore empty: starts
        // {0,1,3} widened from 2 to 4 columns become {0,1,3,3,3}. Narrowing keeps the first n + 1
        // starts.
        for (mwSize j = 0; j <= n; ++j) jc[j] = a->jc[j <= old ? j : old];
        std::free(a->jc);
        a->jc = jc;
    }
    a->dims.resize(2);
    a->dims[1] = n;
    fit_storage(a);
}

// The result points into the array itself, so it lasts until the next call for the same array or
// until the array is freed.
const int* dims_as_int(mxArray* a) {
    a->dims_700.clear();
    for (mwSize d : a->dims) {
        a->dims_700.push_back(d > static_cast<mwSize>(std::numeric_limits<int>::max())
                                  ? std::numeric_limits<int>::max()
                                  : static_cast<int>(d));
    }
    return a->dims_700.data();
}

std::size_t allocation_limit() {
    return g_allocation_limit.load(std::memory_order_relaxed);
}

void track_block(void* p) {
    g_live_blocks.fetch_add(1, std::memory_order_relaxed);
    if (t_call) t_call->blocks.insert(p);
}

void* resize_block(void* p, std::size_t size) {
    std::size_t limit = allocation_limit();
    if (limit != 0 && size > limit) return nullptr;
    // A size of 0 is raised to 1 because realloc with size 0 may free p and return null, which
    // would look like a refusal.
    void* q = std::realloc(p, size == 0 ? 1 : size);
    if (!q) return nullptr;
    // The block may have moved, so the record must follow it. The live count is unchanged, as one
    // block replaces another.
    if (t_call && t_call->blocks.erase(p) != 0) t_call->blocks.insert(q);
    return q;
}

// Ends the bookkeeping for p; the memory itself is not freed here.
void untrack_block(void* p) {
    if (t_call) t_call->blocks.erase(p);
    g_live_blocks.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace shn::mexhost::store
#pragma GCC visibility pop

namespace shn::mexhost {

using namespace store;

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
    // The name is kept as a pointer, so the caller's string must outlive the scope.
    t_call->name = function_name ? function_name : "";
}

CallScope::~CallScope() {
    CallRecord* rec = t_call;
    t_call = nullptr;
    // Arrays placed in a container have left this set, so each entry is freed once and takes its
    // nested elements with it.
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
    // Erasing tells whether the call owned the array. If a function puts one array in two output
    // slots, the first release hands it out and the second finds it gone and makes a copy.
    if (t_call->arrays.erase(out) != 0 && !out->parent) return ArrayPtr(out);
    mxArray* copy = duplicate(out);
    // duplicate registered the copy with the call, so it must be taken out again before the caller
    // becomes its owner.
    if (copy) t_call->arrays.erase(copy);
    return ArrayPtr(copy);
}

}  // namespace shn::mexhost
