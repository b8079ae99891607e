// Where the walks step: per-point tables of draw bounds, and the walk itself
// with its back-and-forth runs between partners, one version per kernel
// level.
#include "affinities/step_table.h"

#include <immintrin.h>

#include <algorithm>
#include <new>

#include "platform/kernel_level.h"

namespace {

// x = r * (1/32767) for a draw r, exactly as every walk step computes it.
constexpr double kInverseRange = 1.0 / 32767;

// Pairs of points whose steps to each other pass at least this bound
// (probability 1/2) are walked as runs; rarer runs are not worth it.
constexpr int32_t kPairBound = 16383;

// T: how many draws r in 0..32767 have r * (1/32767) <= w (they are
// 0..T-1); at least `from`, which the caller already knows to pass.
int32_t draws_passing(double w, int32_t from) {
    int32_t lo = from;
    int32_t hi = 32768;
    while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (mid * kInverseRange <= w)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

int32_t pair_run_sse2(const int16_t* d, uint32_t bounds, int32_t limit) {
    const __m128i b = _mm_set1_epi32(static_cast<int32_t>(bounds));
    for (int32_t done = 0; done < limit; done += 16) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + done));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + done + 8));
        const uint32_t out = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi16(lo, b))) |
                             static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpgt_epi16(hi, b))) << 16;
        if (out != 0) return std::min<int32_t>(limit, done + (__builtin_ctz(out) >> 1));
    }
    return limit;
}

__attribute__((target("avx2"))) int32_t pair_run_avx2(const int16_t* d, uint32_t bounds,
                                                      int32_t limit) {
    const __m256i b = _mm256_set1_epi32(static_cast<int32_t>(bounds));
    for (int32_t done = 0; done < limit; done += 16) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + done));
        const uint32_t out = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(v, b)));
        if (out != 0) return std::min<int32_t>(limit, done + (__builtin_ctz(out) >> 1));
    }
    return limit;
}

__attribute__((target("avx512f,avx512bw"))) int32_t pair_run_avx512(const int16_t* d,
                                                                    uint32_t bounds,
                                                                    int32_t limit) {
    const __m512i b = _mm512_set1_epi32(static_cast<int32_t>(bounds));
    for (int32_t done = 0; done < limit; done += 32) {
        const uint32_t out = _mm512_cmpgt_epi16_mask(_mm512_loadu_si512(d + done), b);
        if (out != 0) return std::min<int32_t>(limit, done + __builtin_ctz(out));
    }
    return limit;
}

}  // namespace

bool StepTable::build(const double* running, const int32_t* neighbours,
                      const int32_t* landmark_slot, int32_t N, int32_t k) {
    const size_t points = static_cast<size_t>(N);
    const size_t tail_bounds = k - 1 > kHeadSteps ? static_cast<size_t>(k - 1 - kHeadSteps) : 0;
    tail_chunks_ = (tail_bounds + kHeadSteps - 1) / kHeadSteps;
    tail_size_ = k > kHeadSteps ? static_cast<size_t>(k - kHeadSteps) : 0;
    try {
        heads_.assign(points, Head{});
        tail_bounds_.assign(points * tail_chunks_ * kHeadSteps, 32767);
        tail_next_.assign(points * tail_size_, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t u = 0; u < points; ++u) {
        const double* w = running + u * k;
        const int32_t* nbr = neighbours + u * k;
        Head& head = heads_[u];
        int16_t* tail_bound = tail_bounds_.data() + u * tail_chunks_ * kHeadSteps;
        int32_t* tail_next = tail_next_.data() + u * tail_size_;
        for (int32_t m = 0; m < kHeadSteps; ++m) head.bound[m] = 32767;
        int32_t reach = 0;  // T'(m)
        for (int32_t m = 0; m < k; ++m) {
            if (m < k - 1) {
                reach = draws_passing(w[m], reach);
                const int16_t bound = static_cast<int16_t>(reach - 1);
                if (m < kHeadSteps)
                    head.bound[m] = bound;
                else
                    tail_bound[m - kHeadSteps] = bound;
            }
            const int32_t slot = landmark_slot[nbr[m]];
            const int32_t entry = slot != -1 ? -(slot + 1) : nbr[m];
            if (m < kHeadSteps)
                head.next[m] = entry;
            else
                tail_next[m - kHeadSteps] = entry;
        }
    }
    for (size_t u = 0; u < points; ++u) {
        Head& head = heads_[u];
        head.pair_bounds = 0;
        const int32_t v = head.next[0];
        if (v < 0) continue;
        const Head& other = heads_[static_cast<size_t>(v)];
        if (other.next[0] == static_cast<int32_t>(u) && head.bound[0] >= kPairBound &&
            other.bound[0] >= kPairBound)
            head.pair_bounds = static_cast<uint16_t>(head.bound[0]) |
                               static_cast<uint32_t>(static_cast<uint16_t>(other.bound[0])) << 16;
    }
    return true;
}

template <pair_run_fn Run>
__attribute__((always_inline)) inline int32_t StepTable::walk_with(int32_t u, const int16_t* d,
                                                                   int32_t& used) const {
    int32_t steps = 0;  // = draws used
    for (;;) {
        const Head& head = heads_[static_cast<size_t>(u)];
        int32_t v;
        if (head.pair_bounds != 0) {
            // Back and forth between u and its partner while the draws allow
            // (without a branch on where that ends: it is a coin toss), then
            // the step whose draw ended the run, which is not to the partner.
            const int32_t run = Run(d + steps, head.pair_bounds, kMaxSteps - steps);
            steps += run;
            const int32_t flip = -(run & 1);
            u = (u & ~flip) | (head.next[0] & flip);
            if (steps == kMaxSteps) break;
            v = next_after_first(u, d[steps]);
        } else {
            v = next(u, d[steps]);
        }
        ++steps;
        if (v < 0) {
            used = steps;
            return -(v + 1);
        }
        u = v;
        if (steps == kMaxSteps) break;
    }
    used = steps;
    return -1;
}

namespace {

int32_t walk_sse2(const StepTable& table, int32_t u, const int16_t* d, int32_t& used) {
    return table.walk_with<pair_run_sse2>(u, d, used);
}

__attribute__((target("avx2"))) int32_t walk_avx2(const StepTable& table, int32_t u,
                                                  const int16_t* d, int32_t& used) {
    return table.walk_with<pair_run_avx2>(u, d, used);
}

__attribute__((target("avx512f,avx512bw"))) int32_t walk_avx512(const StepTable& table, int32_t u,
                                                                const int16_t* d, int32_t& used) {
    return table.walk_with<pair_run_avx512>(u, d, used);
}

// One entry per kernel level; every level makes the same walks (the tests
// compare them).
constinit const walk_kernels kWalkKernels[kKernelLevels] = {
    {pair_run_sse2, walk_sse2},
    {pair_run_avx2, walk_avx2},
    {pair_run_avx512, walk_avx512},
};

}  // namespace

const walk_kernels& walk_kernels_at(kernel_level level) {
    return kWalkKernels[static_cast<int32_t>(level)];
}

int32_t StepTable::walk(int32_t u, const int16_t* d, int32_t& used) const {
    return kernel_table(kWalkKernels).walk(*this, u, d, used);
}
