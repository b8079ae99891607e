// The fast method's blocked update (gains, step, momentum and centring in
// one pass over fixed blocks of points) against the vector primitives' step
// by step update: the same trajectory up to the centre's rounding, and the
// same bits on any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "gradient/gradient_method.h"
#include "optimise/optimiser.h"
#include "optimise/schedule.h"
#include "support/parallel.h"

namespace {

// A gradient that depends on the embedding and changes sign often (so the
// gains go both ways): G = sin(3 y) + a small term per point.
class wavy_gradient final : public gradient_method {
public:
    wavy_gradient(int32_t n, int32_t d) : n_(n), d_(d) {}
    void exaggerate(double) override {}
    void end_exaggeration(double) override {}
    double gradient(const double* Y, double* G, bool, double*) override {
        for (int32_t i = 0; i < n_; ++i)
            for (int32_t c = 0; c < d_; ++c) {
                const size_t e = static_cast<size_t>(i) * d_ + c;
                G[e] = std::sin(3.0 * Y[e]) + 1e-3 * ((i * 7 + c) % 11 - 5);
            }
        return 0.0;
    }

private:
    int32_t n_, d_;
};

std::vector<double> run(int32_t n, int32_t d, bool blocked) {
    std::vector<double> Y(static_cast<size_t>(n) * d);
    for (size_t e = 0; e < Y.size(); ++e) Y[e] = std::cos(0.37 * static_cast<double>(e)) * 2.0;
    optimiser_schedule s;
    s.iterations = 60;  // past the gains' start at 30 and the momentum switch
    s.exaggeration = 1.0;
    s.exaggeration_end = 1;
    s.momentum_switch = 40;
    s.learning_rate = 0.05;
    s.start_given = true;
    s.blocked_update = blocked;
    wavy_gradient method(n, d);
    std::vector<double> costs(static_cast<size_t>(n));
    EXPECT_TRUE(optimise(method, s, Y.data(), n, d, costs.data(), 1).ok());
    return Y;
}

TEST(BlockedUpdate, FollowsTheStepByStepUpdateAndKeepsItsBitsOnAnyThreadCount) {
    for (const int32_t d : {1, 2, 3}) {
        // Three blocks, the last one short.
        const int32_t n = 9001;
        set_thread_count(1);
        const std::vector<double> plain = run(n, d, false);
        const std::vector<double> one = run(n, d, true);
        double mean = 0.0, largest = 0.0;
        for (size_t e = 0; e < one.size(); ++e) {
            largest = std::max(largest, std::fabs(one[e] - plain[e]));
            mean += one[e];
        }
        EXPECT_LT(largest, 1e-9) << d << "-D";
        EXPECT_LT(std::fabs(mean / n), 1e-12) << d << "-D: centred";
        for (const int32_t threads : {2, 3}) {
            set_thread_count(threads);
            const std::vector<double> more = run(n, d, true);
            EXPECT_EQ(std::memcmp(more.data(), one.data(), one.size() * sizeof(double)), 0)
                << d << "-D, " << threads << " threads";
        }
    }
    set_thread_count(0);
}

}  // namespace
