// Owners of the library's work blocks: vec_buffer for vec_alloc arrays,
// malloc_ptr for plain malloc'ed ones. Each frees its block when it goes, so
// a routine may return from any point without freeing by hand.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "embedder.h"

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

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

// A malloc'ed array of T, freed with free.
template <class T>
using malloc_ptr = std::unique_ptr<T[], free_deleter>;
