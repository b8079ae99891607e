// Internal layout of a host array and the per-call ownership record. Shared
// by the array library (mx.cpp) and the extension library (mex.cpp) only.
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
