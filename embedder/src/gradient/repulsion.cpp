// Repulsion of the Student-t kernel by interpolation onto an equispaced grid.
//
// For a kernel K, the field phi(x) = sum_j K(x - y_j) is estimated in three
// steps:
//  1. spread: every point puts a unit charge on the nodes of the grid box it
//     lies in, weighted by the Lagrange basis polynomials of the box's nodes
//     evaluated at the point (a product over the dimensions), which gives
//     node charges q_b;
//  2. convolve: on the equispaced nodes, phi_a = sum_b K(x_a - x_b) q_b. The
//     node offsets x_a - x_b lie on the same lattice, so this is a discrete
//     convolution; it is done by FFT on a grid twice as long in every
//     dimension, whose zero half keeps the circular convolution from wrapping;
//  3. gather: phi(y_i) = sum_a w_a(y_i) phi_a with the same weights.
// Both steps are exact for fields that are polynomials of degree below the
// nodes per box in each coordinate, so the error is that of interpolating
// the kernel, which is smooth on the scale of one embedding unit.
//
// Kernels: k(x) = 1 / (1 + |x|^2), whose field at y_i is 1 + sum_{j!=i} k_ij
// (hence Z), and k(x)^2 x_c for every coordinate c, whose field at y_i is
// F_c(i) directly (its value at x = 0 is 0, so the point itself adds
// nothing). Writing F as y_i sum_j k_ij^2 - sum_j k_ij^2 y_j instead would
// subtract two fields of size |y_i| sum_j k_ij^2 whose difference is much
// smaller far from the origin, so their interpolation errors would be
// magnified by the extent of the embedding; the odd kernel has no such loss.
// All d + 1 fields share the unit charges: one forward transform, d
// products and d inverse transforms per call; the Z field is needed only as
// its sum over the points, which is the charges' energy under the kernel,
// taken in the spectrum (repulsion_grid.cpp, charge_energy).
//
// Near and far. The node spacing the whole kernel needs (0.12) is set by
// its peak at distance 0; beyond a few units it is smooth on a much longer
// scale. So the kernels may be split at a radius R: with u = |x|^2, k = 1 /
// (1 + u), u0 = R^2 and s = max(0, (u0 - u) / (1 + u0)),
//   near k   = s^4 k                 (k minus its cubic Taylor polynomial in u
//   near k^2 = s^4 (5 - 4 s) k^2      at u0, and likewise for k^2),
// which vanish with three derivatives at R; the far parts (whole minus near)
// are the kernels outside R and polynomials in u inside, smooth enough for
// boxes four times as wide (2.5). The near parts are summed over the pairs
// of points closer than R, found through a list of cells R/2 wide; the far
// parts go on the coarse grid as above. Where the embedding is wide and not
// crowded (late iterations of large runs) this costs a fraction of the fine
// grid; where it is small and dense, the near pairs are many and the whole
// kernel on the fine grid is cheaper. Each call takes the cheaper of the two
// by an estimate of both.
//
// Direct sums. The grid's cost grows with the embedding's extent (its node
// spacing is fixed) and not with n, the pair sums' cost with n^2 only; for
// every call the cheaper of the two is taken by an estimate of both (small
// embeddings, and wide ones of a few tens of thousands of points, are summed
// pair by pair, which is exact).
//
// Precision. The grid and its transforms are in single precision, which
// halves their memory traffic (the cost of the transforms on large grids);
// the charges are summed and the fields interpolated in double (from the
// transforms' single-precision node values, kept so: half the reads of the
// gathering). A transform errs by about 1e-7 of its largest values, far
// below the interpolation error where the grid is used, that is wherever
// many points share it. The near pairs of the split kernel are summed in
// single precision too (repulsion_near.cpp).
//
// Transforms. The multidimensional real transform is done one dimension at a
// time with one-dimensional FFTW plans (rows: real-to-complex; columns: in
// fixed batches), so the work splits over the threads in fixed shares and
// every transform computes the same numbers whichever thread runs it. The
// charges fill only the first half of every dimension and only the first
// half of the convolution is read, so the forward transform skips the rows
// that are zero and the inverse skips the rows that are not needed. The
// kernels are even (k) or odd in one coordinate (k^2 x_c) on the doubled
// grid, so their transforms are real or imaginary; only that part is kept,
// already divided by the transform length. The kernel transforms depend on
// the number of boxes and the box width only, and the width is taken from a
// ladder of fixed values, so they are recomputed only when one of the two
// changes.
//
// Files: this one chooses between the forms and runs the chosen one;
// repulsion_grid.cpp holds the grid (plans, kernels, spreading, gathering),
// repulsion_near.cpp the near pairs, repulsion_direct.cpp the direct sums.
#include "gradient/repulsion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "gradient/repulsion_parts.h"
#include "support/parallel.h"

using namespace repulsion_parts;

// The grid rule. The error of the interpolated field is set by the node
// spacing (box width / nodes per box) against the kernel's own scale of one
// embedding unit, and falls steeply with it; measured on a few thousand
// uniform and clustered points of extents 1e-4 to 200 (2-D) and 1e-4 to 20
// (3-D), five nodes per box and boxes of width 0.6 (spacing 0.12) keep the
// force field within 6e-4 and Z within 1e-5 of the exact sums, where three
// nodes need a spacing of 0.08 for the same, that is twice the nodes per
// dimension. Embeddings narrower than 8 boxes get 8 boxes of a width from
// the ladder, which only makes the grid finer. The node caps bound the
// memory (about 1.2 GB at 2560 nodes in 2-D, 0.7 GB at 128 in 3-D); beyond
// them the boxes widen and the error grows (about as the fifth power of
// the spacing).
//
// Split at R = 5, the far parts on boxes 2.5 wide (spacing 0.5) err by at
// most 5.4e-4 on the same embeddings and up to 150 units wide (thin rings
// the worst, clustered ones about 1e-4); R = 4 with boxes 2.0 wide is as
// accurate and cost about a quarter more on the final embedding of 70000
// images, R = 6 with 3.5 as much.
repulsion_grid repulsion_grid::for_dims(int32_t d) {
    repulsion_grid g;
    g.nodes_per_box = 5;
    g.box_width = 0.6;
    g.min_boxes = 8;
    g.max_nodes = d == 3 ? 128 : 2560;
    return g;
}

interpolated_repulsion::interpolated_repulsion() = default;

interpolated_repulsion::~interpolated_repulsion() { delete s_; }

bool interpolated_repulsion::allocate(int32_t n, int32_t d, int32_t threads) {
    if ((d != 2 && d != 3) || n < 0) return false;
    if (s_ == nullptr) {
        s_ = new (std::nothrow) state;
        if (s_ == nullptr) return false;
    }
    s_->destroy_plans();
    s_->n = n;
    s_->d = d;
    s_->threads = std::max<int32_t>(threads, 1);
    s_->rule = repulsion_grid::for_dims(d);
    s_->kernels_ready = false;
    s_->g = grid_geometry{};
    s_->last_nodes = 0;
    s_->last_split = false;
    return true;
}

bool interpolated_repulsion::set_grid(const repulsion_grid& grid) {
    if (s_ == nullptr || grid.nodes_per_box < 2 || grid.nodes_per_box > 8 ||
        !(grid.box_width > 0.0) || !std::isfinite(grid.box_width) || grid.min_boxes < 1 ||
        grid.max_nodes < grid.nodes_per_box || grid.max_nodes > 8192 ||
        !(grid.near_radius > 0.0) || !std::isfinite(grid.near_radius) ||
        !(grid.far_box_width > 0.0) || !std::isfinite(grid.far_box_width) ||
        (grid.kernel_form != repulsion_grid::form::cheaper &&
         grid.kernel_form != repulsion_grid::form::whole &&
         grid.kernel_form != repulsion_grid::form::split))
        return false;
    s_->rule = grid;
    s_->kernels_ready = false;
    return true;
}

int32_t interpolated_repulsion::grid_nodes() const { return s_ == nullptr ? 0 : s_->last_nodes; }

bool interpolated_repulsion::split_used() const { return s_ != nullptr && s_->last_split; }

namespace {

// Cost estimates in one unit, about 1.15 ns of processor time (the sum over
// the threads), fitted to the forms timed on final and scaled embeddings of
// 1500 to 980000 points (bench/embedder/repulsion_forms.cpp): the
// transforms of the d + 1 fields on a doubled grid of L^d nodes cost about
// 1 unit per node and level of the transform; spreading and gathering n
// points over p^d nodes for d + 2 fields about 1.7 units per node; a near
// pair looked at 0.4 units in 2-D (0.7 in 3-D; refitted when the near sums
// moved to single precision, which cut their time to 0.55 of what it was in
// 2-D and 0.7 in 3-D, measured the same way; checked again for the cut
// runs and clusters of the near sums on the final embeddings of 20000 and
// 70000 images at four scales and radii 3 to 7: a least-squares fit of the
// 40 timings gave 0.38 of a transform's node and level per pair, each
// timing within 10 % of the fit). Since the near sums take each pair once
// (from its first end, the other end's force added as a reaction), the
// estimate counts those pairs, about half as many, and a pair costs more:
// on whole runs of 20000 and 70000 images (2-D) the price that gave the
// shortest runs was 1.8 times the former, flat from 1.4 to 2.6 (0.7 here);
// 3-D likewise (1.2; a 3-D run of 20000 images ran as fast from 0.7 to
// 1.26); a pair of the direct sums
// 0.35 units in 2-D and 0.6 in 3-D (the vector code at the AVX2 level: the
// figures do not depend on the machine's level, so neither does the choice).
// 3-D was 0.9 before the build optimised it fully, which took 6000 points'
// direct 3-D sums from 15.3 to 6.7 ms of processor time (2-D's stayed): per
// unit of the estimate that is 0.8 against a small grid (6000 points 2 units
// wide) and 0.4 against the capped grid of 20000 points 78 units wide.
double grid_cost(int64_t n, int32_t d, int32_t L, int32_t p) {
    const double nodes = d == 2 ? double(L) * L : double(L) * L * L;
    const double per_point = d == 2 ? double(p) * p : double(p) * p * p;
    return nodes * std::log2(nodes) + 1.7 * double(n) * per_point * (d + 2);
}
double direct_cost(int64_t n, int32_t d) { return (d == 2 ? 0.35 : 0.6) * double(n) * double(n - 1); }
double near_pair_cost(int32_t d) { return d == 2 ? 0.7 : 1.2; }

// The split's radii, as fractions of the rule's (each with its far boxes as
// much wider or narrower), the rule's first. On the final embedding of
// 70000 images scaled to 84, 105, 147 and 209 units, they cost 49, 38, 29
// and 29 ms (radius 5), 38, 31, 28 and 36 (4) and 29, 27, 42 and 63 (3) of
// processor time per call, the whole kernel 35, 67, 124 and 230; on that
// of 20000 images scaled to 98, 137 and 195 units 7.6, 8.4 and 12.3 (5),
// 8.8, 7.9 and 10.6 (6) and 9.1, 7.7 and 8.5 (7). Measured on the accuracy
// tests' layouts, radius 3 with boxes 1.5 wide keeps the force field within
// 6e-4 and Z within 5e-6 of the exact sums, as radius 5 does; 7 with boxes
// 3.5 within 1.4e-4.
constexpr double kRadiusLadder[] = {1.0, 1.2, 1.4, 0.8, 0.6};

// How much more than the whole kernel the split may cost where the node cap
// has widened the whole kernel's boxes.
constexpr double kCappedPremium = 2.0;

// Cells of the near pairs at most (their offsets' memory: 4 bytes each).
constexpr int64_t kMaxCells = int64_t{1} << 22;

// The embedding's box [lo, hi] (min and max are exact in any order); false
// when it holds a value that is not finite.
bool measure_extent(const double* Y, int32_t n, int32_t d, int32_t threads, double* box_lo,
                    double* box_hi) {
    std::vector<double> lo(size_t(threads) * 3, 0.0), hi(size_t(threads) * 3, 0.0);
    std::vector<char> finite(size_t(threads), 1);
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(n, t, T);
        double l[3] = {Y[0], Y[1], d == 3 ? Y[2] : 0.0};
        double u[3] = {l[0], l[1], l[2]};
        bool ok = true;
        for (int64_t i = sh.first; i < sh.last; ++i)
            for (int c = 0; c < d; ++c) {
                const double v = Y[i * d + c];
                ok = ok && std::isfinite(v);
                l[c] = std::min(l[c], v);
                u[c] = std::max(u[c], v);
            }
        for (int c = 0; c < 3; ++c) {
            lo[size_t(t) * 3 + c] = l[c];
            hi[size_t(t) * 3 + c] = u[c];
        }
        finite[size_t(t)] = ok;
    });
    for (int c = 0; c < 3; ++c) {
        box_lo[c] = lo[c];
        box_hi[c] = hi[c];
    }
    for (int32_t t = 0; t < threads; ++t) {
        if (!finite[size_t(t)]) return false;
        for (int c = 0; c < 3; ++c) {
            box_lo[c] = std::min(box_lo[c], lo[size_t(t) * 3 + c]);
            box_hi[c] = std::max(box_hi[c], hi[size_t(t) * 3 + c]);
        }
    }
    return true;
}

}  // namespace

// The form of the next call: the whole kernel on the fine grid, or the
// far kernels on the coarse grid with the near pairs summed apart (when the
// rule allows it and it costs less), or the direct sums (`direct`) when
// they cost less than either.
interpolated_repulsion::state::form_choice interpolated_repulsion::state::choose_form(
    const double* Y, const double* l, const double* u, double extent) {
    using form = repulsion_grid::form;
    form_choice next{grid_for(rule, rule.box_width, false, d, l, u, extent), false};
    double cost = grid_cost(n, d, next.grid.L, next.grid.p);
    if (rule.kernel_form != form::whole) {
        const bool forced = rule.kernel_form == form::split;
        const double direct = rule.direct_when_cheaper ? direct_cost(n, d)
                                                       : std::numeric_limits<double>::infinity();
        // Where the node cap widens the whole kernel's boxes, its peak is no
        // longer resolved (an embedding 90 units wide in 3-D: a force field
        // off by more than itself) while the split's far part is smooth on
        // those boxes (3e-3 there): the split is then taken up to
        // kCappedPremium times the whole kernel's cost.
        const bool whole_capped = next.grid.h > rule.box_width * (1.0 + 1e-9);
        double best = whole_capped ? kCappedPremium * cost : cost;
        // The rule's radius, or another with boxes as much wider or narrower
        // (the far kernel's smoothness scales with the radius): a smaller
        // one trades near pairs for a finer far grid, cheaper where the
        // embedding is dense and already wide (the middle of a large run); a
        // larger one the reverse, cheaper where it is wide and sparse (the
        // end of a run of some ten thousand points). The near pairs of the
        // smaller radii are counted on the rule's cells; those of the larger
        // ones estimated from the rule's count as growing with the square of
        // the radius (an overestimate where clusters are smaller than it).
        // A forced split takes the rule's radius.
        bool have_cells = false;
        int64_t rule_pairs = 0;
        double chosen = 0.0;
        for (const double f : kRadiusLadder) {
            if (forced && f != 1.0) continue;
            const double radius = f * rule.near_radius;
            grid_geometry far = grid_for(rule, f * rule.far_box_width, true, d, l, u, extent);
            far.u0 = radius * radius;
            // A smaller radius needs its narrower boxes: where the node cap
            // widens them (wide 3-D embeddings) its far kernel would be
            // interpolated coarser than the rule's, so it is not taken.
            if (f < 1.0 && far.h > f * rule.far_box_width * (1.0 + 1e-9)) continue;
            const double far_cost = grid_cost(n, d, far.L, far.p);
            if (!forced && !(far_cost < std::min(best, direct))) continue;
            if (!have_cells) {
                if (!build_cells(Y, l, u, 0.5 * rule.near_radius, kMaxCells)) break;
                have_cells = true;
                rule_pairs = near_candidates(rule.near_radius * rule.near_radius);
            }
            const double pairs = f > 1.0 ? double(rule_pairs) * f * f
                                 : f == 1.0 ? double(rule_pairs)
                                            : double(near_candidates(far.u0));
            const double split_cost = far_cost + near_pair_cost(d) * pairs;
            if (forced || split_cost < best) {
                next.grid = far;
                cost = best = split_cost;
                chosen = f;
            }
        }
        // A larger radius than the rule's needs cells half its width (the
        // near sums look two cells each way).
        if (chosen > 1.0 && !build_cells(Y, l, u, 0.5 * chosen * rule.near_radius, kMaxCells))
            next.grid = grid_for(rule, rule.box_width, false, d, l, u, extent);
    }
    next.direct = rule.direct_when_cheaper && direct_cost(n, d) < cost;
    return next;
}

double interpolated_repulsion::compute(const double* Y, double* F) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (s_ == nullptr) return nan;
    state& s = *s_;
    const int32_t n = s.n, d = s.d;
    if (n <= 1) {
        std::fill(F, F + size_t(n) * d, 0.0);
        return 0.0;
    }
    auto fail = [&] {
        std::fill(F, F + size_t(n) * d, nan);
        return nan;
    };

    double l[3], u[3];
    if (!measure_extent(Y, n, d, s.threads, l, u)) return fail();
    double extent = 0.0;
    for (int c = 0; c < d; ++c) extent = std::max(extent, u[c] - l[c]);
    if (!std::isfinite(extent)) return fail();

    const state::form_choice next = s.choose_form(Y, l, u, extent);
    if (next.direct) {
        s.last_nodes = 0;
        s.last_split = false;
        return direct_repulsion(Y, F, n, d, s.threads);
    }

    try {
        if (!s.prepare(next.grid)) {
            s.destroy_plans();
            s.kernels_ready = false;
            return fail();
        }
    } catch (const std::bad_alloc&) {
        s.destroy_plans();
        s.kernels_ready = false;
        return fail();
    }
    s.last_nodes = next.grid.M;
    s.last_split = next.grid.split;
    if (!s.kernels_ready) s.make_kernels();
    const double z = s.grid_fields(Y, F);
    return s.g.split ? z + s.add_near(F) : z;
}
