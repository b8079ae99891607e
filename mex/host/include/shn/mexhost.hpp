// C++ side of our minimal extension host: owning array handles, the call
// scope that gives each call its own arrays and scratch memory, and the
// module loader that finds `mexFunction` in a built `name.mexa64`.
//
// Tests, the fuzz targets and the `mexrun` command line use this; extension
// functions never do (they see only mex.h).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "mex.h"

namespace shn::mexhost {

struct ArrayDeleter {
    void operator()(mxArray* a) const noexcept { mxDestroyArray(a); }
};
using ArrayPtr = std::unique_ptr<mxArray, ArrayDeleter>;

// What mexErrMsgTxt throws to end a call. The module runner catches it; the
// text is exactly the function's message (no name prefix).
class MexError : public std::runtime_error {
  public:
    explicit MexError(const std::string& text);
    ~MexError() override;
};

// Arrays alive in this process (top-level and nested) and scratch blocks
// obtained from mxCalloc/mxMalloc and not freed. Tests use them to show that
// a call leaves nothing behind.
std::size_t live_arrays() noexcept;
std::size_t live_blocks() noexcept;

// Largest data buffer the create operations hand out, in bytes; larger
// requests return NULL as an exhausted host would. 0 means no limit.
void set_allocation_limit(std::size_t bytes) noexcept;

// One call of an extension function. While a scope is active on this thread,
// every array created is owned by the call: the scope frees, when it ends,
// every such array that was not handed out with release(), and every scratch
// block that was not freed. Scopes do not nest.
class CallScope {
  public:
    explicit CallScope(const char* function_name);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // Hands an output to the caller. An array created during the call is
    // taken out of the call's ownership; anything else (an input passed
    // back, an element of another array) is duplicated so that the caller
    // gets an array of its own.
    ArrayPtr release(mxArray* out);
};

// The result of one call: either the error text, or the output slots as the
// function left them (max(nlhs, 1) of them; a slot left empty is null).
struct CallResult {
    bool ok = false;
    std::string error;
    std::vector<ArrayPtr> outputs;
};

using MexFunctionPtr = void (*)(int, mxArray*[], int, const mxArray*[]);
using MexVersionPtr = const char* (*)();

// A loaded extension function. Opened by file name with dlopen; both entry
// points are looked up under the symbol version "MEX".
class Module {
  public:
    explicit Module(const std::string& path);  // throws std::runtime_error
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&&) = delete;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& name() const { return name_; }
    const char* version() const;  // null when the module exports no mexVersion
    CallResult call(int nlhs, std::span<const mxArray* const> inputs) const;
    CallResult call(int nlhs, std::initializer_list<const mxArray*> inputs) const {
        return call(nlhs, std::span<const mxArray* const>(inputs.begin(), inputs.size()));
    }

  private:
    void* handle_ = nullptr;
    MexFunctionPtr function_ = nullptr;
    MexVersionPtr version_ = nullptr;
    std::string name_;
};

// Deep comparison of two arrays: class, complexity, sparsity, dimensions and
// every value (bitwise for floating point), nested elements included.
bool arrays_equal(const mxArray* a, const mxArray* b);

// A short readable rendering (class, size, up to `limit` values) for test
// messages and the command line.
std::string describe(const mxArray* a, std::size_t limit = 16);

}  // namespace shn::mexhost
