// Internal layout of a host array, the per-call ownership record and the
// operations of the array storage (array_store.cpp). Shared by the array
// library (array_store.cpp, mx.cpp, mx_sized.cpp) and the extension library
// (mex.cpp) only.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "matrix.h"

struct shn_mx_array {
    mxClassID cls = mxDOUBLE_CLASS;
    bool complex = false;
    bool sparse = false;
    std::vector<mwSize> dims;         // at least two; no trailing ones after the second
    std::vector<int> dims_700;        // 32-bit copy handed out by mxGetDimensions_700
    void* re = nullptr;               // real data (or logical/char data)
    void* im = nullptr;               // imaginary data of a complex array
    std::size_t capacity = 0;         // elements the data buffers hold (full arrays)
    mwIndex* ir = nullptr;            // sparse: row index of each stored value (nzmax)
    mwIndex* jc = nullptr;            // sparse: column starts (n + 1)
    mwSize nzmax = 0;                 // sparse: room for stored values
    std::vector<mxArray*> elements;   // cell: one per element; struct: element-major,
                                      // nfields per element
    std::vector<std::string> fields;  // struct field names
    mxArray* parent = nullptr;        // the cell or structure holding this array
};

namespace shn::mexhost::detail {

// Ownership record of the call running on this thread.
struct CallRecord {
    const char* name = "";
    std::unordered_set<mxArray*> arrays;  // created in the call, not yet handed out
    std::unordered_set<void*> blocks;     // scratch memory not yet freed
};

CallRecord* current_call() noexcept;

}  // namespace shn::mexhost::detail

// The array storage: what the API names of the array library forward to,
// visible inside the array library only.
#pragma GCC visibility push(hidden)
namespace shn::mexhost::store {

// Bytes of one element of the class (0 for a class without data).
std::size_t element_size(mxClassID cls);
bool is_numeric(mxClassID cls);
// Zero-filled buffer (a distinct block also for no elements), or null when
// the size overflows or passes the allocation limit.
void* zero_buffer(std::size_t count, std::size_t size);
// Dimensions as given to a create operation, in the stored form.
std::vector<mwSize> dims_of(mwSize ndim, const mwSize* dims);

// New arrays, owned by the running call; null when out of memory or invalid.
mxArray* create_full(std::vector<mwSize> dims, mxClassID cls, mxComplexity flag);
mxArray* create_container(std::vector<mwSize> dims, mxClassID cls, int nfields, const char** names);
mxArray* create_sparse(mwSize m, mwSize n, mwSize nzmax, mxClassID cls, mxComplexity flag);
// Copy with fresh storage for every value and every nested element.
mxArray* duplicate(const mxArray* a);
// Frees `a` (and its elements) wherever it is held.
void destroy(mxArray* a);

// Product of the dimensions; 0 when it overflows.
std::size_t element_count(const mxArray* a);
// Grows the storage of a full array or a container to hold its shape.
void fit_storage(mxArray* a);
// Column count n; a sparse array's column starts follow.
void set_columns(mxArray* a, mwSize n);
// The dimensions as ints (larger ones as INT_MAX), kept in the array.
const int* dims_as_int(mxArray* a);

bool is_container(const mxArray* a, mxClassID cls);
// Element i, field k of a structure, or null.
mxArray* field_slot_get(const mxArray* s, mwIndex i, int k);
// Puts value into slot idx of a container, which then owns it; frees the
// element it replaces.
void slot_set(mxArray* c, std::size_t idx, mxArray* value);

// Scratch blocks: counted, and owned by the running call until freed.
void track_block(void* p);
// A block of `size` bytes holding p's bytes (null, and p kept, when the
// limit or the system refuses).
void* resize_block(void* p, std::size_t size);
void untrack_block(void* p);

}  // namespace shn::mexhost::store
#pragma GCC visibility pop
