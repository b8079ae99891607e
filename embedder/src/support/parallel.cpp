#include "support/parallel.h"

#include <thread>
#include <vector>

#include "embedder.h"

namespace {
int32_t g_threads = 0;
}

int32_t thread_count() {
    if (g_threads > 0) return g_threads;
    const unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : static_cast<int32_t>(hw);
}

void set_thread_count(int32_t threads) { g_threads = threads > 0 ? threads : 0; }

int32_t thread_count_setting() { return g_threads; }

void run_on_threads(int32_t threads, const std::function<void(int32_t, int32_t)>& body) {
    if (threads <= 1) {
        body(0, 1);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads - 1));
    for (int32_t t = 1; t < threads; ++t) pool.emplace_back(body, t, threads);
    body(0, threads);
    for (std::thread& th : pool) th.join();
}

void symmetrise_in_place(double* P, int32_t n) {
    // P(i,j) + P(j,i) is the same double in either order, so writing it to
    // both places equals adding the transpose.
    for (int32_t i = 0; i < n; ++i) {
        double* row = P + static_cast<size_t>(i) * n;
        row[i] = row[i] + row[i];
        for (int32_t j = i + 1; j < n; ++j) {
            double& lower = P[static_cast<size_t>(j) * n + i];
            const double v = row[j] + lower;
            row[j] = v;
            lower = v;
        }
    }
    const int32_t nn = n * n;
    double total = 0.0;
    vec_sum(P, nn, &total);
    vec_div_const(total, P, nn);
    vec_add_const(1e-14, P, nn);
}
