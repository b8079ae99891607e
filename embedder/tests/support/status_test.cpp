// Failures travel as status values and are printed once, by the entry the
// caller used: the program's work (embed_exchange_files) prints the failing
// step's line after the progress before it, and the exported routines print
// their own line and return their status.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <utility>

#include "affinities/affinities.h"
#include "program/exports.h"
#include "embedder.h"
#include "io/exchange.h"
#include "methods/methods.h"
#include "support/status.h"
#include "test_support.h"
#include "support/vec_buffer.h"

namespace {

using namespace embtest;

struct RunCase {
    const char* name;
    int32_t n;
    double landmark_spec;
    std::vector<int32_t> index;
    std::string output;  // the whole output of the run
};

TEST(Status, FailingStepPrintsOneLineAfterTheProgressAndWritesNothing) {
    std::vector<int32_t> every(46341);
    std::iota(every.begin(), every.end(), 0);
    const RunCase cases[] = {
        {"landmark index outside the points",
         10,
         2.0,
         {3, 10},
         "Read the 10 x 1 data matrix successfully!\n"
         "Error: landmark index 10 at position 1 lies outside 0..9.\n"},
        {"fraction selecting no landmarks",
         10,
         0.01,
         {},
         "Read the 10 x 1 data matrix successfully!\n"
         "Error: landmark fraction 0.01 of 10 points selects no landmarks.\n"},
        // Refused by the optimiser, after the landmarks and the result's
        // blocks were allocated.
        {"too many landmarks", 46341, 46341.0, every,
         "Read the 46341 x 1 data matrix successfully!\n"
         "Error: 46341 landmarks are too many for an exact embedding (at most 46340).\n"},
    };
    select_primitive_level(query_processor_code());
    for (const RunCase& c : cases) {
        TempDir dir;
        DataFile f;
        f.n = c.n;
        f.d = 1;
        f.landmark_spec = c.landmark_spec;
        f.matrix = clustered_points(c.n, 1);
        f.index = c.index;
        f.write(dir.file("data.dat"));
        testing::internal::CaptureStdout();
        const int status =
            embed_exchange_files(dir.file("data.dat").c_str(), dir.file("result.dat").c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output) << c.name;
        EXPECT_EQ(status, 1) << c.name;
        EXPECT_FALSE(fs::exists(dir.path() / "result.dat")) << c.name;
    }
}

TEST(Status, ExportedAffinityRoutinesReturnTheReasonAndLeavePAlone) {
    // More neighbour entries than a 32-bit count holds: refused before the
    // data or P are touched.
    const int32_t index[1] = {0};
    const int32_t slot[1] = {0};
    double P[1] = {-7.0};
    testing::internal::CaptureStdout();
    const int32_t status =
        compute_walk_affinities(nullptr, 50000000, 1, index, 1, slot, P, kWalkNeighbours);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: 50000000 points with 50 neighbours each are too many.\n");
    EXPECT_EQ(status, static_cast<int32_t>(emb_error::too_large));
    EXPECT_EQ(P[0], -7.0);

    // A successful call returns 0 and prints no error line.
    const double data[3] = {0.0, 1.0, 3.0};
    const int32_t all[3] = {0, 1, 2};
    double Q[9] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(compute_gaussian_affinities(data, 1, all, 3, Q, 1.5), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("Error"), std::string::npos);
    EXPECT_GT(Q[1], 0.0);
}

TEST(Status, ExportedRunPrintsItsRefusalOnce) {
    testing::internal::CaptureStdout();
    const int32_t status = run_embedding_with_seed(nullptr, nullptr, nullptr, nullptr, 46341, 46341,
                                                   1, 2, kWalkNeighbours, 5.0, 100.0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: 46341 landmarks are too many for an exact embedding (at most 46340).\n");
    EXPECT_EQ(status, 1);
}

TEST(Status, MessagesAreFormattedAsPrintfWouldPrintThem) {
    const emb_status oom = out_of_memory();
    EXPECT_EQ(oom.code, emb_error::out_of_memory);
    EXPECT_STREQ(oom.text(), "Error: out of memory.\n");
    const emb_status s = failure(emb_error::bad_input, "Error: %g of %d, %s.\n", 0.25, -3, "x");
    EXPECT_STREQ(s.text(), "Error: 0.25 of -3, x.\n");
    EXPECT_STREQ(status_ok().text(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(report(status_ok()), 0);
    EXPECT_EQ(report(s), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: 0.25 of -3, x.\n");
}

TEST(Status, VecBufferOwnsExactlyOneBlock) {
    // Under the sanitizers a double free or a leak here fails the run.
    vec_buffer a(16);
    ASSERT_TRUE(a);
    a.get()[15] = 1.0;
    vec_buffer b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get()[15], 1.0);
    vec_buffer c(8);
    c = std::move(b);  // c's own block is freed, b's taken over
    EXPECT_FALSE(b);
    EXPECT_EQ(c.get()[15], 1.0);
    double* given = c.release();
    EXPECT_FALSE(c);
    vec_free(given);
    vec_buffer d(4);
    d.reset();
    EXPECT_FALSE(d);
    EXPECT_FALSE(vec_buffer(0));
}

}  // namespace
