// Where the walks step: per-point tables of draw bounds, and the walk itself
// with its back-and-forth runs between partners, one version per kernel
// level.
#include "affinities/step_table.h"

#include <algorithm>
#include <new>

#include "platform/kernel_level.h"
#include "vec/kernel_table.h"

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

// The back-and-forth runs at level L, a vector of draws at a time: the
// bounds repeat every two 16-bit lanes, so the first draw above its bound
// ends the run.
struct pair_run_family {
    template <class L>
    EMB_KERNEL static int32_t run(const int16_t* d, uint32_t bounds, int32_t limit) {
        using H = typename L::i16;
        constexpr int32_t W = sizeof(H) / sizeof(int16_t);
        const H b = H(splat_lanes<typename L::u32>(bounds));
        for (int32_t done = 0; done < limit; done += W) {
            const int32_t above = L::first_above(load_lanes<H>(d + done), b);
            if (above < W) return std::min<int32_t>(limit, done + above);
        }
        return limit;
    }
};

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

// The walk at level L, with that level's runs.
struct walk_family {
    template <class L>
    EMB_KERNEL static int32_t run(const StepTable& table, int32_t u, const int16_t* d,
                                  int32_t& used) {
        return table.walk_with<kernel_entry<pair_run_family, L>>(u, d, used);
    }
};

// One entry per kernel level; every level makes the same walks (the tests
// compare them).
struct walk_table {
    template <class L>
    static constexpr walk_kernels at() {
        return {kernel_entry<pair_run_family, L>, kernel_entry<walk_family, L>};
    }
};

}  // namespace

const walk_kernels& walk_kernels_at(kernel_level level) {
    return level_table<walk_table>[static_cast<int32_t>(level)];
}

int32_t StepTable::walk(int32_t u, const int16_t* d, int32_t& used) const {
    return kernel_table(level_table<walk_table>).walk(*this, u, d, used);
}
