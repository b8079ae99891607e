// Times the forms of the 2-D/3-D interpolated repulsion (the whole kernel
// on the fine grid, the split kernel: near pairs and a coarse far grid, and
// the form the cost estimate picks) on embeddings of different size and
// spread, for fitting that estimate.
//
// Usage:
//   repulsion_forms result FILE THREADS SCALE...     an embedding from a
//       result.dat, scaled by each SCALE about its centre
//   repulsion_forms clusters N D K SPREAD WIDTH THREADS [COPIES]
//       N points in D dimensions (2 or 3): K Gaussian clusters of deviation
//       WIDTH whose centres are uniform in a cube SPREAD wide
//   repulsion_forms replicate FILE COPIES JITTER THREADS
//       every point of a result.dat COPIES times, jittered by JITTER and the
//       whole scaled by COPIES^(1/d) (a larger embedding of the same shape)
//
// One line per embedding: n, extent, the whole grid's nodes per dimension
// and CPU and wall milliseconds (EMB_KERNEL_LEVEL=0|1|2: the kernels of
// that level; EMB_REPEAT=N: the least of N calls instead of 3;
// EMB_NEAR_RADIUS, EMB_FAR_BOX: the split's radius and far box width), the split's far nodes, near candidate pairs
// and milliseconds, the form picked and its milliseconds. Times are the
// least of three calls after a first one (plans and kernels made).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "gradient/repulsion.h"
#include "platform/kernel_level.h"

namespace {

double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}
double wall_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

struct timing {
    double cpu = 1e300, wall = 1e300;
    int32_t nodes = 0;
    bool split = false;
};

timing time_form(const std::vector<double>& Y, int32_t n, int32_t d, int32_t threads,
                 int which) {  // 0 whole, 1 split, 2 the estimate's pick
    interpolated_repulsion rep;
    if (!rep.allocate(n, d, threads)) std::exit(2);
    repulsion_grid g = repulsion_grid::for_dims(d);
    if (which != 2) {
        g.direct_when_cheaper = false;
        g.kernel_form = which == 0 ? repulsion_grid::form::whole : repulsion_grid::form::split;
    }
    // EMB_NEAR_RADIUS=R and EMB_FAR_BOX=W: the split's radius and far box width.
    if (const char* r = std::getenv("EMB_NEAR_RADIUS")) g.near_radius = std::atof(r);
    if (const char* w = std::getenv("EMB_FAR_BOX")) g.far_box_width = std::atof(w);
    if (!rep.set_grid(g)) std::exit(2);
    std::vector<double> F(Y.size());
    rep.compute(Y.data(), F.data());
    timing t;
    const char* repeat = std::getenv("EMB_REPEAT");
    const int repeats = repeat != nullptr ? std::max(1, std::atoi(repeat)) : 3;
    for (int r = 0; r < repeats; ++r) {
        const double c0 = cpu_ms(), w0 = wall_ms();
        rep.compute(Y.data(), F.data());
        t.cpu = std::min(t.cpu, cpu_ms() - c0);
        t.wall = std::min(t.wall, wall_ms() - w0);
    }
    t.nodes = rep.grid_nodes();
    t.split = rep.split_used();
    return t;
}

// Pairs in the 5 (x 5) cell runs around every point, cells 2.5 wide: the
// work of the near sums.
double near_candidates(const std::vector<double>& Y, int32_t n, int32_t d) {
    double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
    for (int32_t i = 0; i < n; ++i)
        for (int c = 0; c < d; ++c) {
            lo[c] = std::min(lo[c], Y[size_t(i) * d + c]);
            hi[c] = std::max(hi[c], Y[size_t(i) * d + c]);
        }
    int64_t cells[3] = {1, 1, 1};
    int64_t total = 1;
    for (int c = 0; c < d; ++c) {
        cells[c] = int64_t((hi[c] - lo[c]) / 2.5) + 1;
        total *= cells[c];
    }
    if (total > (int64_t{1} << 26)) return -1.0;
    std::vector<int64_t> count(size_t(total), 0);
    auto cell_of = [&](int32_t i, int64_t* cc) {
        for (int c = 0; c < d; ++c)
            cc[c] = std::min<int64_t>(cells[c] - 1, int64_t((Y[size_t(i) * d + c] - lo[c]) / 2.5));
    };
    for (int32_t i = 0; i < n; ++i) {
        int64_t cc[3] = {0, 0, 0};
        cell_of(i, cc);
        ++count[size_t((cc[0] * cells[1] + cc[1]) * cells[2] + cc[2])];
    }
    double pairs = 0.0;
    for (int64_t a = 0; a < cells[0]; ++a)
        for (int64_t b = 0; b < cells[1]; ++b)
            for (int64_t e = 0; e < cells[2]; ++e) {
                const int64_t here = count[size_t((a * cells[1] + b) * cells[2] + e)];
                if (here == 0) continue;
                int64_t around = 0;
                for (int64_t x = std::max<int64_t>(0, a - 2); x <= std::min(cells[0] - 1, a + 2); ++x)
                    for (int64_t y = std::max<int64_t>(0, b - 2); y <= std::min(cells[1] - 1, b + 2); ++y)
                        for (int64_t z = std::max<int64_t>(0, e - 2); z <= std::min(cells[2] - 1, e + 2);
                             ++z)
                            around += count[size_t((x * cells[1] + y) * cells[2] + z)];
                pairs += double(here) * double(around);
            }
    return pairs;
}

void report(const std::vector<double>& Y, int32_t n, int32_t d, int32_t threads) {
    double extent = 0.0;
    for (int c = 0; c < d; ++c) {
        double lo = 1e300, hi = -1e300;
        for (int32_t i = 0; i < n; ++i) {
            lo = std::min(lo, Y[size_t(i) * d + c]);
            hi = std::max(hi, Y[size_t(i) * d + c]);
        }
        extent = std::max(extent, hi - lo);
    }
    // EMB_FORMS=whole|split|pick times that form only (the others print 0).
    const char* only = std::getenv("EMB_FORMS");
    auto wanted = [&](const char* name) { return only == nullptr || std::strcmp(only, name) == 0; };
    timing none;
    none.cpu = none.wall = 0.0;
    const timing whole = wanted("whole") ? time_form(Y, n, d, threads, 0) : none;
    const timing split = wanted("split") ? time_form(Y, n, d, threads, 1) : none;
    const timing pick = wanted("pick") ? time_form(Y, n, d, threads, 2) : none;
    const char* form = pick.nodes == 0 ? "direct" : pick.split ? "split" : "whole";
    std::printf("n %8d d %d extent %8.2f | whole M %5d cpu %8.1f wall %8.1f | split M %5d near %.3g "
                "cpu %8.1f wall %8.1f | pick %-6s M %5d cpu %8.1f wall %8.1f\n",
                n, d, extent, whole.nodes, whole.cpu, whole.wall, split.nodes,
                near_candidates(Y, n, d), split.cpu, split.wall, form, pick.nodes, pick.cpu, pick.wall);
    std::fflush(stdout);
}

bool read_result(const char* path, std::vector<double>& Y, int32_t& n, int32_t& d) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    int32_t head[2];
    bool ok = std::fread(head, sizeof head, 1, f) == 1;
    if (ok) {
        n = head[0];
        d = head[1];
        Y.resize(size_t(n) * d);
        ok = std::fread(Y.data(), sizeof(double), Y.size(), f) == Y.size();
    }
    std::fclose(f);
    return ok && (d == 2 || d == 3);
}

void centre_and_scale(std::vector<double>& Y, int32_t n, int32_t d, double scale) {
    for (int c = 0; c < d; ++c) {
        double mean = 0.0;
        for (int32_t i = 0; i < n; ++i) mean += Y[size_t(i) * d + c];
        mean /= n;
        for (int32_t i = 0; i < n; ++i) Y[size_t(i) * d + c] = (Y[size_t(i) * d + c] - mean) * scale;
    }
}

}  // namespace

int main(int argc, char** argv) {
    // EMB_KERNEL_LEVEL=0|1|2 runs the kernels of that level (baseline, AVX2,
    // AVX-512) when the processor has it.
    if (const char* level = std::getenv("EMB_KERNEL_LEVEL")) {
        if (!set_kernel_level(static_cast<kernel_level>(std::atoi(level)))) return 1;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "result" && argc >= 5) {
        std::vector<double> Y0;
        int32_t n = 0, d = 0;
        if (!read_result(argv[2], Y0, n, d)) return 1;
        const int32_t threads = std::atoi(argv[3]);
        for (int a = 4; a < argc; ++a) {
            std::vector<double> Y = Y0;
            centre_and_scale(Y, n, d, std::atof(argv[a]));
            report(Y, n, d, threads);
        }
        return 0;
    }
    if (mode == "clusters" && argc >= 8) {
        const int32_t n = std::atoi(argv[2]), d = std::atoi(argv[3]), k = std::atoi(argv[4]);
        const double spread = std::atof(argv[5]), width = std::atof(argv[6]);
        const int32_t threads = std::atoi(argv[7]);
        std::mt19937_64 rng(3);
        std::uniform_real_distribution<double> uni(-0.5, 0.5);
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<double> centre(size_t(k) * d), Y(size_t(n) * d);
        for (double& v : centre) v = spread * uni(rng);
        for (int32_t i = 0; i < n; ++i)
            for (int c = 0; c < d; ++c)
                Y[size_t(i) * d + c] = centre[size_t(i % k) * d + c] + width * gauss(rng);
        report(Y, n, d, threads);
        return 0;
    }
    if (mode == "replicate" && argc >= 6) {
        std::vector<double> Y0;
        int32_t n0 = 0, d = 0;
        if (!read_result(argv[2], Y0, n0, d)) return 1;
        const int32_t copies = std::atoi(argv[3]);
        const double jitter = std::atof(argv[4]);
        const int32_t threads = std::atoi(argv[5]);
        centre_and_scale(Y0, n0, d, std::pow(double(copies), 1.0 / d));
        std::mt19937_64 rng(4);
        std::normal_distribution<double> gauss(0.0, 1.0);
        const int32_t n = n0 * copies;
        std::vector<double> Y(size_t(n) * d);
        for (int32_t i = 0; i < n; ++i)
            for (int c = 0; c < d; ++c)
                Y[size_t(i) * d + c] = Y0[size_t(i % n0) * d + c] + jitter * gauss(rng);
        report(Y, n, d, threads);
        return 0;
    }
    std::fputs("usage: repulsion_forms result FILE THREADS SCALE... | clusters N D K SPREAD "
               "WIDTH THREADS | replicate FILE COPIES JITTER THREADS\n",
               stderr);
    return 1;
}
