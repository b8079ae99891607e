// Random-walk affinities over all points (landmark runs).
//
// 1. Neighbour search: for every point, its k nearest other points in order
//    of increasing squared distance (ties ordered by a fixed quicksort).
// 2. Weights exp(-2 d^2) per neighbour, normalised per point, as running sums.
// 3. From each landmark, 50000 walks along weighted neighbour steps, each
//    ending at the first landmark it reaches; P(reached, start) counts them.
// 4. Diagonal cleared, rows normalised, P symmetrised and normalised.
//
// The neighbour search runs on all cores; every row is computed the same
// way whichever thread computes it, so the result does not depend on the
// thread count. The walks draw from the one shared 15-bit generator and run
// in order; the draws are made ahead into a buffer, each point's steps are a
// table of draw bounds (StepTable), and the long back-and-forth runs between
// two points that are each other's nearest neighbour are counted many draws
// at a time. P comes out exactly as from one step at a time.
#include "walks.h"

#include "kernel_level.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "affinities.h"
#include "distances.h"
#include "parallel.h"
#include "uniform15.h"

namespace {

constexpr double kSelfDistance = 9223372036854775808.0;  // 2^63
constexpr int32_t kWalksPerLandmark = 50000;
constexpr int32_t kProgressEvery = 2000;

// Partition of lo..hi around the value at lo: smaller values move in front
// in scan order; returns the pivot's final position.
int32_t partition(double* dist, int32_t* idx, int32_t lo, int32_t hi) {
    const double pivot = dist[lo];
    std::swap(dist[lo], dist[hi]);
    std::swap(idx[lo], idx[hi]);
    int32_t s = lo;
    // The swap of m and s when dist[m] < pivot, written with selects: the
    // comparison is unpredictable on distances, and a mispredicted branch
    // costs more than the stores.
    for (int32_t m = lo; m <= hi; ++m) {
        const double dm = dist[m];
        const int32_t im = idx[m];
        const double ds = dist[s];
        const int32_t is = idx[s];
        const bool smaller = dm < pivot;
        dist[m] = smaller ? ds : dm;
        idx[m] = smaller ? is : im;
        dist[s] = smaller ? dm : ds;
        idx[s] = smaller ? im : is;
        s += smaller ? 1 : 0;
    }
    std::swap(dist[s], dist[hi]);
    std::swap(idx[s], idx[hi]);
    return s;
}

// Rows whose distances are computed together: as many as fit in about
// 256 MB of distance rows (at least 32, at most one progress interval), so
// every panel of column points is reused by many rows while it is cached.
int32_t row_block(int32_t N) {
    const int64_t fit = (int64_t{256} << 20) / (8 * static_cast<int64_t>(N));
    return static_cast<int32_t>(std::clamp<int64_t>(fit, 32, kProgressEvery));
}

// Sorts the distance rows of points first..last-1 (row i at dist + (i -
// first) * N) and keeps each point's k nearest; idx is one row of N entries.
void sort_rows(double* dist, int32_t N, int32_t k, int32_t first, int32_t last, int32_t* idx,
               double* scratch_d, int32_t* scratch_i, int32_t* neighbours, double* weights) {
    for (int32_t i = first; i < last; ++i) {
        double* d = dist + static_cast<size_t>(i - first) * N;
        d[i] = kSelfDistance;
        for (int32_t j = 0; j < N; ++j) idx[j] = j;
        nearest_prefix(d, idx, N, k, scratch_d, scratch_i);
        std::copy(d, d + k, weights + static_cast<size_t>(i) * k);
        std::copy(idx, idx + k, neighbours + static_cast<size_t>(i) * k);
    }
}

bool neighbour_search(const double* data, int32_t N, int32_t D, int32_t k, int32_t* neighbours,
                      double* weights) {
    const int32_t threads = std::max<int32_t>(1, std::min<int32_t>(thread_count(), N));
    std::vector<const double*> row_ptr(static_cast<size_t>(N));
    for (int32_t j = 0; j < N; ++j) row_ptr[j] = data + static_cast<size_t>(j) * D;
    distance_columns columns;
    const int32_t block = std::min(row_block(N), N);
    double* dist = static_cast<double*>(
        std::malloc(sizeof(double) * static_cast<size_t>(block) * static_cast<size_t>(N)));
    // Each thread's index row and the sort's scratch rows.
    struct sort_work {
        std::vector<int32_t> idx, scratch_i;
        std::vector<double> scratch_d;
    };
    std::vector<sort_work> work;
    try {
        work.resize(static_cast<size_t>(threads));
        for (sort_work& w : work) {
            w.idx.resize(static_cast<size_t>(N));
            w.scratch_i.resize(static_cast<size_t>(N));
            w.scratch_d.resize(static_cast<size_t>(N));
        }
    } catch (const std::bad_alloc&) {
        std::free(dist);
        return false;
    }
    if (dist == nullptr || !columns.assign(row_ptr.data(), N, D)) {
        std::free(dist);
        return false;
    }
    const int32_t panels = (N + 7) / 8;
    for (int32_t start = 0; start < N; start += kProgressEvery) {
        if (start > 0) {
            std::printf("Processing point %d of %d...\n", start, N);
            std::fflush(stdout);
        }
        const int32_t end = std::min(N, start + kProgressEvery);
        for (int32_t b0 = start; b0 < end; b0 += block) {
            const int32_t rows = std::min(block, end - b0);
            // Distances: the threads share the columns, in whole panels.
            run_on_threads(std::min(threads, panels), [&](int32_t t, int32_t count) {
                const int32_t lo =
                    8 * static_cast<int32_t>(static_cast<int64_t>(panels) * t / count);
                const int32_t hi = std::min<int32_t>(
                    N, 8 * static_cast<int32_t>(static_cast<int64_t>(panels) * (t + 1) / count));
                distance_rows(columns, row_ptr.data() + b0, rows, lo, hi, dist + lo, N);
            });
            // Sorts: the threads share the rows.
            run_on_threads(std::min(threads, rows), [&](int32_t t, int32_t count) {
                const int32_t a = static_cast<int32_t>(static_cast<int64_t>(rows) * t / count);
                const int32_t b =
                    static_cast<int32_t>(static_cast<int64_t>(rows) * (t + 1) / count);
                sort_work& w = work[static_cast<size_t>(t)];
                sort_rows(dist + static_cast<size_t>(a) * N, N, k, b0 + a, b0 + b, w.idx.data(),
                          w.scratch_d.data(), w.scratch_i.data(), neighbours, weights);
            });
        }
    }
    std::free(dist);
    return true;
}

}  // namespace

double squared_distance(const double* a, const double* b, int32_t D) {
    return pair_distance(a, b, D);
}

void partial_quicksort(double* dist, int32_t* idx, int32_t count, int32_t needed) {
    // The recursion "sort lo..p-1, then continue with p+1..hi" on an explicit
    // stack; the ranges are disjoint, so the order of work does not change
    // the result.
    std::vector<std::pair<int32_t, int32_t>> pending;
    pending.emplace_back(0, count - 1);
    while (!pending.empty()) {
        auto [lo, hi] = pending.back();
        pending.pop_back();
        while (lo < hi && lo < needed) {
            const int32_t p = partition(dist, idx, lo, hi);
            if (lo < p - 1) pending.emplace_back(lo, p - 1);
            lo = p + 1;
        }
    }
}

void nearest_prefix(double* dist, int32_t* idx, int32_t count, int32_t needed, double* scratch_d,
                    int32_t* scratch_i) {
    // The range being sorted always starts at position 0 of the current
    // buffer (cd, ci) and holds len entries in the order the in-place sort
    // would have them; filters alternate between the scratch arrays and
    // dist/idx themselves. A pivot that lands inside the prefix is written
    // to dist/idx at once: later filters only write below it.
    double* cd = dist;
    int32_t* ci = idx;
    int32_t len = count;
    while (len > 1 && needed > 0) {
        const double pivot = cd[0];
        const int32_t pivot_idx = ci[0];
        double* od = cd == dist ? scratch_d : dist;
        int32_t* oi = cd == dist ? scratch_i : idx;
        // The partition swaps the pivot with the last entry and scans from
        // the front: the last entry is looked at first.
        int32_t w = 0;
        od[w] = cd[len - 1];
        oi[w] = ci[len - 1];
        w += cd[len - 1] < pivot ? 1 : 0;
        for (int32_t m = 1; m < len - 1; ++m) {
            const double d = cd[m];
            od[w] = d;
            oi[w] = ci[m];
            w += d < pivot ? 1 : 0;
        }
        if (w < needed - 1) {
            // The larger part reaches into the prefix: sort this range in
            // place the exact way.
            partial_quicksort(cd, ci, len, needed);
            break;
        }
        if (w < needed) {
            dist[w] = pivot;
            idx[w] = pivot_idx;
        }
        cd = od;
        ci = oi;
        len = w;
    }
    if (cd != dist) {
        const int32_t keep = std::min(len, needed);
        std::copy(cd, cd + keep, dist);
        std::copy(ci, ci + keep, idx);
    }
}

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

// The generator's step as the map x -> mul * x + add (mod 2^32), and that
// map applied `count` times, by squaring.
struct affine {
    uint32_t mul, add;
};

constexpr affine generator_power(uint64_t count) {
    affine result{1, 0};
    affine power{uniform15_advance(1) - uniform15_advance(0), uniform15_advance(0)};
    while (count != 0) {
        if ((count & 1) != 0) result = {power.mul * result.mul, power.mul * result.add + power.add};
        power = {power.mul * power.mul, power.mul * power.add + power.add};
        count >>= 1;
    }
    return result;
}

void draw_fill_scalar(uint32_t state, int16_t* out, int32_t count) {
    // Eight interleaved sequences, each eight draws apart, so that the
    // multiplications do not wait for each other.
    constexpr affine eight = generator_power(8);
    uint32_t lane[8];
    for (int32_t l = 0; l < 8; ++l) {
        state = uniform15_advance(state);
        lane[l] = state;
    }
    for (int32_t i = 0; i < count; i += 8) {
        for (int32_t l = 0; l < 8; ++l) {
            out[i + l] = static_cast<int16_t>(uniform15_value(lane[l]));
            lane[l] = eight.mul * lane[l] + eight.add;
        }
    }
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

__attribute__((target("avx2"))) void draw_fill_avx2(uint32_t state, int16_t* out, int32_t count) {
    constexpr affine sixteen = generator_power(16);
    uint32_t first[16];
    for (int32_t l = 0; l < 16; ++l) {
        state = uniform15_advance(state);
        first[l] = state;
    }
    __m256i s0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first));
    __m256i s1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + 8));
    const __m256i mul = _mm256_set1_epi32(static_cast<int32_t>(sixteen.mul));
    const __m256i add = _mm256_set1_epi32(static_cast<int32_t>(sixteen.add));
    const __m256i low15 = _mm256_set1_epi32(0x7FFF);
    for (int32_t i = 0; i < count; i += 16) {
        const __m256i r0 = _mm256_and_si256(_mm256_srli_epi32(s0, 16), low15);
        const __m256i r1 = _mm256_and_si256(_mm256_srli_epi32(s1, 16), low15);
        // Packing works within 128-bit halves; put the eight pairs in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(r0, r1), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
        s0 = _mm256_add_epi32(_mm256_mullo_epi32(s0, mul), add);
        s1 = _mm256_add_epi32(_mm256_mullo_epi32(s1, mul), add);
    }
}

__attribute__((target("avx512f"))) void draw_fill_avx512(uint32_t state, int16_t* out,
                                                         int32_t count) {
    constexpr affine thirty_two = generator_power(32);
    uint32_t first[32];
    for (int32_t l = 0; l < 32; ++l) {
        state = uniform15_advance(state);
        first[l] = state;
    }
    __m512i s0 = _mm512_loadu_si512(first);
    __m512i s1 = _mm512_loadu_si512(first + 16);
    const __m512i mul = _mm512_set1_epi32(static_cast<int32_t>(thirty_two.mul));
    const __m512i add = _mm512_set1_epi32(static_cast<int32_t>(thirty_two.add));
    for (int32_t i = 0; i < count; i += 32) {
        // The draw is bits 16..30: shift, then narrow keeping the low 16 bits
        // (bit 31 is cleared by the mask).
        const __m512i low15 = _mm512_set1_epi32(0x7FFF);
        const __m512i r0 = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, s0, 16), low15);
        const __m512i r1 = _mm512_and_si512(_mm512_maskz_srli_epi32(0xFFFF, s1, 16), low15);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm512_maskz_cvtepi32_epi16(0xFFFF, r0));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 16),
                            _mm512_maskz_cvtepi32_epi16(0xFFFF, r1));
        s0 = _mm512_add_epi32(_mm512_mullo_epi32(s0, mul), add);
        s1 = _mm512_add_epi32(_mm512_mullo_epi32(s1, mul), add);
    }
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

// The generator's draws in order, made ahead in blocks; the state is taken
// from the shared generator at the start and handed back at the end, as if
// every draw used had been taken one by one.
class draw_stream {
  public:
    static constexpr int32_t kCapacity = 16384;

    // Starts at the generator state `state`; false when the buffer cannot
    // be had.
    bool start(uint32_t state) {
        try {
            draws_.assign(kCapacity, 0);
        } catch (const std::bad_alloc&) {
            return false;
        }
        state_ = state;
        return true;
    }

    // At least kMaxSteps + kDrawSlack draws from the next unused one.
    const int16_t* ahead() {
        if (filled_ - pos_ < StepTable::kMaxSteps + StepTable::kDrawSlack) refill();
        return draws_.data() + pos_;
    }

    void use(int32_t count) { pos_ += count; }

    // The state after the draws used.
    uint32_t state() const { return jump(state_, pos_); }

  private:
    static uint32_t jump(uint32_t state, int32_t count) {
        const affine map = generator_power(static_cast<uint64_t>(count));
        return map.mul * state + map.add;
    }

    void refill() {
        // Keep the unused draws, move them to the front, and fill after them.
        const int32_t keep = filled_ - pos_;
        std::copy(draws_.begin() + pos_, draws_.begin() + filled_, draws_.begin());
        state_ = jump(state_, pos_);
        const int32_t more = (kCapacity - keep) / 64 * 64;
        walk_kernels_at(kernel_level_active()).fill(jump(state_, keep), draws_.data() + keep, more);
        pos_ = 0;
        filled_ = keep + more;
    }

    std::vector<int16_t> draws_;
    uint32_t state_ = 0;  // before draws_[0]
    int32_t pos_ = 0;
    int32_t filled_ = 0;
};

}  // namespace

uint32_t uniform15_jump(uint32_t state, uint64_t count) {
    const affine map = generator_power(count);
    return map.mul * state + map.add;
}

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

// One entry per kernel level; every level makes the same draws and the
// same walks (the tests compare them).
constinit const walk_kernels kWalkKernels[kKernelLevels] = {
    {draw_fill_scalar, pair_run_sse2, walk_sse2},
    {draw_fill_avx2, pair_run_avx2, walk_avx2},
    {draw_fill_avx512, pair_run_avx512, walk_avx512},
};

}  // namespace

const walk_kernels& walk_kernels_at(kernel_level level) {
    return kWalkKernels[static_cast<int32_t>(level)];
}

int32_t StepTable::walk(int32_t u, const int16_t* d, int32_t& used) const {
    return kernel_table(kWalkKernels).walk(*this, u, d, used);
}

size_t StepTable::bytes() const {
    return heads_.size() * sizeof(Head) + tail_bounds_.size() * sizeof(int16_t) +
           tail_next_.size() * sizeof(int32_t);
}

int32_t walk_affinities(const double* data, int32_t point_count, int32_t input_dims,
                        const int32_t* landmark_index, int32_t landmark_count,
                        const int32_t* landmark_slot, double* P, int32_t walk_neighbours) {
    const int32_t N = point_count;
    const int32_t D = input_dims;
    const int32_t n = landmark_count;
    const int32_t nn = n * n;
    // With fewer than k points, every point's neighbours are all the others.
    // (With exactly k points the point itself ends its own list, at weight 0.)
    const int32_t k = std::max<int32_t>(0, N >= walk_neighbours ? walk_neighbours : N - 1);
    const int64_t table = static_cast<int64_t>(N) * k;
    if (table > INT32_MAX) {
        std::printf("Error: %d points with %d neighbours each are too many.\n", N, k);
        return 1;
    }

    int32_t* neighbours =
        static_cast<int32_t*>(std::malloc(sizeof(int32_t) * static_cast<size_t>(table + 1)));
    double* weights = k > 0 ? vec_alloc(static_cast<int32_t>(table)) : nullptr;
    if (neighbours == nullptr || (k > 0 && weights == nullptr)) {
        std::puts("Error: out of memory.");
        std::free(neighbours);
        vec_free(weights);
        return 1;
    }

    if (k > 0 && !neighbour_search(data, N, D, k, neighbours, weights)) {
        std::puts("Error: out of memory.");
        std::free(neighbours);
        vec_free(weights);
        return 1;
    }

    std::fputs("Computing Gaussian weights...\n", stdout);
    std::fflush(stdout);
    if (k > 0) {
        vec_div_const(-0.5, weights, static_cast<int32_t>(table));
        vec_exp(weights, static_cast<int32_t>(table));
        for (int32_t i = 0; i < N; ++i) {
            double* w = weights + static_cast<size_t>(i) * k;
            double sum = 0.0;
            vec_sum(w, k, &sum);
            vec_div_const(sum, w, k);
            for (int32_t m = 1; m < k; ++m) w[m] = w[m - 1] + w[m];
        }
    }

    std::fputs("Performing random walks...\n", stdout);
    std::fflush(stdout);
    vec_zero(P, nn);
    if (k > 0) {
        StepTable step_table;
        const bool built = step_table.build(weights, neighbours, landmark_slot, N, k);
        std::free(neighbours);
        vec_free(weights);
        neighbours = nullptr;
        weights = nullptr;
        std::vector<int32_t> reached;  // walks from one landmark ending at each slot
        try {
            reached.assign(static_cast<size_t>(n), 0);
        } catch (const std::bad_alloc&) {
        }
        // The shared generator's draws in order, handed back afterwards.
        draw_stream draws;
        if (!built || reached.size() != static_cast<size_t>(n) || !draws.start(uniform15_state())) {
            std::puts("Error: out of memory.");
            return 1;
        }
        for (int32_t c = 0; c < n; ++c) {
            for (int32_t walk = 0; walk < kWalksPerLandmark; ++walk) {
                int32_t used = 0;
                const int32_t slot = step_table.walk(landmark_index[c], draws.ahead(), used);
                draws.use(used);
                if (slot >= 0) ++reached[static_cast<size_t>(slot)];
            }
            // Each walk adds 1.0 to P(slot reached, c); the counts are exact.
            for (int32_t r = 0; r < n; ++r) {
                P[static_cast<size_t>(r) * n + c] += reached[static_cast<size_t>(r)];
                reached[static_cast<size_t>(r)] = 0;
            }
        }
        uniform15_seed(draws.state());
    }

    for (int32_t c = 0; c < n; ++c) P[static_cast<size_t>(c) * n + c] = 0.0;
    for (int32_t r = 0; r < n; ++r) {
        double* row = P + static_cast<size_t>(r) * n;
        double sum = 0.0;
        vec_sum(row, n, &sum);
        vec_div_const(sum, row, n);
    }
    symmetrise_in_place(P, n);

    std::free(neighbours);
    vec_free(weights);
    return 0;
}

extern "C" EMB_API void compute_walk_affinities(const double* data, int32_t point_count,
                                                int32_t input_dims, const int32_t* landmark_index,
                                                int32_t landmark_count,
                                                const int32_t* landmark_slot, double* P,
                                                int32_t walk_neighbours) {
    walk_affinities(data, point_count, input_dims, landmark_index, landmark_count, landmark_slot, P,
                    walk_neighbours);
}
