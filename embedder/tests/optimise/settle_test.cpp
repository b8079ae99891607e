// The optimisation loop's early stop: with a settling schedule it ends at
// the first error line from settle_from on that lies less than
// settle_fraction below the line before, with the costs of that iteration;
// without one it runs the full count. A scripted gradient method gives the
// errors, so each case says exactly where the run must end.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "gradient/gradient_method.h"
#include "optimise/optimiser.h"
#include "optimise/schedule.h"

namespace {

// Error e(it) at iteration it; zero gradient (the embedding stays put); every
// cost set to the iteration whose gradient call filled them.
class scripted_gradient final : public gradient_method {
public:
    explicit scripted_gradient(std::function<double(int)> e) : e_(std::move(e)) {}
    void exaggerate(double) override {}
    void end_exaggeration(double) override {}
    double gradient(const double*, double* G, bool error, double* costs) override {
        ++calls;
        for (int c = 0; c < 4; ++c) G[c] = 0.0;
        if (costs != nullptr)
            for (int c = 0; c < 2; ++c) costs[c] = calls;
        return error ? e_(calls) : 0.0;
    }
    int calls = 0;

private:
    std::function<double(int)> e_;
};

// An error that falls by `rate` per 50 iterations until `knee`, by
// `late_rate` after it.
std::function<double(int)> falling(double rate, int knee, double late_rate) {
    return [=](int it) {
        const double early = std::pow(1.0 - rate, std::min(it, knee) / 50.0);
        return 10.0 * early * std::pow(1.0 - late_rate, std::max(0, it - knee) / 50.0);
    };
}

TEST(Settling, EndsAtTheFirstLineThatFellLessThanTheFraction) {
    struct {
        const char* name;
        std::function<double(int)> error;
        bool own_count;  // the method's own count (settling) or 1000 asked for
        int last;        // the iteration the run ends with
        int32_t dims = 2;
    } cases[] = {
        {"falling fast throughout", falling(0.01, 1000, 0.01), true, 1000},
        {"settles after 850", falling(0.01, 850, 0.001), true, 900},
        {"settled before 800", falling(0.002, 1000, 0.002), true, 800},
        {"just above the fraction", falling(0.0026, 1000, 0.0026), true, 1000},
        {"rising runs on", [](int it) { return 1.0 + it * 1e-3; }, true, 1000},
        {"flat", [](int) { return 2.0; }, true, 800},
        {"wanders, then settles",
         [](int it) { return it == 800 ? 12.0 : it < 900 ? 10.0 : 9.99; }, true, 900},
        {"settled, count given", falling(0.002, 1000, 0.002), false, 1000},
        {"settled, 3-D", falling(0.002, 1000, 0.002), true, 1000, 3},
    };
    for (const auto& c : cases) {
        optimiser_schedule s = fast_schedule(4800, c.own_count ? 0 : 1000, c.dims);
        s.start_given = true;
        scripted_gradient method(c.error);
        std::vector<double> Y = {0.0, 0.0, 1.0, 1.0};
        std::vector<double> costs = {-1.0, -1.0};
        testing::internal::CaptureStdout();
        ASSERT_TRUE(optimise(method, s, Y.data(), 2, 2, costs.data(), 1).ok());
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(method.calls, c.last) << c.name;
        EXPECT_EQ(costs[0], c.last) << c.name;  // the costs of the last iteration
        const std::string last_line = "Iteration " + std::to_string(c.last) + " (error = ";
        EXPECT_NE(out.find(last_line), std::string::npos) << c.name;
        const bool stopped = c.last < 1000;
        EXPECT_EQ(out.find("in 50 iterations: stopping after iteration " + std::to_string(c.last) +
                           ".\n") != std::string::npos,
                  stopped)
            << c.name << "\n" << out.substr(out.size() > 300 ? out.size() - 300 : 0);
    }
}

}  // namespace
