// Neighbour descent over random-projection trees, reproducible on any number
// of threads.
//
// Determinism by construction:
// - every pseudo-random choice (a tree's split points, the sample of list
//   entries a round joins, the points that fill a short first list) is a
//   hash of the seed and the indices involved, never a shared generator;
// - every per-point result (a first list, a sample, a candidate set, a list
//   update, a final ranking) is a function of a set of (distance, index)
//   pairs, ordered by distance and then index, so the order in which the
//   threads produced the pairs does not matter;
// - a round's local joins run chunk by chunk over fixed chunks of points;
//   within a chunk every join reads the lists as the previous chunk left
//   them, and the chunk's proposals are applied together afterwards.
// The same pair's single-precision distance is the same whichever point it
// is computed from ((a - b)^2 = (b - a)^2, summed in a fixed order), so two
// proposals of one point always agree.
#include "neighbours/nn_descent.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <numeric>
#include <type_traits>
#include <vector>

#include "neighbours/distances.h"
#include "neighbours/float_rows.h"
#include "platform/kernel_level.h"
#include "support/large_blocks.h"
#include "support/parallel.h"
#include "vec/kernel_table.h"

namespace {

// ---- Single-precision distances: neighbours/float_rows.h ------------------

using many_fn = std::remove_cvref_t<decltype(kernel_family<float_distance_family>[0])>;

// ---- Hashes ----------------------------------------------------------------

inline uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

inline uint64_t hash3(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) {
    return mix(mix(mix(seed ^ a) ^ b) ^ c);
}

// ---- Lists -----------------------------------------------------------------

struct entry {
    float d;
    int32_t j;
};

inline bool before(const entry& a, const entry& b) {
    return a.d < b.d || (a.d == b.d && a.j < b.j);
}

// A sample entry: priority first (a hash), index to break its ties.
struct ranked {
    uint64_t p;
    int32_t j;
};

inline bool ranked_before(const ranked& a, const ranked& b) {
    return a.p < b.p || (a.p == b.p && a.j < b.j);
}

// Keeps the `cap` entries of v of lowest priority (all when fewer).
void keep_lowest(std::vector<ranked>& v, size_t cap) {
    if (v.size() > cap) {
        std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(cap), v.end(),
                         ranked_before);
        v.resize(cap);
    }
}

// Per-thread marks over the points: a point is marked when its stamp equals
// the current one, so clearing all marks is one increment.
struct marks {
    std::vector<uint32_t> stamp;
    uint32_t now = 0;

    void reset(int32_t n) {
        if (stamp.size() != static_cast<size_t>(n)) {
            stamp.assign(static_cast<size_t>(n), 0);
            now = 0;
        }
        if (++now == 0) {
            std::fill(stamp.begin(), stamp.end(), 0);
            now = 1;
        }
    }
    // Marks j; false when it was marked already.
    bool mark(int32_t j) {
        uint32_t& s = stamp[static_cast<size_t>(j)];
        if (s == now) return false;
        s = now;
        return true;
    }
    bool marked(int32_t j) const { return stamp[static_cast<size_t>(j)] == now; }
};

// Runs fn(lo, hi, t) over [0, count) in blocks of `block`, the blocks dealt
// to the threads in turn. Every block's work must depend on its own range
// only. Returns false when a block ran out of memory.
template <class F>
bool for_blocks(int32_t count, int32_t block, F&& fn) {
    const int32_t blocks = (count + block - 1) / block;
    const int32_t threads = std::max<int32_t>(1, std::min<int32_t>(thread_count(), blocks));
    std::atomic<bool> failed{false};
    run_on_threads(threads, [&](int32_t t, int32_t used) {
        try {
            for (int32_t b = t; b < blocks && !failed.load(std::memory_order_relaxed); b += used)
                fn(b * block, std::min(count, (b + 1) * block), t);
        } catch (const std::bad_alloc&) {
            failed.store(true, std::memory_order_relaxed);
        }
    });
    return !failed.load();
}

constexpr int32_t kRowBlock = 256;
// Points whose local joins run together against the same lists.
constexpr int32_t kJoinChunk = 4096;
// Target ranges the proposals are sorted into for their merge.
constexpr int32_t kMergeBuckets = 64;

struct rp_node {
    int32_t a = -1, b = -1;  // the split: nearer to a goes left; -1: split in halves
    int32_t left = -1, right = -1;
    int32_t lo = 0, hi = 0;  // the node's points: order[lo .. hi-1]
};

struct rp_tree {
    std::vector<rp_node> nodes;
    std::vector<int32_t> order;    // the points, each leaf's contiguous
    std::vector<int32_t> leaf_of;  // each point's leaf
};

struct proposal {
    int32_t t;  // the list it is for
    int32_t j;
    float d;
};

}  // namespace

struct knn_index::state {
    const double* const* rows = nullptr;
    int32_t n = 0, D = 0, K = 0;
    size_t Dp = 0;
    knn_index_params params;
    many_fn dist = nullptr;
    // n padded rows, read at random: on large pages where the system has them.
    std::vector<float, uninitialised_allocator<float>> data;
    // The lists: K entries per point, nearest first, and which are new.
    std::vector<entry> list;
    // Per point, its list's last distance (the join's test of every
    // proposal reads this small array, not the lists spread over memory).
    std::vector<float> worst;
    std::vector<uint8_t> fresh;
    std::vector<rp_tree> trees;
    // The query walk's links: each point's list and the points listing it.
    std::vector<int64_t> link_start;
    std::vector<int32_t> links;
    // The internal numbering (params.renumber): internal point p is input
    // point outer[p], input point i internal point inner[i]. Everything
    // above (rows, trees, lists, links) uses the internal numbers; the
    // lists handed out and the final rankings use the input's. Empty: the
    // two are the same.
    std::vector<int32_t> outer, inner;

    int32_t input_of(int32_t p) const { return outer.empty() ? p : outer[static_cast<size_t>(p)]; }
    int32_t internal_of(int32_t i) const { return inner.empty() ? i : inner[static_cast<size_t>(i)]; }

    const float* row(int32_t i) const { return data.data() + static_cast<size_t>(i) * Dp; }
    float pair(int32_t i, int32_t j) const {
        float d;
        dist(row(i), data.data(), Dp, &j, 1, &d);
        return d;
    }
    float to(const float* q, int32_t j) const {
        float d;
        dist(q, data.data(), Dp, &j, 1, &d);
        return d;
    }

    void build_tree(int32_t s, int32_t leaf, std::vector<int32_t>& scratch);
    void renumber();
    bool first_lists();
    bool round(int32_t r, int64_t& changed);
    bool prepare_links();
};

void knn_index::state::build_tree(int32_t s, int32_t leaf, std::vector<int32_t>& scratch) {
    rp_tree& tree = trees[static_cast<size_t>(s)];
    tree.order.resize(static_cast<size_t>(n));
    std::iota(tree.order.begin(), tree.order.end(), 0);
    tree.leaf_of.assign(static_cast<size_t>(n), 0);
    tree.nodes.clear();
    tree.nodes.push_back({});
    tree.nodes[0].hi = n;
    const uint64_t tree_seed = hash3(params.seed, 0x7ee, static_cast<uint64_t>(s), 0);
    uint64_t draw = tree_seed;
    std::vector<int32_t> pending{0};
    while (!pending.empty()) {
        const int32_t id = pending.back();
        pending.pop_back();
        const int32_t lo = tree.nodes[static_cast<size_t>(id)].lo;
        const int32_t hi = tree.nodes[static_cast<size_t>(id)].hi;
        const int32_t len = hi - lo;
        if (len <= leaf) {
            for (int32_t p = lo; p < hi; ++p) tree.leaf_of[static_cast<size_t>(tree.order[p])] = id;
            continue;
        }
        // Two distinct points of the node; the others go to the nearer one,
        // ties (equal points, above all) by a hash bit of the point.
        draw = mix(draw);
        const int32_t pa = lo + static_cast<int32_t>(draw % static_cast<uint64_t>(len));
        draw = mix(draw);
        int32_t pb = lo + static_cast<int32_t>(draw % static_cast<uint64_t>(len - 1));
        if (pb >= pa) ++pb;
        const int32_t a = tree.order[static_cast<size_t>(pa)];
        const int32_t b = tree.order[static_cast<size_t>(pb)];
        scratch.clear();
        int32_t nl = 0;
        for (int32_t p = lo; p < hi; ++p) {
            const int32_t i = tree.order[static_cast<size_t>(p)];
            const float da = pair(i, a), db = pair(i, b);
            const bool left = da < db || (da == db && (mix(tree_seed ^ static_cast<uint64_t>(i)) & 1));
            if (left) tree.order[static_cast<size_t>(lo + nl++)] = i;
            else scratch.push_back(i);
        }
        std::copy(scratch.begin(), scratch.end(), tree.order.begin() + lo + nl);
        int32_t split_a = a, split_b = b;
        if (nl == 0 || nl == len) {
            // No split: halves, in index order.
            std::sort(tree.order.begin() + lo, tree.order.begin() + hi);
            nl = len / 2;
            split_a = split_b = -1;
        }
        const int32_t left = static_cast<int32_t>(tree.nodes.size());
        tree.nodes.push_back({});
        tree.nodes.push_back({});
        rp_node& node = tree.nodes[static_cast<size_t>(id)];
        node.a = split_a;
        node.b = split_b;
        node.left = left;
        node.right = left + 1;
        tree.nodes[static_cast<size_t>(left)].lo = lo;
        tree.nodes[static_cast<size_t>(left)].hi = lo + nl;
        tree.nodes[static_cast<size_t>(left + 1)].lo = lo + nl;
        tree.nodes[static_cast<size_t>(left + 1)].hi = hi;
        pending.push_back(left + 1);
        pending.push_back(left);
    }
}

// Renumbers the points in the first tree's leaf order: the rows moved to
// their new places, the trees' points and split points renamed.
void knn_index::state::renumber() {
    outer = trees[0].order;
    inner.assign(static_cast<size_t>(n), 0);
    for (int32_t p = 0; p < n; ++p) inner[static_cast<size_t>(outer[static_cast<size_t>(p)])] = p;
    // The rows moved in place, cycle by cycle (row p takes row outer[p]),
    // with one row aside: no second copy of them all.
    std::vector<uint8_t> placed(static_cast<size_t>(n), 0);
    std::vector<float> held(Dp);
    auto at = [&](int32_t p) { return data.data() + static_cast<size_t>(p) * Dp; };
    for (int32_t c = 0; c < n; ++c) {
        if (placed[static_cast<size_t>(c)]) continue;
        std::copy_n(at(c), Dp, held.data());
        int32_t p = c;
        while (outer[static_cast<size_t>(p)] != c) {
            const int32_t from = outer[static_cast<size_t>(p)];
            std::copy_n(at(from), Dp, at(p));
            placed[static_cast<size_t>(p)] = 1;
            p = from;
        }
        std::copy_n(held.data(), Dp, at(p));
        placed[static_cast<size_t>(p)] = 1;
    }
    std::vector<int32_t> leaf(static_cast<size_t>(n));
    for (rp_tree& tree : trees) {
        for (int32_t& i : tree.order) i = inner[static_cast<size_t>(i)];
        for (int32_t i = 0; i < n; ++i) leaf[static_cast<size_t>(inner[static_cast<size_t>(i)])] = tree.leaf_of[static_cast<size_t>(i)];
        tree.leaf_of.swap(leaf);
        for (rp_node& node : tree.nodes) {
            if (node.a >= 0) node.a = inner[static_cast<size_t>(node.a)];
            if (node.b >= 0) node.b = inner[static_cast<size_t>(node.b)];
        }
    }
}

// Each point's first list: the K nearest of the other points in its leaves,
// topped up, when they are fewer, by hashed picks.
bool knn_index::state::first_lists() {
    const int32_t threads = std::max<int32_t>(1, thread_count());
    std::vector<marks> seen(static_cast<size_t>(threads));
    std::vector<std::vector<int32_t>> idx(static_cast<size_t>(threads));
    std::vector<std::vector<float>> d(static_cast<size_t>(threads));
    std::vector<std::vector<entry>> found(static_cast<size_t>(threads));
    return for_blocks(n, kRowBlock, [&](int32_t lo, int32_t hi, int32_t t) {
        marks& m = seen[static_cast<size_t>(t)];
        std::vector<int32_t>& ix = idx[static_cast<size_t>(t)];
        std::vector<float>& dd = d[static_cast<size_t>(t)];
        std::vector<entry>& f = found[static_cast<size_t>(t)];
        for (int32_t i = lo; i < hi; ++i) {
            m.reset(n);
            m.mark(i);
            ix.clear();
            for (const rp_tree& tree : trees) {
                const rp_node& leaf = tree.nodes[static_cast<size_t>(tree.leaf_of[static_cast<size_t>(i)])];
                for (int32_t p = leaf.lo; p < leaf.hi; ++p) {
                    const int32_t j = tree.order[static_cast<size_t>(p)];
                    if (m.mark(j)) ix.push_back(j);
                }
            }
            for (uint64_t attempt = 0; static_cast<int32_t>(ix.size()) < K; ++attempt) {
                const int32_t j = static_cast<int32_t>(hash3(params.seed, 0xf111, static_cast<uint64_t>(i), attempt) %
                                                       static_cast<uint64_t>(n));
                if (m.mark(j)) ix.push_back(j);
            }
            dd.resize(ix.size());
            dist(row(i), data.data(), Dp, ix.data(), static_cast<int32_t>(ix.size()), dd.data());
            f.resize(ix.size());
            for (size_t q = 0; q < ix.size(); ++q) f[q] = {dd[q], ix[q]};
            std::partial_sort(f.begin(), f.begin() + K, f.end(), before);
            const size_t at = static_cast<size_t>(i) * static_cast<size_t>(K);
            std::copy_n(f.begin(), K, list.begin() + static_cast<std::ptrdiff_t>(at));
            std::fill_n(fresh.begin() + static_cast<std::ptrdiff_t>(at), K, 1);
        }
    });
}

// One round of descent. Returns false when storage ran out; `changed` counts
// the list entries the round replaced.
bool knn_index::state::round(int32_t r, int64_t& changed) {
    const size_t C = static_cast<size_t>(std::max(1, params.max_candidates));
    const size_t Ks = static_cast<size_t>(K);
    const uint64_t round_seed = hash3(params.seed, 0x40d, static_cast<uint64_t>(r), 0);
    auto priority = [&](int32_t owner, int32_t j) {
        return hash3(round_seed, static_cast<uint64_t>(owner), static_cast<uint64_t>(j), 1);
    };
    const int32_t threads = std::max<int32_t>(1, thread_count());

    // 1. Each list's sample: up to C new entries (then no longer new) and up
    //    to C old ones, the lowest priorities.
    std::vector<int32_t> fwd_new(static_cast<size_t>(n) * C), fwd_old(static_cast<size_t>(n) * C);
    std::vector<int32_t> fwd_new_n(static_cast<size_t>(n)), fwd_old_n(static_cast<size_t>(n));
    std::vector<std::vector<ranked>> pick(static_cast<size_t>(threads));
    bool ok = for_blocks(n, kRowBlock, [&](int32_t lo, int32_t hi, int32_t t) {
        std::vector<ranked>& v = pick[static_cast<size_t>(t)];
        for (int32_t i = lo; i < hi; ++i) {
            const size_t at = static_cast<size_t>(i) * Ks;
            v.clear();
            for (size_t m = 0; m < Ks; ++m)
                if (!fresh[at + m]) v.push_back({priority(i, list[at + m].j), list[at + m].j});
            keep_lowest(v, C);
            for (size_t q = 0; q < v.size(); ++q) fwd_old[static_cast<size_t>(i) * C + q] = v[q].j;
            fwd_old_n[static_cast<size_t>(i)] = static_cast<int32_t>(v.size());
            v.clear();
            for (size_t m = 0; m < Ks; ++m)
                if (fresh[at + m]) v.push_back({priority(i, list[at + m].j), static_cast<int32_t>(m)});
            keep_lowest(v, C);
            for (size_t q = 0; q < v.size(); ++q) {
                const size_t e = at + static_cast<size_t>(v[q].j);
                fwd_new[static_cast<size_t>(i) * C + q] = list[e].j;
                fresh[e] = 0;
            }
            fwd_new_n[static_cast<size_t>(i)] = static_cast<int32_t>(v.size());
        }
    });
    if (!ok) return false;

    // 2. The points that sampled each point, in point order.
    auto reverse = [&](const std::vector<int32_t>& fwd, const std::vector<int32_t>& count,
                       std::vector<int64_t>& start, std::vector<int32_t>& from) {
        start.assign(static_cast<size_t>(n) + 1, 0);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t q = 0; q < count[static_cast<size_t>(i)]; ++q)
                ++start[static_cast<size_t>(fwd[static_cast<size_t>(i) * C + static_cast<size_t>(q)]) + 1];
        for (int32_t v = 0; v < n; ++v) start[static_cast<size_t>(v) + 1] += start[static_cast<size_t>(v)];
        from.resize(static_cast<size_t>(start[static_cast<size_t>(n)]));
        std::vector<int64_t> fill(start.begin(), start.end() - 1);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t q = 0; q < count[static_cast<size_t>(i)]; ++q)
                from[static_cast<size_t>(fill[static_cast<size_t>(fwd[static_cast<size_t>(i) * C + static_cast<size_t>(q)])]++)] = i;
    };
    std::vector<int64_t> rev_new_start, rev_old_start;
    std::vector<int32_t> rev_new, rev_old;
    reverse(fwd_new, fwd_new_n, rev_new_start, rev_new);
    reverse(fwd_old, fwd_old_n, rev_old_start, rev_old);

    // 3. Each point's join sets: its sample and the points that sampled it,
    //    at most C of each kind, the lowest priorities.
    std::vector<int32_t> cand_new(static_cast<size_t>(n) * C), cand_old(static_cast<size_t>(n) * C);
    std::vector<int32_t> cand_new_n(static_cast<size_t>(n)), cand_old_n(static_cast<size_t>(n));
    std::vector<marks> seen(static_cast<size_t>(threads));
    ok = for_blocks(n, kRowBlock, [&](int32_t lo, int32_t hi, int32_t t) {
        std::vector<ranked>& v = pick[static_cast<size_t>(t)];
        marks& m = seen[static_cast<size_t>(t)];
        auto gather = [&](int32_t p, const std::vector<int32_t>& fwd, const std::vector<int32_t>& fwd_n,
                          const std::vector<int64_t>& start, const std::vector<int32_t>& from,
                          std::vector<int32_t>& out, std::vector<int32_t>& out_n) {
            m.reset(n);
            v.clear();
            for (int32_t q = 0; q < fwd_n[static_cast<size_t>(p)]; ++q) {
                const int32_t j = fwd[static_cast<size_t>(p) * C + static_cast<size_t>(q)];
                if (m.mark(j)) v.push_back({priority(p, j), j});
            }
            for (int64_t e = start[static_cast<size_t>(p)]; e < start[static_cast<size_t>(p) + 1]; ++e) {
                const int32_t j = from[static_cast<size_t>(e)];
                if (m.mark(j)) v.push_back({priority(p, j), j});
            }
            keep_lowest(v, C);
            for (size_t q = 0; q < v.size(); ++q) out[static_cast<size_t>(p) * C + q] = v[q].j;
            out_n[static_cast<size_t>(p)] = static_cast<int32_t>(v.size());
        };
        for (int32_t p = lo; p < hi; ++p) {
            gather(p, fwd_new, fwd_new_n, rev_new_start, rev_new, cand_new, cand_new_n);
            gather(p, fwd_old, fwd_old_n, rev_old_start, rev_old, cand_old, cand_old_n);
        }
    });
    if (!ok) return false;
    std::vector<int32_t>().swap(fwd_new);
    std::vector<int32_t>().swap(fwd_old);
    std::vector<int32_t>().swap(rev_new);
    std::vector<int32_t>().swap(rev_old);

    // 4. Local joins, chunk by chunk: every new-new and new-old pair of a
    //    point's join sets is proposed to both ends' lists where it would
    //    enter them; then each list takes its best K of old and proposed.
    std::vector<std::vector<std::vector<proposal>>> buckets(
        static_cast<size_t>(threads), std::vector<std::vector<proposal>>(kMergeBuckets));
    std::vector<std::vector<int32_t>> ix(static_cast<size_t>(threads));
    std::vector<std::vector<float>> dd(static_cast<size_t>(threads));
    std::vector<std::vector<entry>> merged(static_cast<size_t>(threads)), kept(static_cast<size_t>(threads));
    std::vector<std::vector<uint8_t>> kept_fresh(static_cast<size_t>(threads));
    std::vector<std::vector<int32_t>> slots(static_cast<size_t>(threads));
    std::vector<std::vector<proposal>> sorted(static_cast<size_t>(threads));
    std::vector<int64_t> bucket_changed(kMergeBuckets, 0);
    worst.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) worst[static_cast<size_t>(i)] = list[static_cast<size_t>(i) * Ks + Ks - 1].d;
    changed = 0;
    for (int32_t c0 = 0; c0 < n; c0 += kJoinChunk) {
        const int32_t c1 = std::min(n, c0 + kJoinChunk);
        ok = for_blocks(c1 - c0, 64, [&](int32_t lo, int32_t hi, int32_t t) {
            std::vector<std::vector<proposal>>& out = buckets[static_cast<size_t>(t)];
            std::vector<int32_t>& x = ix[static_cast<size_t>(t)];
            std::vector<float>& xd = dd[static_cast<size_t>(t)];
            // Only a strictly nearer point is proposed: among points at the
            // list's last distance the list keeps those it has (sets of
            // equal points would otherwise trade places round after round).
            auto propose = [&](int32_t to, int32_t j, float d) {
                if (d < worst[static_cast<size_t>(to)])
                    out[static_cast<size_t>(static_cast<int64_t>(to) * kMergeBuckets / n)].push_back({to, j, d});
            };
            for (int32_t p = c0 + lo; p < c0 + hi; ++p) {
                const int32_t* nw = cand_new.data() + static_cast<size_t>(p) * C;
                const int32_t* od = cand_old.data() + static_cast<size_t>(p) * C;
                const int32_t nn = cand_new_n[static_cast<size_t>(p)];
                const int32_t no = cand_old_n[static_cast<size_t>(p)];
                for (int32_t a = 0; a < nn; ++a) {
                    x.assign(nw + a + 1, nw + nn);
                    x.insert(x.end(), od, od + no);
                    xd.resize(x.size());
                    dist(row(nw[a]), data.data(), Dp, x.data(), static_cast<int32_t>(x.size()), xd.data());
                    for (size_t q = 0; q < x.size(); ++q) {
                        if (x[q] == nw[a]) continue;
                        propose(nw[a], x[q], xd[q]);
                        propose(x[q], nw[a], xd[q]);
                    }
                }
            }
        });
        if (!ok) return false;
        ok = for_blocks(kMergeBuckets, 1, [&](int32_t b, int32_t, int32_t t) {
            std::vector<proposal>& all = buckets[0][static_cast<size_t>(b)];
            for (int32_t u = 1; u < threads; ++u) {
                std::vector<proposal>& more = buckets[static_cast<size_t>(u)][static_cast<size_t>(b)];
                all.insert(all.end(), more.begin(), more.end());
                more.clear();
            }
            // By target (counting), then each target's by (distance, index).
            if (!all.empty()) {
                int32_t t_lo = all[0].t, t_hi = all[0].t;
                for (const proposal& p : all) {
                    t_lo = std::min(t_lo, p.t);
                    t_hi = std::max(t_hi, p.t);
                }
                std::vector<int32_t>& at = slots[static_cast<size_t>(t)];
                at.assign(static_cast<size_t>(t_hi - t_lo) + 2, 0);
                for (const proposal& p : all) ++at[static_cast<size_t>(p.t - t_lo) + 1];
                for (size_t u = 1; u < at.size(); ++u) at[u] += at[u - 1];
                std::vector<proposal>& by = sorted[static_cast<size_t>(t)];
                by.resize(all.size());
                for (const proposal& p : all) by[static_cast<size_t>(at[static_cast<size_t>(p.t - t_lo)]++)] = p;
                all.swap(by);
                for (size_t s0 = 0; s0 < all.size();) {
                    size_t s1 = s0;
                    while (s1 < all.size() && all[s1].t == all[s0].t) ++s1;
                    std::sort(all.begin() + static_cast<std::ptrdiff_t>(s0), all.begin() + static_cast<std::ptrdiff_t>(s1),
                              [](const proposal& p, const proposal& q) {
                                  return p.d < q.d || (p.d == q.d && p.j < q.j);
                              });
                    s0 = s1;
                }
            }
            marks& m = seen[static_cast<size_t>(t)];
            std::vector<entry>& out = merged[static_cast<size_t>(t)];
            int64_t count = 0;
            for (size_t s = 0; s < all.size();) {
                const int32_t to = all[s].t;
                size_t e = s;
                while (e < all.size() && all[e].t == to) ++e;
                entry* L = list.data() + static_cast<size_t>(to) * Ks;
                uint8_t* F = fresh.data() + static_cast<size_t>(to) * Ks;
                m.reset(n);
                for (size_t q = 0; q < Ks; ++q) m.mark(L[q].j);
                // Merge the list and the proposals not listed yet, both in
                // order; `out` holds a kept entry as its slot q and a new
                // one as -1 - j.
                out.clear();
                size_t q = 0;
                for (size_t p = s; out.size() < Ks;) {
                    while (p < e && m.marked(all[p].j)) ++p;
                    if (p < e && (q >= Ks || before({all[p].d, all[p].j}, L[q]))) {
                        m.mark(all[p].j);
                        out.push_back({all[p].d, -1 - all[p].j});
                        ++p;
                    } else if (q < Ks) {
                        out.push_back({L[q].d, static_cast<int32_t>(q)});
                        ++q;
                    } else {
                        break;
                    }
                }
                std::vector<entry>& keep = kept[static_cast<size_t>(t)];
                std::vector<uint8_t>& keep_fresh = kept_fresh[static_cast<size_t>(t)];
                keep.resize(out.size());
                keep_fresh.resize(out.size());
                for (size_t o = 0; o < out.size(); ++o) {
                    if (out[o].j < 0) {
                        keep[o] = {out[o].d, -1 - out[o].j};
                        keep_fresh[o] = 1;
                        ++count;
                    } else {
                        keep[o] = L[out[o].j];
                        keep_fresh[o] = F[out[o].j];
                    }
                }
                std::copy(keep.begin(), keep.end(), L);
                std::copy(keep_fresh.begin(), keep_fresh.end(), F);
                worst[static_cast<size_t>(to)] = L[Ks - 1].d;
                s = e;
            }
            all.clear();
            bucket_changed[static_cast<size_t>(b)] += count;
        });
        if (!ok) return false;
    }
    for (int64_t c : bucket_changed) changed += c;
    return true;
}

knn_index::knn_index() = default;
knn_index::~knn_index() = default;

int32_t knn_index::size() const { return s_ ? s_->n : 0; }
int32_t knn_index::dims() const { return s_ ? s_->D : 0; }
int32_t knn_index::degree() const { return s_ ? s_->K : 0; }

emb_status knn_index::build(const double* const* rows, int32_t n, int32_t D, int32_t k,
                            const knn_index_params& params) {
    s_.reset();
    if (n < 2 || k < 1 || k >= n || D < 1)
        return failure(emb_error::bad_input,
                       "Error: cannot find %d nearest neighbours among %d points.\n", k, n);
    try {
        auto s = std::make_unique<state>();
        s->rows = rows;
        s->n = n;
        s->D = D;
        s->K = static_cast<int32_t>(std::min<int64_t>(int64_t{k} + std::max(0, params.extra), n - 1));
        s->Dp = (static_cast<size_t>(D) + kRowAlign - 1) / kRowAlign * kRowAlign;
        s->params = params;
        s->dist = kernel_table(kernel_family<float_distance_family>);
        s->data.assign(static_cast<size_t>(n) * s->Dp, 0.0f);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < D; ++c)
                s->data[static_cast<size_t>(i) * s->Dp + static_cast<size_t>(c)] = static_cast<float>(rows[i][c]);
        s->list.resize(static_cast<size_t>(n) * static_cast<size_t>(s->K));
        s->fresh.resize(s->list.size());

        int32_t trees = params.trees;
        if (trees <= 0) trees = 8;
        const int32_t leaf = params.leaf_size > 0 ? params.leaf_size : std::max(2 * s->K / 3, 32);
        s->trees.resize(static_cast<size_t>(trees));
        std::vector<std::vector<int32_t>> scratch(static_cast<size_t>(std::max(1, thread_count())));
        state* st = s.get();
        if (!for_blocks(trees, 1, [&](int32_t lo, int32_t, int32_t t) {
                st->build_tree(lo, leaf, scratch[static_cast<size_t>(t)]);
            }))
            return out_of_memory();
        if (params.renumber && !s->trees.empty()) s->renumber();
        if (!s->first_lists()) return out_of_memory();
        const int64_t entries = static_cast<int64_t>(n) * s->K;
        for (int32_t r = 0; r < params.max_rounds; ++r) {
            int64_t changed = 0;
            if (!s->round(r, changed)) return out_of_memory();
            std::printf("Neighbour descent round %d: %lld list entries changed...\n", r + 1,
                        static_cast<long long>(changed));
            std::fflush(stdout);
            if (static_cast<double>(changed) < params.stop_fraction * static_cast<double>(entries)) break;
        }
        std::vector<uint8_t>().swap(s->fresh);
        s_ = std::move(s);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    return status_ok();
}

namespace {

// Per-thread storage of the double-precision rankings.
struct ranking {
    distance_columns query;
    std::vector<const double*> cand_rows;
    std::vector<double> cand_d;
    std::vector<std::pair<double, int32_t>> ranked;
    std::vector<int32_t> cand;  // one point's candidates, in input numbers
};

// The k best of the candidates (indices into rows) for the point q, by the
// distance kernel's distance, ties by index.
bool rank_exactly(const double* q, const double* const* rows, int32_t D, const int32_t* cand,
                  int32_t count, int32_t k, ranking& w, int32_t* out_j, double* out_d) {
    w.cand_rows.resize(static_cast<size_t>(count));
    w.cand_d.resize(static_cast<size_t>(count));
    for (int32_t m = 0; m < count; ++m) w.cand_rows[static_cast<size_t>(m)] = rows[cand[m]];
    // The point is the one column and the candidates the rows; each pair's
    // sum is the same either way round, so the distances equal the exact
    // search's.
    if (!w.query.assign(&q, 1, D)) return false;
    distance_rows(w.query, w.cand_rows.data(), count, 0, 1, w.cand_d.data(), 1);
    w.ranked.resize(static_cast<size_t>(count));
    for (int32_t m = 0; m < count; ++m) w.ranked[static_cast<size_t>(m)] = {w.cand_d[static_cast<size_t>(m)], cand[m]};
    std::partial_sort(w.ranked.begin(), w.ranked.begin() + k, w.ranked.end());
    for (int32_t m = 0; m < k; ++m) {
        out_j[m] = w.ranked[static_cast<size_t>(m)].second;
        out_d[m] = w.ranked[static_cast<size_t>(m)].first;
    }
    return true;
}

}  // namespace

emb_status knn_index::neighbours(int32_t k, int32_t* neighbours, double* distances) const {
    if (!s_ || k < 1 || k > s_->K)
        return failure(emb_error::bad_input, "Error: the index holds no %d nearest neighbours.\n", k);
    const state& s = *s_;
    std::vector<std::vector<std::pair<float, int32_t>>> work(static_cast<size_t>(std::max(1, thread_count())));
    for (auto& w : work) w.resize(static_cast<size_t>(s.K));
    const bool ok = for_blocks(s.n, kRowBlock, [&](int32_t lo, int32_t hi, int32_t t) {
        std::vector<std::pair<float, int32_t>>& ranked = work[static_cast<size_t>(t)];
        for (int32_t i = lo; i < hi; ++i) {
            // Input point i's list, in input numbers, by its single-precision
            // distances (those of every kernel level), equal ones by input
            // number. Reading the double-precision rows again for each of
            // them cost more than the whole calibration (n k rows from all
            // over memory).
            const size_t at_list = static_cast<size_t>(s.internal_of(i)) * static_cast<size_t>(s.K);
            for (int32_t m = 0; m < s.K; ++m) {
                const entry& e = s.list[at_list + static_cast<size_t>(m)];
                ranked[static_cast<size_t>(m)] = {e.d, s.input_of(e.j)};
            }
            std::partial_sort(ranked.begin(), ranked.begin() + k, ranked.end());
            const size_t at = static_cast<size_t>(i) * static_cast<size_t>(k);
            for (int32_t m = 0; m < k; ++m) {
                neighbours[at + static_cast<size_t>(m)] = ranked[static_cast<size_t>(m)].second;
                distances[at + static_cast<size_t>(m)] = static_cast<double>(ranked[static_cast<size_t>(m)].first);
            }
        }
    });
    if (!ok) return out_of_memory();
    return status_ok();
}

bool knn_index::state::prepare_links() {
    if (!link_start.empty()) return true;
    const size_t Ks = static_cast<size_t>(K);
    // The points listing each point, by (distance, index), at most K of them.
    std::vector<int64_t> start(static_cast<size_t>(n) + 1, 0);
    for (size_t e = 0; e < list.size(); ++e) ++start[static_cast<size_t>(list[e].j) + 1];
    for (int32_t v = 0; v < n; ++v) start[static_cast<size_t>(v) + 1] += start[static_cast<size_t>(v)];
    std::vector<entry> from(list.size());
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (int32_t i = 0; i < n; ++i)
        for (size_t m = 0; m < Ks; ++m) {
            const entry& e = list[static_cast<size_t>(i) * Ks + m];
            from[static_cast<size_t>(fill[static_cast<size_t>(e.j)]++)] = {e.d, i};
        }
    std::vector<int32_t> count(static_cast<size_t>(n));
    std::vector<int32_t> joined(static_cast<size_t>(n) * 2 * Ks);
    std::vector<marks> seen(static_cast<size_t>(std::max(1, thread_count())));
    if (!for_blocks(n, kRowBlock, [&](int32_t lo, int32_t hi, int32_t t) {
            marks& m = seen[static_cast<size_t>(t)];
            for (int32_t v = lo; v < hi; ++v) {
                m.reset(n);
                int32_t* out = joined.data() + static_cast<size_t>(v) * 2 * Ks;
                int32_t c = 0;
                for (size_t q = 0; q < Ks; ++q) {
                    const int32_t j = list[static_cast<size_t>(v) * Ks + q].j;
                    if (m.mark(j)) out[c++] = j;
                }
                entry* r0 = from.data() + start[static_cast<size_t>(v)];
                entry* r1 = from.data() + start[static_cast<size_t>(v) + 1];
                const size_t take = std::min(static_cast<size_t>(r1 - r0), Ks);
                std::partial_sort(r0, r0 + take, r1, before);
                for (size_t q = 0; q < take; ++q)
                    if (m.mark(r0[q].j)) out[c++] = r0[q].j;
                count[static_cast<size_t>(v)] = c;
            }
        }))
        return false;
    link_start.assign(static_cast<size_t>(n) + 1, 0);
    for (int32_t v = 0; v < n; ++v)
        link_start[static_cast<size_t>(v) + 1] = link_start[static_cast<size_t>(v)] + count[static_cast<size_t>(v)];
    links.resize(static_cast<size_t>(link_start[static_cast<size_t>(n)]));
    for (int32_t v = 0; v < n; ++v)
        std::copy_n(joined.data() + static_cast<size_t>(v) * 2 * Ks, count[static_cast<size_t>(v)],
                    links.begin() + link_start[static_cast<size_t>(v)]);
    return true;
}

namespace {

// One thread's storage for the walks.
struct walk_state {
    marks seen;
    std::vector<float> q;
    // The kept points, nearest first, and which of them have been expanded.
    std::vector<entry> best;
    std::vector<unsigned char> expanded;
    std::vector<int32_t> ix;
    std::vector<float> d;
    ranking rank;
};

// The walk for one query (D coordinates): w.best receives the `ef` points
// nearest to it that a best-first walk of the graph from its leaves in the
// first `trees` trees reaches (fewer when it reaches fewer), nearest first
// by the walk's single-precision distances (equal ones by index).
//
// The kept points are one sorted list; the walk expands the nearest of them
// not yet expanded until every kept point has been. (That is the walk of a
// queue of every point taken in, stopped at the first that cannot improve
// the kept ones: a point dropped from the list is farther than every kept
// one, so the queue reaches it only when no kept point is left to expand.)
void walk_from_leaves(const knn_index::state& s, const double* query, int32_t ef, size_t trees,
                      walk_state& w) {
    w.q.assign(s.Dp, 0.0f);
    for (int32_t c = 0; c < s.D; ++c) w.q[static_cast<size_t>(c)] = static_cast<float>(query[c]);
    w.seen.reset(s.n);
    w.best.clear();
    w.expanded.clear();
    const size_t kept = static_cast<size_t>(ef);
    size_t next = 0;  // no point before it is left to expand
    auto visit = [&](const int32_t* idx, int32_t count) {
        w.ix.clear();
        for (int32_t c = 0; c < count; ++c) {
            if (!w.seen.mark(idx[c])) continue;
            w.ix.push_back(idx[c]);
            // Ask for the row now: the rows' reads then overlap.
            const char* row = reinterpret_cast<const char*>(s.data.data() + static_cast<size_t>(idx[c]) * s.Dp);
            for (size_t b = 0; b < s.Dp * sizeof(float); b += 64) __builtin_prefetch(row + b);
        }
        w.d.resize(w.ix.size());
        s.dist(w.q.data(), s.data.data(), s.Dp, w.ix.data(), static_cast<int32_t>(w.ix.size()), w.d.data());
        for (size_t c = 0; c < w.ix.size(); ++c) {
            const entry e{w.d[c], w.ix[c]};
            if (w.best.size() >= kept && !before(e, w.best.back())) continue;
            __builtin_prefetch(&s.link_start[static_cast<size_t>(e.j)]);
            const size_t at = static_cast<size_t>(
                std::upper_bound(w.best.begin(), w.best.end(), e, before) - w.best.begin());
            if (w.best.size() >= kept) {
                w.best.pop_back();
                w.expanded.pop_back();
            }
            w.best.insert(w.best.begin() + static_cast<std::ptrdiff_t>(at), e);
            w.expanded.insert(w.expanded.begin() + static_cast<std::ptrdiff_t>(at), 0);
            next = std::min(next, at);
        }
    };
    // Start from the query's leaf in each of those trees.
    for (size_t t = 0; t < std::min(trees, s.trees.size()); ++t) {
        const rp_tree& tree = s.trees[t];
        int32_t id = 0;
        while (tree.nodes[static_cast<size_t>(id)].left >= 0) {
            const rp_node& node = tree.nodes[static_cast<size_t>(id)];
            bool left = true;
            if (node.a >= 0) left = s.to(w.q.data(), node.a) <= s.to(w.q.data(), node.b);
            id = left ? node.left : node.right;
        }
        const rp_node& leaf = tree.nodes[static_cast<size_t>(id)];
        visit(tree.order.data() + leaf.lo, leaf.hi - leaf.lo);
    }
    // Best first: expand the nearest kept point not yet expanded.
    for (;;) {
        while (next < w.best.size() && w.expanded[next] != 0) ++next;
        if (next == w.best.size()) break;
        w.expanded[next] = 1;
        const int32_t j = w.best[next].j;
        // The next point to expand is most often the next kept one: ask for
        // its links while this one's are visited.
        if (next + 1 < w.best.size())
            __builtin_prefetch(s.links.data() + s.link_start[static_cast<size_t>(w.best[next + 1].j)]);
        const int64_t a = s.link_start[static_cast<size_t>(j)];
        const int64_t b = s.link_start[static_cast<size_t>(j) + 1];
        visit(s.links.data() + a, static_cast<int32_t>(b - a));
    }
}

}  // namespace

emb_status knn_index::query(const double* const* queries, int32_t m, int32_t k, int32_t* neighbours,
                            double* distances, int32_t candidates) {
    if (!s_ || k < 1 || k > s_->n || m < 0)
        return failure(emb_error::bad_input,
                       "Error: cannot find %d nearest neighbours among %d points.\n", k, size());
    state& s = *s_;
    try {
        if (!s.prepare_links()) return out_of_memory();
    } catch (const std::bad_alloc&) {
        s.link_start.clear();
        return out_of_memory();
    }
    const int32_t ef = std::min(s.n, std::max(k, candidates > 0 ? candidates : std::max(2 * k, 64)));
    std::vector<walk_state> work(static_cast<size_t>(std::max(1, thread_count())));
    std::atomic<bool> failed{false};
    const bool ok = for_blocks(m, 64, [&](int32_t lo, int32_t hi, int32_t t) {
        walk_state& w = work[static_cast<size_t>(t)];
        for (int32_t qi = lo; qi < hi; ++qi) {
            walk_from_leaves(s, queries[qi], ef, s.trees.size(), w);
            w.ix.clear();
            for (const entry& e : w.best) w.ix.push_back(s.input_of(e.j));
            if (static_cast<int32_t>(w.ix.size()) < k) {
                // The walk reached fewer than k points: take them all.
                w.ix.resize(static_cast<size_t>(s.n));
                std::iota(w.ix.begin(), w.ix.end(), 0);
            }
            const size_t at = static_cast<size_t>(qi) * static_cast<size_t>(k);
            if (!rank_exactly(queries[qi], s.rows, s.D, w.ix.data(), static_cast<int32_t>(w.ix.size()), k,
                              w.rank, neighbours + at, distances + at))
                failed = true;
        }
    });
    if (!ok || failed) return out_of_memory();
    return status_ok();
}

emb_status knn_index::walk(const double* const* queries, int32_t m, int32_t candidates,
                           int32_t trees, int32_t* found) const {
    if (!s_ || candidates < 1 || candidates > s_->n || m < 0 || trees < 1)
        return failure(emb_error::bad_input,
                       "Error: cannot find %d nearest neighbours among %d points.\n", candidates,
                       size());
    const state& s = *s_;
    if (s.link_start.empty())
        return failure(emb_error::bad_input, "Error: the index is not laid out for walks.\n");
    std::vector<walk_state> work(static_cast<size_t>(std::max(1, thread_count())));
    const bool ok = for_blocks(m, 64, [&](int32_t lo, int32_t hi, int32_t t) {
        walk_state& w = work[static_cast<size_t>(t)];
        for (int32_t qi = lo; qi < hi; ++qi) {
            walk_from_leaves(s, queries[qi], candidates, static_cast<size_t>(trees), w);
            int32_t* out = found + static_cast<size_t>(qi) * static_cast<size_t>(candidates);
            int32_t c = 0;
            for (const entry& e : w.best) out[c++] = s.input_of(e.j);
            for (; c < candidates; ++c) out[c] = -1;
        }
    });
    if (!ok) return out_of_memory();
    return status_ok();
}

// ---- Keeping the index in a file ----------------------------------------------

namespace {

// Most trees a kept index may hold (the build makes 8 unless asked for more).
constexpr int32_t kMaxKeptTrees = 1024;

void put_word(std::vector<unsigned char>& out, int32_t v) {
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    out.insert(out.end(), b, b + 4);
}

// Reads int32 words from bytes, never past their end.
class word_reader {
  public:
    word_reader(const unsigned char* bytes, size_t size) : bytes_(bytes), words_(size / 4) {}
    size_t left() const { return words_ - at_; }
    bool next(int32_t& v) {
        if (at_ >= words_) return false;
        std::memcpy(&v, bytes_ + 4 * at_++, 4);
        return true;
    }
    // count words into out (false when fewer are left).
    bool take(int32_t* out, size_t count) {
        if (count > left()) return false;
        if (count == 0) return true;  // out may be null then
        std::memcpy(out, bytes_ + 4 * at_, 4 * count);
        at_ += count;
        return true;
    }

  private:
    const unsigned char* bytes_;
    size_t words_;
    size_t at_ = 0;
};

}  // namespace

emb_status knn_index::serialise(std::vector<unsigned char>& out) {
    out.clear();
    if (!s_) return failure(emb_error::bad_input, "Error: there is no index to keep.\n");
    state& s = *s_;
    if (!s.outer.empty())
        return failure(emb_error::bad_input,
                       "Error: an index built in its own numbering cannot be kept.\n");
    try {
        if (!s.prepare_links()) return out_of_memory();
        size_t words = 3 + static_cast<size_t>(s.n) + s.links.size();
        for (const rp_tree& tree : s.trees) words += 1 + 6 * tree.nodes.size() + tree.order.size();
        out.reserve(4 * words + 4);
        put_word(out, s.n);
        put_word(out, s.D);
        put_word(out, static_cast<int32_t>(s.trees.size()));
        for (const rp_tree& tree : s.trees) {
            put_word(out, static_cast<int32_t>(tree.nodes.size()));
            for (const rp_node& node : tree.nodes) {
                for (const int32_t v : {node.a, node.b, node.left, node.right, node.lo, node.hi})
                    put_word(out, v);
            }
            for (const int32_t i : tree.order) put_word(out, i);
        }
        for (int32_t v = 0; v < s.n; ++v)
            put_word(out, static_cast<int32_t>(s.link_start[static_cast<size_t>(v) + 1] -
                                               s.link_start[static_cast<size_t>(v)]));
        for (const int32_t j : s.links) put_word(out, j);
        if (out.size() % 8 != 0) put_word(out, 0);
    } catch (const std::bad_alloc&) {
        out.clear();
        return out_of_memory();
    }
    return status_ok();
}

emb_status knn_index::load(const double* const* rows, int32_t n, int32_t D,
                           const unsigned char* bytes, size_t size) {
    s_.reset();
    auto fault = [](const char* reason) { return failure(emb_error::bad_input, "%s", reason); };
    if (n < 2 || D < 1) return fault("no points to index");
    if (size % 8 != 0) return fault("a length that is not whole words");
    word_reader in(bytes, size);
    int32_t saved_n = 0, saved_D = 0, tree_count = 0;
    if (!in.next(saved_n) || !in.next(saved_D) || !in.next(tree_count))
        return fault("cut short");
    if (saved_n != n || saved_D != D) return fault("made for other points");
    if (tree_count < 1 || tree_count > kMaxKeptTrees) return fault("a tree count out of range");
    try {
        auto s = std::make_unique<state>();
        s->rows = rows;
        s->n = n;
        s->D = D;
        s->K = 0;  // no build lists
        s->Dp = (static_cast<size_t>(D) + kRowAlign - 1) / kRowAlign * kRowAlign;
        s->dist = kernel_table(kernel_family<float_distance_family>);
        s->trees.resize(static_cast<size_t>(tree_count));
        for (rp_tree& tree : s->trees) {
            int32_t nodes = 0;
            // A binary tree over n points with non-empty leaves has at most
            // 2n - 1 nodes.
            if (!in.next(nodes)) return fault("cut short");
            if (nodes < 1 || nodes > 2 * n - 1) return fault("a node count out of range");
            if (static_cast<size_t>(nodes) * 6 + static_cast<size_t>(n) > in.left())
                return fault("cut short");
            tree.nodes.resize(static_cast<size_t>(nodes));
            for (int32_t id = 0; id < nodes; ++id) {
                int32_t w[6];
                if (!in.take(w, 6)) return fault("cut short");
                rp_node& node = tree.nodes[static_cast<size_t>(id)];
                node = {w[0], w[1], w[2], w[3], w[4], w[5]};
                // Children come after their parent (so every walk down ends
                // in a leaf), split points are points or both -1, ranges
                // lie within the points.
                const bool leaf = node.left == -1 && node.right == -1;
                const bool inner = node.left > id && node.left < nodes && node.right > id &&
                                   node.right < nodes;
                if (!leaf && !inner) return fault("a tree node out of order");
                if (!((node.a == -1 && node.b == -1) ||
                      (node.a >= 0 && node.a < n && node.b >= 0 && node.b < n)))
                    return fault("a split point out of range");
                if (node.lo < 0 || node.lo > node.hi || node.hi > n)
                    return fault("a leaf range out of range");
            }
            tree.order.resize(static_cast<size_t>(n));
            if (!in.take(tree.order.data(), static_cast<size_t>(n))) return fault("cut short");
            for (const int32_t i : tree.order)
                if (i < 0 || i >= n) return fault("a leaf point out of range");
        }
        std::vector<int32_t> counts(static_cast<size_t>(n));
        if (!in.take(counts.data(), counts.size())) return fault("cut short");
        s->link_start.assign(static_cast<size_t>(n) + 1, 0);
        for (int32_t v = 0; v < n; ++v) {
            const int32_t c = counts[static_cast<size_t>(v)];
            if (c < 0 || c > n) return fault("a link count out of range");
            s->link_start[static_cast<size_t>(v) + 1] = s->link_start[static_cast<size_t>(v)] + c;
        }
        const size_t total = static_cast<size_t>(s->link_start[static_cast<size_t>(n)]);
        // What is left is the links and at most one word of padding.
        if (in.left() != total && in.left() != total + 1) return fault("a length that does not match its links");
        s->links.resize(total);
        if (!in.take(s->links.data(), total)) return fault("cut short");
        for (const int32_t j : s->links)
            if (j < 0 || j >= n) return fault("a link out of range");
        s->data.assign(static_cast<size_t>(n) * s->Dp, 0.0f);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t c = 0; c < D; ++c)
                s->data[static_cast<size_t>(i) * s->Dp + static_cast<size_t>(c)] = static_cast<float>(rows[i][c]);
        s->params.trees = tree_count;
        s_ = std::move(s);
    } catch (const std::bad_alloc&) {
        return out_of_memory();
    }
    return status_ok();
}
