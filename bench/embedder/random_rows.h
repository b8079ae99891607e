// The benchmarks' column points: N rows of D values uniform in [-1, 1] from
// a fixed seed, and a pointer to each row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

struct random_rows {
    std::vector<double> data;
    std::vector<const double*> ptr;

    random_rows(int32_t N, int32_t D) : data(static_cast<size_t>(N) * D), ptr(N) {
        std::mt19937_64 gen(7);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (double& x : data) x = u(gen);
        for (int32_t j = 0; j < N; ++j) ptr[j] = data.data() + static_cast<size_t>(j) * D;
    }
};
