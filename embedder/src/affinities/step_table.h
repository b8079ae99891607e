// The random walks' step tables and walk kernels.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <vector>

enum class kernel_level : int32_t;

// How many of the draws d[0], d[1], ..., at most `limit`, stay at or below
// their bounds in turn: d[0], d[2], ... against the low 16 bits of `bounds`,
// d[1], d[3], ... against the high 16 bits (int16 each). This is how long a
// walk keeps going back and forth between two points that are each other's
// nearest neighbour. d[] must be readable up to limit rounded up to 64.
using pair_run_fn = int32_t (*)(const int16_t* d, uint32_t bounds, int32_t limit);

class StepTable;
using walk_fn = int32_t (*)(const StepTable& table, int32_t u, const int16_t* d, int32_t& used);

// The run and walk kernels of one kernel level (kernel_level.h); the walks
// use those of the level in use.
struct walk_kernels {
    pair_run_fn run;
    walk_fn walk;
};
const walk_kernels& walk_kernels_at(kernel_level level);

// Where one walk step leads from each point for each 15-bit draw r.
//
// The step from point u with draw r goes to neighbour m of u, m the smallest
// in 0..k-2 with r * (1/32767) <= running[m] (running sums of u's weights),
// or k-1 when there is none. As r * (1/32767) grows with r, the draws that
// pass the test for one m are 0..T(m)-1, T(m) in 0..32768, found exactly by
// bisection with the same comparison. The step is at most m exactly when
// r < T'(m) = max(T(0..m)); T' never decreases, so the step is the number of
// m in 0..k-2 with T'(m) <= r, that is with r > bound(m) = T'(m) - 1 (which
// fits int16: -1..32767). This holds for any running sums, even ones that
// decrease or are NaN (a NaN passes no draw).
//
// Each point has a 64-byte head with its first 8 bounds and neighbours, so
// a step to one of the 8 nearest neighbours reads one cache line; the rest
// lives in a tail. A neighbour that is a landmark is stored as -(slot + 1),
// so a walk needs no separate landmark test.
class StepTable {
  public:
    static constexpr int32_t kHeadSteps = 8;
    static constexpr int32_t kMaxSteps = 500;

    // Tables for N points with k neighbours each: running and neighbours are
    // N x k, landmark_slot is N entries (-1 for no landmark). Returns false
    // when the memory cannot be had.
    bool build(const double* running, const int32_t* neighbours, const int32_t* landmark_slot,
               int32_t N, int32_t k);

    // Where draw r (0..32767) leads from point u: the neighbour's row, or
    // -(slot + 1) when that neighbour is the landmark at position slot.
    int32_t next(int32_t u, int32_t r) const {
        const Head& head = heads_[static_cast<size_t>(u)];
        // Most steps go to the nearest neighbour: a branch the processor
        // predicts keeps such a step to one dependent load.
        if (r <= head.bound[0]) return head.next[0];
        return next_after_first(u, r);
    }

    // next(u, r) for a draw known to exceed bound(0) of u.
    int32_t next_after_first(int32_t u, int32_t r) const {
        const Head& head = heads_[static_cast<size_t>(u)];
        // Mostly the second or third nearest: a short scan the processor
        // predicts beats counting with vectors here.
        int32_t m = 1;
        while (m < kHeadSteps && r > head.bound[m]) ++m;
        if (m < kHeadSteps) return head.next[m];
        const __m128i draw = _mm_set1_epi16(static_cast<int16_t>(r));
        const size_t p = static_cast<size_t>(u);
        const int16_t* bound = tail_bounds_.data() + p * tail_chunks_ * kHeadSteps;
        for (size_t j = 0; j < tail_chunks_; ++j) m += passed(bound + j * kHeadSteps, draw);
        return tail_next_[p * tail_size_ + (m - kHeadSteps)];
    }

    // Draws a walk may read past the ones it uses (whole vectors).
    static constexpr int32_t kDrawSlack = 64;

    // One walk from point u with at most kMaxSteps steps, using the draws
    // d[0], d[1], ... in order (d readable up to kMaxSteps + kDrawSlack):
    // the slot of the landmark it reaches, or -1. `used` is set to the
    // number of draws used. The version for this processor.
    int32_t walk(int32_t u, const int16_t* d, int32_t& used) const;

    // The walk with runs between partners counted by Run; each processor
    // version instantiates it with its own.
    template <pair_run_fn Run>
    int32_t walk_with(int32_t u, const int16_t* d, int32_t& used) const;

  private:
    struct alignas(64) Head {
        int16_t bound[kHeadSteps];  // bound(m), m = 0..7; 32767 (never passed) pads
        int32_t next[kHeadSteps];   // neighbour m
        // When the nearest neighbour is a partner (the two points are each
        // other's nearest neighbour, neither is a landmark and both usually
        // step to the other): bound(0) here in the low 16 bits, the
        // partner's in the high 16 bits; else 0.
        uint32_t pair_bounds;
        int32_t unused[3];
    };

    // How many of 8 non-decreasing bounds the draw exceeds.
    static int32_t passed(const int16_t* bound, __m128i draw) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bound));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi16(draw, b)));
        // The exceeded bounds come first: count the set bit pairs from the bottom.
        return static_cast<int32_t>(__builtin_ctz(~mask) >> 1);
    }

    std::vector<Head> heads_;
    std::vector<int16_t> tail_bounds_;  // per point tail_chunks_ x 8: bound(8..k-2), padded
    std::vector<int32_t> tail_next_;    // per point tail_size_: neighbours 8..k-1
    size_t tail_chunks_ = 0;
    size_t tail_size_ = 0;
};
