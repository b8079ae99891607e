// What sits at the exchange files' names (links, FIFOs, directories, a reader
// at work) and whole runs on awkward data, through embed_exchange_files: the
// program's work without its start-up.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <regex>
#include <system_error>
#include <thread>

#include "affinities/affinities.h"
#include "io/normalise.h"
#include "embedder.h"
#include "io/exchange.h"
#include "support/parallel.h"
#include "test_support.h"

namespace {

using namespace embtest;

// Names in dir other than data.dat and result.dat (left-over temporary files).
std::vector<std::string> stray_files(const TempDir& dir) {
    std::vector<std::string> names;
    // Every name but the two exchange files is returned, so a test that puts a file of its own in
    // the folder can't expect an empty list.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (name != "data.dat" && name != "result.dat") names.push_back(name);
    }
    return names;
}

// One result file taken apart. The zero counts and empty vectors are also what a caller gets when
// the file is too short.
struct Result {
    int32_t n = 0, d = 0;
    std::vector<double> embedding, cost;
    std::vector<int32_t> rows;
};

// Parses result.dat, failing the test unless its size fits its header.
Result read_result(const std::string& path) {
    const std::string b = read_file(path);
    Result r;
    // The ASSERT macros need a function returning void, so the check is an EXPECT followed by a
    // plain return. A missing or cut file fails the test without the header being read past its
    // end.
    EXPECT_GE(b.size(), 8u);
    if (b.size() < 8) return r;
    std::memcpy(&r.n, b.data(), 4);
    std::memcpy(&r.d, b.data() + 4, 4);
    const size_t n = static_cast<size_t>(r.n), d = static_cast<size_t>(r.d);
    // Header of two 4-byte counts, then n x d doubles, n 4-byte row indices and n cost doubles. A
    // 12 x 2 result takes 8 + 192 + 48 + 96 = 344 bytes.
    EXPECT_EQ(b.size(), 8 + 8 * n * d + 4 * n + 8 * n);
    if (b.size() != 8 + 8 * n * d + 4 * n + 8 * n) return r;
    // The vectors are sized from the header only after it has agreed with the file's length, which
    // keeps the three copies below inside the bytes read.
    r.embedding.resize(n * d);
    r.rows.resize(n);
    r.cost.resize(n);
    std::memcpy(r.embedding.data(), b.data() + 8, 8 * n * d);
    std::memcpy(r.rows.data(), b.data() + 8 + 8 * n * d, 4 * n);
    std::memcpy(r.cost.data(), b.data() + 8 + 8 * n * d + 4 * n, 8 * n);
    return r;
}

// True for an empty vector as well, so it says nothing about whether a result was there; the size
// checks in read_result do that.
bool all_finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

class ExchangeFiles : public ::testing::Test {
  protected:
    // The tests call the library directly and not through the program's start-up, so the primitive
    // level is chosen here before each test body.
    void SetUp() override { select_primitive_level(query_processor_code()); }

    // Runs the program's work in dir; its standard output goes to
    // `output`, its standard error to `errors`.
    int run(const TempDir& dir, const embedder_options* options = nullptr) {
        // Google Test allows one capture per stream at a time, so a test must not hold a stdout or
        // stderr capture of its own while it calls run.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = embed_exchange_files(dir.file("data.dat").c_str(),
                                                dir.file("result.dat").c_str(), options);
        errors = testing::internal::GetCapturedStderr();
        output = testing::internal::GetCapturedStdout();
        return status;
    }
    // Overwritten by every run: check them before the next call.
    std::string output, errors;
};

// The lines a run of n points on the Gaussian path prints, in order: the
// fixed sequence and nothing else (times and errors as patterns).
std::string gaussian_run_lines(int32_t n, int32_t d, int32_t out_dims) {
    // Digits are required on both sides of the point, so "nan", "inf" or a number with an exponent
    // does not match and fails the whole comparison.
    const std::string number = "-?[0-9]+\\.[0-9]+";
    std::string lines = "Read the " + std::to_string(n) + " x " + std::to_string(d) +
                        " data matrix successfully!\n" +
                        "Computing Gaussian kernel\\.\\.\\.\n" +
                        "Affinities of input data computed in " + number + " seconds\\.\n" +
                        "Starting iterations\\.\\.\\.\n";
    // Twenty pairs of lines, for iterations 50, 100 and so on up to 1000. The dots and brackets of
    // the fixed text are escaped because the result is used as a regular expression.
    for (int it = 50; it <= 1000; it += 50) {
        lines += "Fifty iterations performed in " + number + " seconds\n";
        lines += "Iteration " + std::to_string(it) + " \\(error = " + number + "\\)\\.\\.\\.\n";
    }
    return lines + "Wrote the " + std::to_string(n) + " x " + std::to_string(out_dims) +
           " data matrix successfully!\n";
}

// The scale is applied to the finished points, so every scale gives the same cluster shape and
// only the magnitude of the numbers changes.
DataFile clusters(int32_t n, int32_t d, double scale, double perplexity = 5.0) {
    DataFile f;
    f.n = n;
    f.d = d;
    f.perplexity = perplexity;
    f.matrix = clustered_points(n, d);
    for (double& v : f.matrix) v *= scale;
    return f;
}

// ---- The data normalisation -------------------------------------------

struct NormaliseCase {
    const char* name;
    std::vector<double> data;
    // Needs one entry for each entry of data, since the loop indexes both with data's length.
    std::vector<double> expected;
};

TEST_F(ExchangeFiles, NormalisationMapsEveryMatrixIntoTheUnitInterval) {
    const double tiny = std::ldexp(1.0, -1070);  // subnormal: 1 / tiny overflows
    const double big = std::numeric_limits<double>::max();
    // Expected values are (x - min) / (max - min). In the ordinary case the range is 10 - 2 = 8,
    // so 4 gives 2 / 8 = 0.25 and 3 gives 0.125. Equal values have range 0 and map to 0. From -big
    // to big the range itself overflows to infinity, yet 0 must still land on 0.5. In the last
    // case the range is 1.5 big, so tiny lands on 1 / 1.5 = 2/3.
    const NormaliseCase cases[] = {
        {"ordinary", {2.0, 4.0, 3.0, 10.0}, {0.0, 0.25, 0.125, 1.0}},
        {"all equal", {7.5, 7.5, 7.5}, {0.0, 0.0, 0.0}},
        {"subnormal", {0.0, tiny, 2 * tiny, 4 * tiny}, {0.0, 0.25, 0.5, 1.0}},
        {"subnormal and negative", {-2 * tiny, 2 * tiny, 0.0}, {0.0, 1.0, 0.5}},
        {"spread beyond the largest double", {-big, 0.0, big}, {0.0, 0.5, 1.0}},
        {"huge and tiny", {-big, tiny, big * 0.5}, {0.0, 2.0 / 3.0, 1.0}},
    };
    for (const NormaliseCase& c : cases) {
        const int32_t count = static_cast<int32_t>(c.data.size());
        // normalise_input overwrites its argument, so each case works on a fresh buffer and the
        // table stays as written.
        double* x = vec_alloc(count);
        std::copy(c.data.begin(), c.data.end(), x);
        normalise_input(x, count);
        for (int32_t i = 0; i < count; ++i) {
            EXPECT_NEAR(x[i], c.expected[i], 1e-15) << c.name << " [" << i << "]";
        }
        vec_free(x);
    }
}

TEST_F(ExchangeFiles, NormalisationOfOrdinaryDataIsTheSubtractThenReciprocalScaling) {
    // Bit for bit as before: subtract the minimum, multiply by 1 / maximum.
    std::vector<double> points = clustered_points(40, 3);
    const int32_t count = static_cast<int32_t>(points.size());
    double* x = vec_alloc(count);
    std::copy(points.begin(), points.end(), x);
    normalise_input(x, count);
    const double lo = *std::min_element(points.begin(), points.end());
    for (double& v : points) v -= lo;
    // Taken after the subtraction, so hi is the rounded range and not the largest input value.
    const double hi = *std::max_element(points.begin(), points.end());
    // Multiplying by 1 / hi rounds twice and can differ from points[i] / hi in the last bit, which
    // the exact comparison would show.
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(x[i], points[i] * (1.0 / hi)) << i;
    vec_free(x);
}

// ---- Whole runs on awkward data ---------------------------------------

TEST_F(ExchangeFiles, DataOfAnyFiniteMagnitudeGivesAFiniteEmbedding) {
    // 1e-310: every value subnormal; 1e300: distances beyond the largest double.
    for (double scale : {1e-310, 1e-300, 1.0, 1e300}) {
        TempDir dir;
        clusters(24, 3, scale).write(dir.file("data.dat"));
        ASSERT_EQ(run(dir), 0) << scale << "\n" << output;
        // Covers the error values printed during the iterations; the checks on the file below see
        // only the final numbers.
        EXPECT_EQ(output.find("nan"), std::string::npos) << scale << "\n" << output;
        const Result r = read_result(dir.file("result.dat"));
        EXPECT_EQ(r.n, 24);
        EXPECT_TRUE(all_finite(r.embedding)) << scale;
        EXPECT_TRUE(all_finite(r.cost)) << scale;
        // The clusters stay apart: the embedding is not collapsed to a point.
        double spread = 0.0;
        // std::max keeps spread when the other value is NaN, so this loop would pass over NaN
        // coordinates. The all_finite checks above are what catch them.
        for (double v : r.embedding) spread = std::max(spread, std::fabs(v));
        EXPECT_GT(spread, 1.0) << scale;
    }
}

TEST_F(ExchangeFiles, PerplexityAboveWhatThePointsAllowIsWarnedAboutAndRuns) {
    struct Case {
        double perplexity;
        double spec;
        bool warned;
    } cases[] = {
        {9.0, 1.0, false},  // 10 points: 9 others at most
        {9.5, 1.0, true},  {10.0, 1.0, true},
        {1e6, 1.0, true},  {1e6, 0.5, false},  // random walks: the perplexity is not used
    };
    for (const Case& c : cases) {
        TempDir dir;
        DataFile f = clusters(10, 2, 1.0, c.perplexity);
        // 1.0 embeds every point on the Gaussian path, where the perplexity matters; 0.5 takes the
        // random walks, so even 1e6 must pass without a warning.
        f.landmark_spec = c.spec;
        f.write(dir.file("data.dat"));
        ASSERT_EQ(run(dir), 0) << c.perplexity << "\n" << output;
        // The warning is one line on stderr; stdout keeps its fixed lines.
        char warning[160];
        // %g gives the shortest form: 9.5 appears as "9.5", 10.0 as "10" and 1e6 as "1e+06".
        std::snprintf(warning, sizeof warning,
                      "Warning: perplexity %g is more than 10 points allow (at most 9); the "
                      "affinities come out as even as they can be.\n",
                      c.perplexity);
        EXPECT_EQ(errors, c.warned ? warning : "") << c.perplexity;
        EXPECT_EQ(output.find("Warning"), std::string::npos) << output;
        // The fixed lines are those of the Gaussian path, so the random-walk case is not held to
        // them. regex_match has to cover the whole output, so one extra line fails the test.
        if (c.spec == 1.0) {
            EXPECT_TRUE(std::regex_match(output, std::regex(gaussian_run_lines(10, 2, 2))))
                << output;
        }
        EXPECT_TRUE(all_finite(read_result(dir.file("result.dat")).embedding));
    }
}

TEST_F(ExchangeFiles, RefusedDataLeavesNoResult) {
    TempDir dir;
    DataFile f = clusters(10, 2, 1.0, std::numeric_limits<double>::quiet_NaN());
    f.write(dir.file("data.dat"));
    EXPECT_EQ(run(dir), 1);
    // rfind with position 0 finds the text only at the very start, so this also shows that nothing
    // was printed before the error.
    EXPECT_EQ(output.rfind("Error: perplexity NaN", 0), 0u) << output;
    EXPECT_FALSE(fs::exists(dir.path() / "result.dat"));
    EXPECT_TRUE(stray_files(dir).empty());
}

// ---- What sits at the names -------------------------------------------

TEST_F(ExchangeFiles, DataFileThatIsNotARegularFileIsRefusedAtOnce) {
    struct Case {
        const char* kind;
        // A plain function pointer, which the lambdas convert to because they capture nothing.
        // They return void so that ASSERT_EQ can be used in them; a failed one leaves only the
        // lambda, not the test.
        void (*make)(const std::string& path);
        const char* message;
    } cases[] = {
        {"FIFO without a writer",
         [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "Error: data file is not a regular file.\n"},
        {"link to a character device",
         [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         "Error: data file is not a regular file.\n"},
        {"directory", [](const std::string& p) { fs::create_directory(p); },
         "Error: could not open data file.\n"},
        {"dangling link", [](const std::string& p) { ASSERT_EQ(symlink("nowhere", p.c_str()), 0); },
         "Error: could not open data file.\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        c.make(dir.file("data.dat"));
        // Opening a FIFO for reading normally waits for a writer, and /dev/zero never reaches an
        // end, so a run that didn't check the file's type would hang here instead of failing.
        EXPECT_EQ(run(dir), 1) << c.kind;
        EXPECT_EQ(output, c.message) << c.kind;
        EXPECT_FALSE(fs::exists(dir.path() / "result.dat")) << c.kind;
    }
}

TEST_F(ExchangeFiles, ResultReplacesALinkInsteadOfWritingThroughIt) {
    TempDir dir;
    clusters(12, 2, 1.0).write(dir.file("data.dat"));
    const std::string victim = dir.file("victim");
    DataFile::write_bytes(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), dir.file("result.dat").c_str()), 0);
    ASSERT_EQ(run(dir), 0) << output;
    // Writing through the link would have replaced these bytes with the result.
    EXPECT_EQ(read_file(victim), "keep me");
    // symlink_status does not follow links. Plain is_regular_file on the path would also be true
    // for a link that still pointed at the victim.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "result.dat")));
    EXPECT_EQ(read_result(dir.file("result.dat")).n, 12);
}

TEST_F(ExchangeFiles, ResultReplacesAFifoWithoutWaitingForAReader) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("result.dat").c_str(), 0600), 0);
    const double embedding[] = {1.0, 2.0};
    const int32_t rows[] = {0};
    const double cost[] = {0.5};
    testing::internal::CaptureStdout();
    // Opening a FIFO for writing normally blocks until someone reads, and nobody does here, so
    // writing into it would hang the test.
    ASSERT_EQ(save_result_to(dir.file("result.dat").c_str(), embedding, rows, cost, 1, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Wrote the 1 x 2 data matrix successfully!\n");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.path() / "result.dat")));
    EXPECT_EQ(read_result(dir.file("result.dat")).embedding, std::vector<double>({1.0, 2.0}));
}

TEST_F(ExchangeFiles, AResultThatCannotReplaceItsNameIsFoundBeforeTheRun) {
    // A directory at the name: the rename at the end could not replace it.
    TempDir dir;
    clusters(12, 2, 1.0).write(dir.file("data.dat"));
    fs::create_directory(dir.path() / "result.dat");
    EXPECT_EQ(run(dir), 1);
    // The error directly follows the line about the data, with no "Computing" line between them:
    // the result's name is tried before the long work starts.
    EXPECT_EQ(output, "Read the 12 x 2 data matrix successfully!\n"
                      "Error: could not open data file.\n");
    EXPECT_TRUE(fs::is_directory(dir.path() / "result.dat"));
    EXPECT_TRUE(stray_files(dir).empty());
    // A folder where no file can be made: the same, before the run.
    TempDir other;
    clusters(12, 2, 1.0).write(other.file("data.dat"));
    testing::internal::CaptureStdout();
    // Called directly because run always puts the result in the data's own folder, and here it has
    // to go to a folder that does not exist.
    const int status = embed_exchange_files(other.file("data.dat").c_str(),
                                            (other.path() / "missing" / "result.dat").c_str());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Read the 12 x 2 data matrix successfully!\n"
              "Error: could not open data file.\n");
    // A link to a directory is a link, replaced like a file.
    TempDir linked;
    clusters(12, 2, 1.0).write(linked.file("data.dat"));
    fs::create_directory(linked.path() / "elsewhere");
    fs::create_directory_symlink(linked.path() / "elsewhere", linked.path() / "result.dat");
    ASSERT_EQ(run(linked), 0) << output;
    EXPECT_EQ(read_result(linked.file("result.dat")).n, 12);
    // Only the link was replaced; the directory it pointed to is still there.
    EXPECT_TRUE(fs::is_directory(linked.path() / "elsewhere"));
}

// Threads that cannot be created (a process limit): one error line before
// the work, status 1, no result. The pool's thread maker stands in for the
// limit, which the system does not apply to every user.
std::thread refuse_thread(std::function<void()>) {
    // The same error code std::thread reports when the system refuses a thread. Its text is the
    // "Resource temporarily unavailable" that the test expects in the error line.
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

TEST_F(ExchangeFiles, ThreadsThatCannotBeCreatedEndTheRunWithOneLine) {
    TempDir dir;
    clusters(12, 2, 1.0).write(dir.file("data.dat"));
    // Workers kept from an earlier run could serve this one without any new thread being made, so
    // they are stopped before the refusing maker is set.
    stop_workers();
    set_thread_maker(refuse_thread);
    embedder_options options;
    embedder_default_options(&options);
    options.threads = 2;
    const int status = run(dir, &options);
    // Restored before the first check, so a failing assertion can't leave the refusing maker to
    // later tests; the second run below needs it gone too.
    set_thread_maker(nullptr);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "Read the 12 x 2 data matrix successfully!\n"
                      "Error: could not start 2 threads (Resource temporarily unavailable).\n");
    EXPECT_FALSE(fs::exists(dir.path() / "result.dat"));
    EXPECT_TRUE(stray_files(dir).empty());
    // Once threads can be had again, the same run succeeds.
    ASSERT_EQ(run(dir, &options), 0) << output;
    EXPECT_EQ(read_result(dir.file("result.dat")).n, 12);
}

TEST_F(ExchangeFiles, FailedReplacementLeavesNoTemporaryFile) {
    TempDir dir;
    fs::create_directory(dir.path() / "result.dat");
    const double v[] = {0, 0};
    const int32_t i[] = {0};
    testing::internal::CaptureStdout();
    // v serves as both the embedding (two values) and the cost (its first value), as the content
    // does not matter here.
    EXPECT_NE(save_result_to(dir.file("result.dat").c_str(), v, i, v, 1, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: could not open data file.\n");
    EXPECT_TRUE(stray_files(dir).empty());
    EXPECT_TRUE(fs::is_directory(dir.path() / "result.dat"));
}

TEST_F(ExchangeFiles, AReaderSeesTheOldResultOrTheWholeNewOne) {
    // Results of 20000 x 3 (about 0.6 MB) written over each other while a
    // reader keeps reading the file: every read is one complete result.
    TempDir dir;
    const std::string path = dir.file("result.dat");
    const int32_t n = 20000, d = 3;
    std::vector<double> embedding(static_cast<size_t>(n) * d), cost(n);
    std::vector<int32_t> rows(n);
    std::iota(rows.begin(), rows.end(), 0);
    // One value fills both the embedding and the costs, so the first and last double of a complete
    // file are equal, and a mix of two versions shows as a difference between them.
    auto write_version = [&](double value) {
        std::fill(embedding.begin(), embedding.end(), value);
        std::fill(cost.begin(), cost.end(), value);
        return save_result_to(path.c_str(), embedding.data(), rows.data(), cost.data(), n, d);
    };
    testing::internal::CaptureStdout();
    // Written before the reader starts, so the name exists from its first read on.
    ASSERT_EQ(write_version(0.0), 0);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::string b = read_file(path);
            reads.fetch_add(1);
            // For 20000 x 3 that is 8 + 480000 + 80000 + 160000 = 720008 bytes.
            const size_t expected = 8 + 8 * size_t(n) * d + 4 * size_t(n) + 8 * size_t(n);
            double first = 0.0, last = 0.0;
            if (b.size() == expected) {
                std::memcpy(&first, b.data() + 8, 8);
                std::memcpy(&last, b.data() + expected - 8, 8);
            }
            // The size is tested as well because first and last both stay 0.0, and so equal, when
            // a read has the wrong length.
            if (b.size() != expected || first != last) torn.fetch_add(1);
        }
    });
    for (int v = 1; v <= 30; ++v) ASSERT_EQ(write_version(v), 0);
    done.store(true);
    // The reader uses this function's variables by reference, so it has to end before they go, and
    // before its counts are final.
    reader.join();
    testing::internal::GetCapturedStdout();
    // Without at least one read, a count of zero torn ones would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_TRUE(stray_files(dir).empty());
}

}  // namespace
