// The grid part of the interpolated repulsion: the grid's geometry, the FFT
// plans, the kernels' transforms, spreading the charges onto the nodes,
// the convolutions and gathering the fields at the points (the method is
// described in repulsion.cpp).
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <cstring>
#include <mutex>
#include <vector>

#include "gradient/repulsion_parts.h"
#include "support/parallel.h"

namespace {

using namespace repulsion_parts;

// FFTW's planner is not thread-safe; executing plans is.

// Fields of more values than this are gathered in the order of the grid's
// rows.
constexpr size_t kGatherByRowsValues = size_t(2) << 20;

// Spectrum rows per block of the charges' energy sum.
constexpr int64_t kEnergyRows = 64;
std::mutex g_fftw_planner;


// The first node index of the box holding coordinate y, and the weights of
// that box's P nodes.
template <int P>
inline int32_t locate(const lagrange<P>& lg, double y, double origin, double inv_h,
                      int32_t boxes, double* w) {
    double u = (y - origin) * inv_h;
    u = std::min(std::max(u, 0.0), static_cast<double>(boxes));
    int32_t b = static_cast<int32_t>(u);
    if (b >= boxes) b = boxes - 1;
    lg.weights(u - b, w);
    return b * P;
}

// The box holding coordinate y, as locate finds it.
inline int32_t box_of(double y, double origin, double inv_h, int32_t boxes) {
    double u = (y - origin) * inv_h;
    u = std::min(std::max(u, 0.0), static_cast<double>(boxes));
    const int32_t b = static_cast<int32_t>(u);
    return b >= boxes ? boxes - 1 : b;
}

// Box count and width (as a ladder step from the nominal width w) covering
// `need` with the rule.
void choose_boxes(const repulsion_grid& rule, double w, double need, int32_t& boxes,
                  int32_t& ladder) {
    const int32_t p = rule.nodes_per_box;
    const int32_t max_boxes = smooth_down(std::max(1, rule.max_nodes / p));
    const int32_t min_boxes = std::min(smooth_up(rule.min_boxes), max_boxes);
    auto covers = [&](int32_t b, int32_t k) {
        return w * std::exp2(double(k) / kLadderSteps) * b >= need;
    };
    if (need <= min_boxes * w) {
        boxes = min_boxes;
        if (!(need > 0.0)) {
            ladder = -kLadderMax;
        } else {
            const double k = std::ceil(kLadderSteps * std::log2(need / (boxes * w)));
            ladder = int32_t(std::max<double>(k, -kLadderMax));
        }
    } else {
        const double b = std::ceil(need / w);
        if (b <= max_boxes) {
            boxes = smooth_up(int32_t(b));
            if (boxes > max_boxes) boxes = max_boxes;
            ladder = 0;
        } else {
            boxes = max_boxes;
            ladder = int32_t(std::ceil(kLadderSteps * std::log2(need / (boxes * w))));
        }
    }
    while (ladder < 1 << 20 && !covers(boxes, ladder)) ++ladder;
}

}  // namespace

namespace repulsion_parts {

void column_plans::destroy() {
    for (fftwf_plan* pl : {&batch[0], &batch[1], &rest[0], &rest[1]}) {
        if (*pl != nullptr) fftwf_destroy_plan(*pl);
        *pl = nullptr;
    }
    count = batches = 0;
}

bool column_plans::make(int32_t L, int64_t stride, int64_t columns, fftwf_complex* a,
                        int32_t batch_size, bool aligned) {
    count = columns;
    size = batch_size;
    batches = (columns + size - 1) / size;
    int len = L;
    const unsigned flags = FFTW_ESTIMATE | (aligned ? 0u : unsigned(FFTW_UNALIGNED));
    const int signs[2] = {FFTW_FORWARD, FFTW_BACKWARD};
    const int full = static_cast<int>(std::min<int64_t>(size, columns));
    const int tail = static_cast<int>(columns % size);
    for (int k = 0; k < 2; ++k) {
        batch[k] = fftwf_plan_many_dft(1, &len, full, a, nullptr, static_cast<int>(stride), 1,
                                      a, nullptr, static_cast<int>(stride), 1, signs[k], flags);
        if (batch[k] == nullptr) return false;
        if (tail != 0) {
            rest[k] = fftwf_plan_many_dft(1, &len, tail, a, nullptr, static_cast<int>(stride), 1,
                                         a, nullptr, static_cast<int>(stride), 1, signs[k], flags);
            if (rest[k] == nullptr) return false;
        }
    }
    return true;
}

void column_plans::run(int dir, fftwf_complex* base, int64_t b) const {
    const fftwf_plan pl = (b == batches - 1 && rest[dir] != nullptr) ? rest[dir] : batch[dir];
    fftwf_complex* a = base + b * size;
    fftwf_execute_dft(pl, a, a);
}

grid_geometry grid_for(const repulsion_grid& rule, double w, bool split, int32_t d,
                       const double* lo, const double* hi, double extent) {
    grid_geometry gg;
    gg.p = rule.nodes_per_box;
    choose_boxes(rule, w, extent * (1.0 + 1e-6), gg.boxes, gg.ladder);
    gg.h = w * std::exp2(double(gg.ladder) / kLadderSteps);
    gg.M = gg.boxes * gg.p;
    gg.L = 2 * gg.M;
    gg.C = gg.L / 2 + 1;
    for (int c = 0; c < d; ++c) gg.origin[c] = 0.5 * (lo[c] + hi[c]) - 0.5 * gg.boxes * gg.h;
    gg.split = split;
    gg.u0 = split ? rule.near_radius * rule.near_radius : 0.0;
    return gg;
}

}  // namespace repulsion_parts

using namespace repulsion_parts;

void interpolated_repulsion::state::destroy_plans() {
    std::lock_guard<std::mutex> lock(g_fftw_planner);
    if (row_r2c != nullptr) fftwf_destroy_plan(row_r2c);
    if (row_c2r != nullptr) fftwf_destroy_plan(row_c2r);
    row_r2c = row_c2r = nullptr;
    cols_c.destroy();
    cols_lc.destroy();
    planned_L = 0;
}

bool interpolated_repulsion::state::prepare(const grid_geometry& next) {
    if (next.p != g.p || next.boxes != g.boxes || next.ladder != g.ladder ||
        next.split != g.split || next.u0 != g.u0)
        kernels_ready = false;
    g = next;
    if (g.L != planned_L) {
        destroy_plans();
        kernels_ready = false;
        const size_t spec = spectrum();
        if (!real.reserve(size_t(threads) * real_pitch()) || !charge_hat.reserve(spec) ||
            !work.reserve(spec) || !kernel_hat.reserve(spec * size_t(d + 1)))
            return false;
        std::lock_guard<std::mutex> lock(g_fftw_planner);
        // FFTW may use its vector code where every array a plan runs on is in
        // the alignment class of the one it was planned on. In 3-D: the row
        // transforms run on each share's own real row (16 floats apart) and
        // on the spectrum's rows, C complex values apart, so when C is even;
        // the column batches run at multiples of 16 elements and of a
        // plane's L C (L even) from bases that fftwf_malloc aligned, always.
        // In 2-D FFTW's estimate planned the long aligned columns badly (5120
        // nodes: three times the time), so its plans stay unaligned there.
        const bool vector_rows = d == 3 && g.C % 2 == 0;
        const unsigned flags = FFTW_ESTIMATE | (vector_rows ? 0u : unsigned(FFTW_UNALIGNED));
        row_r2c = fftwf_plan_dft_r2c_1d(g.L, real.p, charge_hat.p, flags);
        row_c2r = fftwf_plan_dft_c2r_1d(g.L, work.p, real.p, flags);
        if (row_r2c == nullptr || row_c2r == nullptr) return false;
        const int32_t batch = d == 3 ? kBatch3d : kBatch;
        if (!cols_c.make(g.L, g.C, g.C, work.p, batch, d == 3)) return false;
        if (d == 3 && !cols_lc.make(g.L, int64_t(g.L) * g.C, int64_t(g.L) * g.C, work.p, batch, true))
            return false;
        planned_L = g.L;
    }
    spread.resize(cells());
    // One float more than the fields: the 2-D gathering reads each node's
    // three values as a vector of four.
    phi.resize(cells() * size_t(d + 1) + 1);
    return true;
}

// The transforms along the leading dimensions of a (complex, after the row
// transforms): forward, the second dimension (3-D, on the first `planes`
// planes) then the first; backward, the first then the second.
// Before the first dimension's transform of a batch of columns, `prepare`
// (when given) fills them: prepare(lo, hi, L, pitch) for the columns [lo, hi)
// of each of the L lines pitch apart.
void interpolated_repulsion::state::columns(fftwf_complex* a, int dir, bool all_planes,
                                            const batch_fill& prepare) {
    const int64_t pitch = int64_t(g.L) * g.C;
    auto first_dim = [&] {
        const column_plans& cp = d == 2 ? cols_c : cols_lc;
        run_on_threads(threads, [&](int32_t t, int32_t T) {
            const share sh(cp.batches, t, T);
            for (int64_t b = sh.first; b < sh.last; ++b) {
                if (prepare)
                    prepare(b * cp.size, std::min<int64_t>((b + 1) * cp.size, cp.count), g.L,
                            d == 2 ? int64_t(g.C) : pitch);
                cp.run(dir, a, b);
            }
        });
    };
    auto second_dim = [&] {
        const int64_t planes = all_planes ? g.L : g.M;
        run_on_threads(threads, [&](int32_t t, int32_t T) {
            const share sh(planes * cols_c.batches, t, T);
            for (int64_t u = sh.first; u < sh.last; ++u)
                cols_c.run(dir, a + (u / cols_c.batches) * pitch, u % cols_c.batches);
        });
    };
    if (dir == 0) {
        if (d == 3) second_dim();
        first_dim();
    } else {
        first_dim();
        if (d == 3) second_dim();
    }
}

void interpolated_repulsion::state::make_kernels() {
    const int32_t L = g.L, M = g.M;
    const double delta = g.h / g.p;  // node spacing
    const size_t spec = spectrum();
    const double scale = 1.0 / (d == 2 ? double(L) * L : double(L) * L * L);
    // The whole kernels, less their near parts when the kernel is split.
    const auto kernels = [&](double r2) {
        const double k = 1.0 / (1.0 + r2);
        double kz = k, kh = k * k;
        if (g.split) {
            const near_kernels nk = split_near(r2, g.u0, 1.0 / (1.0 + g.u0));
            kz -= nk.k;
            kh -= nk.h;
        }
        return std::pair<double, double>(kz, kh);
    };
    for (int32_t kernel = 0; kernel <= d; ++kernel) {
        run_on_threads(threads, [&](int32_t t, int32_t T) {
            const share sh(int64_t(rows()), t, T);
            float* row = real.p + size_t(t) * real_pitch();
            for (int64_t r = sh.first; r < sh.last; ++r) {
                kernel_table_row(d, L, M, delta, size_t(r), kernel, kernels, row);
                fftwf_execute_dft_r2c(row_r2c, row, work.p + r * g.C);
            }
        });
        columns(work.p, 0, true);
        float* out = kernel_hat.p + size_t(kernel) * spec;
        run_on_threads(threads, [&](int32_t t, int32_t T) {
            const share sh(int64_t(spec), t, T);
            const int part = kernel == 0 ? 0 : 1;
            for (int64_t i = sh.first; i < sh.last; ++i) out[i] = float(double(work.p[i][part]) * scale);
        });
    }
    // k at the node offsets o >= 0 (per dimension) within one box, for each
    // point's own term, times 2 for every nonzero offset: k is even in every
    // coordinate, so the offsets -o and o count alike.
    const int32_t span = g.p;
    self_k.assign(size_t(d == 2 ? span * span : span * span * span), 0.0);
    for (size_t idx = 0; idx < self_k.size(); ++idx) {
        double r2 = 0.0, mult = 1.0;
        size_t rest = idx;
        for (int c = d - 1; c >= 0; --c) {
            const int32_t o = int32_t(rest % span);
            const double x = double(o) * delta;
            r2 += x * x;
            if (o != 0) mult *= 2.0;
            rest /= span;
        }
        double k = 1.0 / (1.0 + r2);
        if (g.split) k -= split_near(r2, g.u0, 1.0 / (1.0 + g.u0)).k;
        self_k[idx] = mult * k;
    }
    kernels_ready = true;
}

// Each point's charges land on the node rows [b P, b P + P) of the box b it
// lies in along the first dimension, and no two boxes share a row. So the
// points are sorted by their box in the first two dimensions (by the first
// dimension's, then the second's, stably: within one they keep their order)
// and every thread takes a run of whole boxes of the first dimension, about
// n / threads points: each node is summed by one thread, over its points in
// their order, which gives the same bits on any thread count without a grid
// per thread. Sorted so, consecutive points write (and the gathering reads)
// the same P x P node rows, which stay in cache; sorted by the first
// dimension alone, each point would reach anywhere in a slab of P planes (in
// 3-D at the node cap, 1.3 MB of fields).
template <int D, int P>
void interpolated_repulsion::state::spread_charges(const double* Y) {
    static const lagrange<P> lg;
    const int32_t M = g.M, boxes = g.boxes;
    // With the kernel split, the points in cell order (neighbours on the
    // grid follow each other in memory), their coordinates from the cells'
    // copy in that order.
    const int32_t* ord = g.split ? cl.order.data() : nullptr;
    const double* ys = g.split ? cl.y.data() : Y;
    const double inv_h = 1.0 / g.h;
    const size_t slab = size_t(boxes);  // keys per box of the first dimension
    const size_t all_boxes = slab * size_t(boxes);
    box_count.assign(all_boxes + 1, 0);
    point_box.resize(size_t(n));
    by_box.resize(size_t(n));
    for (int64_t at = 0; at < n; ++at) {
        const int32_t b = box_of(ys[at * D], g.origin[0], inv_h, boxes) * boxes +
                          box_of(ys[at * D + 1], g.origin[1], inv_h, boxes);
        point_box[size_t(at)] = b;
        ++box_count[size_t(b) + 1];
    }
    for (size_t b = 0; b < all_boxes; ++b) box_count[b + 1] += box_count[b];
    box_first.resize(size_t(boxes) + 1);
    for (int32_t b = 0; b <= boxes; ++b) box_first[size_t(b)] = box_count[size_t(b) * slab];
    {
        // box_count becomes each box's next free place.
        box_y.resize(size_t(n) * D);
        for (int64_t at = 0; at < n; ++at) {
            const int32_t b = point_box[size_t(at)];
            const int32_t to = box_count[size_t(b)]++;
            const int64_t i = ord != nullptr ? ord[at] : at;
            by_box[size_t(to)] = int32_t(i);
            for (int c = 0; c < D; ++c) box_y[size_t(to) * D + c] = ys[at * D + c];
        }
    }
    const size_t plane = cells() / size_t(M);  // nodes per index of the first dimension
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        // Boxes [b0, b1): from the first box starting at or beyond the
        // share's first point; the last share runs to the end.
        auto first_box = [&](int32_t s) -> int32_t {
            if (s >= T) return boxes;
            const int32_t target = share_start(n, s, T);
            return int32_t(std::lower_bound(box_first.begin(), box_first.end(), target) -
                           box_first.begin());
        };
        const int32_t b0 = std::min(first_box(t), boxes), b1 = std::min(first_box(t + 1), boxes);
        if (b0 >= b1) return;
        double* const q = spread.data();
        std::fill(q + size_t(b0) * P * plane, q + size_t(b1) * P * plane, 0.0);
        double w[D][P];
        for (int32_t at = box_first[size_t(b0)]; at < box_first[size_t(b1)]; ++at) {
            const double* y = box_y.data() + size_t(at) * D;
            int32_t a[D];
            for (int c = 0; c < D; ++c) a[c] = locate<P>(lg, y[c], g.origin[c], inv_h, g.boxes, w[c]);
            if constexpr (D == 2) {
                for (int k0 = 0; k0 < P; ++k0) {
                    double* qr = q + size_t(a[0] + k0) * M + a[1];
                    for (int k1 = 0; k1 < P; ++k1) qr[k1] += w[0][k0] * w[1][k1];
                }
            } else {
                for (int k0 = 0; k0 < P; ++k0)
                    for (int k1 = 0; k1 < P; ++k1) {
                        const double w01 = w[0][k0] * w[1][k1];
                        double* qr = q + (size_t(a[0] + k0) * M + size_t(a[1] + k1)) * M + a[2];
#pragma GCC unroll 8
                        for (int k2 = 0; k2 < P; ++k2) qr[k2] += w01 * w[2][k2];
                    }
            }
        }
    });
}

// Copies the charges row by row into the zero-padded real grid and
// transforms each row; the rows that hold no charge are zero in the spectrum.
void interpolated_repulsion::state::transform_charges() {
    const int32_t L = g.L, M = g.M, C = g.C;
    const int64_t charged = d == 2 ? M : int64_t(M) * M;
    const int64_t all = int64_t(rows());
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(charged, t, T);
        float* row = real.p + size_t(t) * real_pitch();
        for (int64_t u = sh.first; u < sh.last; ++u) {
            const int64_t r = d == 2 ? u : (u / M) * L + u % M;
            const double* src = spread.data() + u * M;
            for (int32_t a = 0; a < M; ++a) row[a] = float(src[a]);
            std::fill(row + M, row + L, 0.0f);
            fftwf_execute_dft_r2c(row_r2c, row, charge_hat.p + r * C);
        }
        const share zs(all, t, T);
        for (int64_t r = zs.first; r < zs.last; ++r) {
            const bool is_charged = d == 2 ? r < M : (r / L < M && r % L < M);
            if (!is_charged) std::memset(charge_hat.p + r * C, 0, sizeof(fftwf_complex) * C);
        }
    });
    columns(charge_hat.p, 0, false);
}

// The Z field's sum over the points, sum_i phi(y_i) = sum_a q_a phi_a (the
// gathering's weights are the spreading's), taken in the spectrum: with
// kernel 0's transform real and even and the charges real, sum_a q_a
// (k * q)_a = sum over all frequencies of kh |q^|^2 (kh already divided by
// the transform's length), and the half spectrum along the last dimension
// counts every column but the first and the middle twice. This spares the
// Z field's backward transform. In fixed blocks of spectrum rows, added in
// order: the same bits on any thread count.
double interpolated_repulsion::state::charge_energy() {
    const int32_t C = g.C, L = g.L;
    const float* kh = kernel_hat.p;
    const fftwf_complex* q = charge_hat.p;
    const int64_t all = int64_t(rows());
    z_partial.resize(size_t(block_count(all, kEnergyRows)));
    return parallel_block_sum(threads, all, kEnergyRows, z_partial.data(),
                              [&](int64_t, int64_t first, int64_t last) {
                                  double sum = 0.0;
                                  for (int64_t r = first; r < last; ++r) {
                                      const size_t at = size_t(r) * size_t(C);
                                      double row = 0.0;
                                      for (int32_t c = 0; c < C; ++c) {
                                          const double re = q[at + c][0], im = q[at + c][1];
                                          const double e = double(kh[at + c]) * (re * re + im * im);
                                          row += c == 0 || 2 * c == L ? e : 2.0 * e;
                                      }
                                      sum += row;
                                  }
                                  return sum;
                              });
}

// The field of one kernel on the first M nodes of every dimension, into phi.
void interpolated_repulsion::state::convolve(int32_t kernel) {
    const int32_t L = g.L, M = g.M, C = g.C;
    const size_t spec = spectrum();
    const float* kh = kernel_hat.p + size_t(kernel) * spec;
    // The product of the spectra. In 3-D it is made batch by batch of the
    // first dimension's columns just before their backward transform, while
    // the batch is in cache (a pass of its own over the spectrum would write
    // it all to memory and read it back); in 2-D a batch's lines lie a row
    // of the spectrum apart (up to 20 KB), where one pass in memory order
    // reads faster.
    const fftwf_complex* q = charge_hat.p;
    fftwf_complex* w = work.p;
    const auto product = [&](int64_t lo, int64_t hi, int64_t lines, int64_t pitch) {
        for (int64_t x = 0; x < lines; ++x) {
            const int64_t first = x * pitch + lo, last = x * pitch + hi;
            if (kernel == 0) {
                for (int64_t i = first; i < last; ++i) {
                    w[i][0] = q[i][0] * kh[i];
                    w[i][1] = q[i][1] * kh[i];
                }
            } else {  // the kernel's transform is i kh
                for (int64_t i = first; i < last; ++i) {
                    w[i][0] = -q[i][1] * kh[i];
                    w[i][1] = q[i][0] * kh[i];
                }
            }
        }
    };
    if (d == 3) {
        columns(work.p, 1, false, product);
    } else {
        run_on_threads(threads, [&](int32_t t, int32_t T) {
            const share sh(int64_t(spec), t, T);
            product(sh.first, sh.last, 1, 0);
        });
        columns(work.p, 1, false);
    }
    const int64_t needed = d == 2 ? M : int64_t(M) * M;
    const int32_t stride = d + 1;
    run_on_threads(threads, [&](int32_t t, int32_t T) {
        const share sh(needed, t, T);
        float* row = real.p + size_t(t) * real_pitch();
        for (int64_t u = sh.first; u < sh.last; ++u) {
            const int64_t r = d == 2 ? u : (u / M) * L + u % M;
            fftwf_execute_dft_c2r(row_c2r, work.p + r * C, row);
            float* dst = phi.data() + size_t(u) * M * stride + kernel;
            for (int32_t a = 0; a < M; ++a) dst[size_t(a) * stride] = row[a];
        }
    });
}

template <int D, int P>
double interpolated_repulsion::state::gather(const double* Y, double* F) {
    static const lagrange<P> lg;
    const int32_t M = g.M;
    constexpr int S = D + 1;
    // On a grid whose fields outgrow the caches, and with the kernel split,
    // the points in the spreading's order (by box), from the spreading's
    // copy of their coordinates: the rows of phi one box reads stay in cache
    // for the next points, and the coordinates are read in sequence (in the
    // cells' order they were read from all over Y, whose misses took half
    // the gathering's time on 70000 points). On a small whole-kernel grid
    // the points' own order reads Y and writes F in sequence.
    const bool by_rows = g.split || cells() * size_t(S) > kGatherByRowsValues;
    const int32_t* ord = by_rows ? by_box.data() : nullptr;
    const double inv_h = 1.0 / g.h;
    // Z summed in fixed blocks of that order, the blocks' sums added in order.
    z_partial.resize(size_t(block_count(n, kPointBlock)));
    return parallel_block_sum(threads, n, kPointBlock, z_partial.data(), [&](int64_t, int64_t first, int64_t last) {
        double w[D][P];
        double z = 0.0;
        for (int64_t at = first; at < last; ++at) {
            const int64_t i = ord != nullptr ? ord[at] : at;
            const double* y = by_rows ? box_y.data() + at * D : Y + i * D;
            int32_t a[D];
            for (int c = 0; c < D; ++c) a[c] = locate<P>(lg, y[c], g.origin[c], inv_h, g.boxes, w[c]);
            double v[S] = {};
            if constexpr (D == 2) {
                // As in 3-D: each row of P nodes along the second dimension
                // summed in the fields' single precision, the three fields
                // of a node in one vector (its fourth lane, the next node's
                // first field or phi's padding, is never used); the rows'
                // sums in double. One sum over all P^2 nodes per field waited
                // on each addition in turn.
                static_assert(S == 3);
                typedef float f32x4 __attribute__((vector_size(16)));
                typedef double f64x2 __attribute__((vector_size(16)));
                f32x4 w1[P];
                for (int k1 = 0; k1 < P; ++k1) w1[k1] = f32x4{} + float(w[1][k1]);
                f64x2 v01 = {};
                double v2 = 0.0;
                for (int k0 = 0; k0 < P; ++k0) {
                    const float* pr = phi.data() + (size_t(a[0] + k0) * M + a[1]) * S;
                    f32x4 row = {};
                    for (int k1 = 0; k1 < P; ++k1) {
                        f32x4 node;
                        std::memcpy(&node, pr + k1 * S, sizeof node);
                        row += w1[k1] * node;
                    }
                    const double w0 = w[0][k0];
                    v01 += w0 * f64x2{double(row[0]), double(row[1])};
                    v2 += w0 * double(row[2]);
                }
                v[0] = v01[0];
                v[1] = v01[1];
                v[2] = v2;
            } else {
                // Each row of P nodes along the third dimension summed in
                // the fields' single precision, the four fields of a node in
                // one vector (any x86-64 has these); the rows' sums in double.
                // Short chains of additions, where one sum over all P^3
                // nodes waited on each addition in turn.
                static_assert(S == 4);
                typedef float f32x4 __attribute__((vector_size(16)));
                typedef double f64x2 __attribute__((vector_size(16)));
                f32x4 w2[P];
                for (int k2 = 0; k2 < P; ++k2) w2[k2] = f32x4{} + float(w[2][k2]);
                f64x2 v01 = {}, v23 = {};
                for (int k0 = 0; k0 < P; ++k0)
                    for (int k1 = 0; k1 < P; ++k1) {
                        const float* pr =
                            phi.data() + ((size_t(a[0] + k0) * M + size_t(a[1] + k1)) * M + a[2]) * S;
                        f32x4 row = {};
                        for (int k2 = 0; k2 < P; ++k2) {
                            f32x4 node;
                            std::memcpy(&node, pr + k2 * S, sizeof node);
                            row += w2[k2] * node;
                        }
                        const double w01 = w[0][k0] * w[1][k1];
                        v01 += w01 * f64x2{double(row[0]), double(row[1])};
                        v23 += w01 * f64x2{double(row[2]), double(row[3])};
                    }
                v[0] = v01[0];
                v[1] = v01[1];
                v[2] = v23[0];
                v[3] = v23[1];
            }
            // The point's own term in the Z field, sum over the node pairs
            // a, b of its box of w_a w_b k(x_a - x_b), which interpolates
            // k(0) = 1: by offset o = a - b, k(o) times the product over the
            // dimensions of the weights' autocorrelation at o. The
            // autocorrelation and k are even, so only offsets o >= 0 are
            // summed, the others counted in self_k. (In the odd fields the
            // pairs a, b and b, a cancel exactly.)
            double ac[D][P];
            for (int c = 0; c < D; ++c)
#pragma GCC unroll 8
                for (int o = 0; o < P; ++o) {
                    double sum = 0.0;
#pragma GCC unroll 8
                    for (int k = o; k < P; ++k) sum += w[c][k] * w[c][k - o];
                    ac[c][o] = sum;
                }
            double own = 0.0;
            const double* kn = self_k.data();
            if constexpr (D == 2) {
                for (int o0 = 0; o0 < P; ++o0) {
                    double row = 0.0;
                    for (int o1 = 0; o1 < P; ++o1) row += ac[1][o1] * kn[o1];
                    own += ac[0][o0] * row;
                    kn += P;
                }
            } else {
                // Per plane o0: the sums over o1 for every o2 side by side
                // (P independent chains), then over o2, then over o0.
                for (int o0 = 0; o0 < P; ++o0) {
                    double t[P] = {};
#pragma GCC unroll 8
                    for (int o1 = 0; o1 < P; ++o1) {
#pragma GCC unroll 8
                        for (int o2 = 0; o2 < P; ++o2) t[o2] += ac[1][o1] * kn[o2];
                        kn += P;
                    }
                    double plane = 0.0;
#pragma GCC unroll 8
                    for (int o2 = 0; o2 < P; ++o2) plane += ac[2][o2] * t[o2];
                    own += ac[0][o0] * plane;
                }
            }
            for (int c = 0; c < D; ++c) F[i * D + c] = v[1 + c];
            z -= own;
        }
        return z;
    });
}

double interpolated_repulsion::state::grid_fields(const double* Y, double* F) {
    auto run = [&]<int D, int P>() {
        spread_charges<D, P>(Y);
        transform_charges();
        const double energy = charge_energy();
        for (int32_t k = 1; k <= D; ++k) convolve(k);
        return energy + gather<D, P>(Y, F);
    };
    // The nodes per box and the dimension as template arguments.
    auto with_nodes = [&]<int D>() {
        switch (g.p) {
        case 2: return run.template operator()<D, 2>();
        case 3: return run.template operator()<D, 3>();
        case 4: return run.template operator()<D, 4>();
        case 5: return run.template operator()<D, 5>();
        case 6: return run.template operator()<D, 6>();
        case 7: return run.template operator()<D, 7>();
        default: return run.template operator()<D, 8>();
        }
    };
    return d == 2 ? with_nodes.template operator()<2>() : with_nodes.template operator()<3>();
}
