// Large blocks on large pages where the system offers them: one page
// fault per 2 MiB instead of one per 4 KiB while a block is first written,
// and far fewer misses of the address translation where its rows are read
// at random (a map's reference points, the neighbour index's rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

// A block of at least `bytes`, null when none can be had; blocks of 4 MiB
// and more are aligned to 2 MiB and advised onto large pages (advice only).
void* allocate_large(size_t bytes);
void release_large(void* p) noexcept;

// Storage for values that are written over at once: its elements start
// uninitialised (not zeroed), which spares a pass over the largest blocks
// before they are filled, and large blocks come from allocate_large.
template <class T>
struct uninitialised_allocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = uninitialised_allocator<U>;
    };
    uninitialised_allocator() = default;
    template <class U>
    uninitialised_allocator(const uninitialised_allocator<U>&) noexcept {}
    T* allocate(size_t count) {
        if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        void* p = allocate_large(count * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { release_large(p); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
