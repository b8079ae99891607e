// Failures as values. Every layer of the library returns an emb_status
// instead of printing; the routine the caller entered through (the program's
// driver, or an exported routine) prints the one error line and turns the
// status into its result. The lines are those the program has always printed.
#pragma once

#include <cstdint>
#include <string>

#include "embedder.h"

enum class emb_error : int32_t {
    ok = 0,
    out_of_memory = 1,  // an allocation failed
    bad_input = 2,      // the data or the arguments were refused
    too_large = 3,      // sizes beyond the 32-bit element counts
    file = 4,           // a file could not be opened, read or written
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

inline emb_status status_ok() { return {}; }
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

// Owner of one vec_alloc block: freed with vec_free when the holder goes.
class vec_buffer {
public:
    vec_buffer() = default;
    // Allocates n doubles as vec_alloc does; empty (get() null) when that fails.
    explicit vec_buffer(int32_t n) : p_(vec_alloc(n)) {}
    vec_buffer(const vec_buffer&) = delete;
    vec_buffer& operator=(const vec_buffer&) = delete;
    vec_buffer(vec_buffer&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    vec_buffer& operator=(vec_buffer&& other) noexcept {
        if (this != &other) {
            vec_free(p_);
            p_ = other.p_;
            other.p_ = nullptr;
        }
        return *this;
    }
    ~vec_buffer() { vec_free(p_); }

    double* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives the block up to the caller, who frees it with vec_free.
    double* release() {
        double* p = p_;
        p_ = nullptr;
        return p;
    }
    // Frees the block now.
    void reset() {
        vec_free(p_);
        p_ = nullptr;
    }

private:
    double* p_ = nullptr;
};
