// Failures as values. Every layer of the library returns an emb_status
// instead of printing; the routine the caller entered through (the program's
// driver, or an exported routine) prints the one error line and turns the
// status into its result. The lines are those the program has always printed.
#pragma once

#include <cstdint>
#include <string>
enum class emb_error : int32_t {
    ok = 0,
    out_of_memory = 1,  // an allocation failed
    bad_input = 2,      // the data or the arguments were refused
    too_large = 3,      // sizes beyond the 32-bit element counts
    file = 4,           // a file could not be opened, read or written
    threads = 5,        // worker threads could not be created
};

struct [[nodiscard]] emb_status {
    emb_error code = emb_error::ok;
    // The complete line to print, newline included; empty for the fixed
    // "Error: out of memory." line (so that reporting it allocates nothing).
    std::string message;

    bool ok() const { return code == emb_error::ok; }
    // The line report() prints ("" for ok).
    const char* text() const;
};

inline emb_status status_ok() {
    return {};
}
emb_status out_of_memory();
// A failure with its line formatted as printf would print it.
emb_status failure(emb_error code, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Prints the status's line (nothing for ok) and flushes stdout. Returns 0 for
// ok and 1 otherwise: the result of the exported routines.
int32_t report(const emb_status& status);
