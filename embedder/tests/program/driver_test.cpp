// The 15-bit generator, landmark choice, the exchange files and the program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <regex>
#include <set>

#include "embedder.h"
#include "platform/cpu.h"
#include "io/exchange.h"
#include "support/parallel.h"
#include "test_support.h"

namespace {

using namespace embtest;

// Checks a landmark-based embedding program on two levels: its functions called directly in the
// test process, and the whole program run as a separate process. The direct tests seed the shared
// 15-bit generator before drawing from it, since shuffles and landmark choices consume the same
// sequence and match only from the same state. For the file tests, a DataFile is built in memory
// and written to a temporary directory, then loaded or fed to the program, and the returned
// fields, result bytes and printed lines are compared exactly. Refused input must give an error
// line and a failure code, and a refused load must leave no data buffer behind.
TEST(Uniform15, DefaultSequenceIsTheClassicRuntimeSequence) {
    // From state 1 the first step gives 1 * 214013 + 2531011 = 2745024, and 2745024 >> 16 is 41,
    // the first expected value.
    uniform15_seed(1);
    // The first values of the classic generator seeded with 1.
    const int32_t expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
    for (int32_t value : expected) EXPECT_EQ(uniform15_next(), value);
}

// Runs a second copy of the recurrence in lockstep with the generator, so one skipped or extra
// step fails at the iteration where it happens.
TEST(Uniform15, SeedingSetsTheStateAndValuesStayIn15Bits) {
    uniform15_seed(12345);
    uint32_t state = 12345;
    for (int i = 0; i < 100000; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, which the recurrence relies on; a signed state
        // would overflow with undefined behaviour.
        state = state * 214013u + 2531011u;
        const int32_t v = uniform15_next();
        // The value is bits 16 to 30 of the state. The mask drops bit 31, which keeps the result
        // within 0..32767.
        ASSERT_EQ(v, static_cast<int32_t>((state >> 16) & 0x7FFF));
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 32767);
    }
}

TEST(RandomPermutation, MatchesAHandDerivedShuffle) {
    // Draws 41, 18467, 6334, 26500 give swaps (1,4), (3,3), (1,2), (0,1).
    uniform15_seed(1);
    int32_t perm[5];
    random_permutation(perm, 5);
    // The swap partners equal the draws modulo 5, 4, 3 and 2, from the last position down. 0 1 2 3
    // 4 becomes 0 4 2 3 1 after (1,4), stays so after (3,3), becomes 0 2 4 3 1 after (1,2) and 2 0
    // 4 3 1 after (0,1).
    const int32_t expected[] = {2, 0, 4, 3, 1};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(perm[i], expected[i]) << i;
}

// A single draw is at most 32767, so positions up to 99999 show whether the shuffle stays a
// permutation when the count exceeds the generator's range.
TEST(RandomPermutation, LargeCountsStayPermutations) {
    uniform15_seed(1);
    const int32_t m = 100000;  // above the generator's range
    std::vector<int32_t> perm(m);
    random_permutation(perm.data(), m);
    // Sorting a copy proves that each of 0..m-1 occurs exactly once. The sorted copy is also the
    // identity, so the last check fails if the shuffle moved nothing.
    std::vector<int32_t> sorted = perm;
    std::sort(sorted.begin(), sorted.end());
    for (int32_t i = 0; i < m; ++i) ASSERT_EQ(sorted[i], i);
    EXPECT_NE(perm, sorted);
}

// One landmark request given as a share of the points, with the count it must round to.
struct FractionCase {
    int32_t n;
    double spec;
    int32_t count;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of FractionCase; otherwise failures show raw bytes.
void PrintTo(const FractionCase& c, std::ostream* os) {
    *os << "fraction " << c.spec << " of " << c.n << " points: " << c.count << " landmarks";
}

class LandmarkFraction : public ::testing::TestWithParam<FractionCase> {};

// The products 10 * 0.25 = 2.5, 6 * 0.25 = 1.5 and 4 * 0.125 = 0.5 are exact in binary, so these
// cases hit true halves and must give 3, 2 and 1. A spec of 1.0 still counts as a fraction: 7
// points give 7 landmarks, not one.
TEST_P(LandmarkFraction, RoundsHalfUpAndTakesThePermutationPrefix) {
    const auto& c = GetParam();
    uniform15_seed(1);
    std::vector<int32_t> perm(c.n);
    random_permutation(perm.data(), c.n);

    // Seeding again puts the generator back where the reference permutation started; without it
    // the landmarks would come from later draws and the prefix would not match.
    uniform15_seed(1);
    int32_t* index = nullptr;
    int32_t count = 0;
    ASSERT_EQ(choose_landmarks(c.n, c.spec, &index, &count), 0);
    ASSERT_EQ(count, c.count);
    for (int32_t r = 0; r < count; ++r) EXPECT_EQ(index[r], perm[r]);
    // choose_landmarks allocated the list, and the caller releases it with free.
    std::free(index);
}

INSTANTIATE_TEST_SUITE_P(Cases, LandmarkFraction,
                         ::testing::Values(FractionCase{10, 0.25, 3}, FractionCase{6, 0.25, 2},
                                           FractionCase{7, 1.0, 7}, FractionCase{4, 0.125, 1},
                                           FractionCase{1000, 0.5, 500}),
                         [](const auto& param_info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs them unique. The spec is left out because its
                             // decimal point is not allowed.
                             return "n" + std::to_string(param_info.param.n) + "_count" +
                                    std::to_string(param_info.param.count);
                         });

// 3 * 0.1 is about 0.3 and rounds to 0 landmarks. The refusal must leave the caller's pointer
// null, so there is nothing to free.
TEST(LandmarkChoice, RefusesAFractionThatSelectsNothing) {
    testing::internal::CaptureStdout();
    int32_t* index = nullptr;
    int32_t count = 0;
    EXPECT_NE(choose_landmarks(3, 0.1, &index, &count), 0);
    EXPECT_EQ(index, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: landmark fraction 0.1 of 3 points selects no landmarks.\n");
}

// A spec above 1 is a count, cut to a whole number: 3.9 means 3 landmarks. The caller supplies the
// list, which is kept as given, including the repeated index 4.
TEST(LandmarkChoice, CountKeepsTheListAndRefusesIndicesOutOfRange) {
    int32_t* index = static_cast<int32_t*>(std::malloc(3 * sizeof(int32_t)));
    index[0] = 4;
    index[1] = 0;
    index[2] = 4;
    int32_t count = 0;
    ASSERT_EQ(choose_landmarks(5, 3.9, &index, &count), 0);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(index[0], 4);
    EXPECT_EQ(index[2], 4);

    // With 5 points the valid indices are 0..4, so 5 is the first value past the end; -1 below
    // tests the other side. The list stays with the caller after a refusal, which is why it can be
    // changed and used again.
    index[1] = 5;
    testing::internal::CaptureStdout();
    EXPECT_NE(choose_landmarks(5, 3.0, &index, &count), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: landmark index 5 at position 1 lies outside 0..4.\n");
    index[1] = -1;
    testing::internal::CaptureStdout();
    EXPECT_NE(choose_landmarks(5, 3.0, &index, &count), 0);
    // The text is not compared here, but the capture still has to end: GoogleTest holds one stdout
    // capture at a time, and starting another while it is open aborts the run.
    testing::internal::GetCapturedStdout();
    std::free(index);
}

// Builds a file whose matrix holds 0, 0.5, 1, 1.5 and so on: every value is distinct and exact in
// binary, so a misplaced element shows up under plain equality. The index list stays empty, and
// the output dimensions and perplexity keep DataFile's defaults.
DataFile small_file(int32_t n, int32_t d, double spec) {
    DataFile f;
    f.n = n;
    f.d = d;
    f.landmark_spec = spec;
    // The cast makes the product size_t, so it is not computed in 32 bits.
    f.matrix.resize(static_cast<size_t>(n) * d);
    for (size_t i = 0; i < f.matrix.size(); ++i) f.matrix[i] = 0.5 * static_cast<double>(i);
    return f;
}

// Owns what a load puts into the input. The two buffers need different release functions, vec_free
// for the matrix and free for the index list. Do not copy it: both copies would release the same
// pointers.
struct LoadedInput {
    // Zero-initialised, so that after a refused load the destructor and the null checks see null
    // pointers and not leftover stack contents.
    embedder_input in{};
    ~LoadedInput() {
        vec_free(in.data);
        std::free(in.landmark_index);
    }
};

TEST(LoadInput, ReadsHeaderMatrixAndIndexList) {
    TempDir dir;
    // The spec 5.7 announces 5 indices, the same cut to a whole number as in the landmark choice,
    // while the loaded input must still carry 5.7 itself.
    DataFile f = small_file(6, 3, 5.7);
    f.index = {5, 4, 3, 2, 1};
    f.write(dir.file("data.dat"));
    LoadedInput l;
    testing::internal::CaptureStdout();
    ASSERT_EQ(load_input_from(dir.file("data.dat").c_str(), &l.in), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Read the 6 x 3 data matrix successfully!\n");
    EXPECT_EQ(l.in.point_count, 6);
    EXPECT_EQ(l.in.input_dims, 3);
    EXPECT_EQ(l.in.output_dims, 2);
    EXPECT_EQ(l.in.perplexity, 30.0);
    EXPECT_EQ(l.in.landmark_spec, 5.7);
    // The matrix must start on a 32-byte boundary, which plain malloc does not promise.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l.in.data) % 32, 0u);
    for (size_t i = 0; i < f.matrix.size(); ++i) EXPECT_EQ(l.in.data[i], f.matrix[i]);
    ASSERT_NE(l.in.landmark_index, nullptr);
    for (int r = 0; r < 5; ++r) EXPECT_EQ(l.in.landmark_index[r], 5 - r);
}

TEST(LoadInput, IgnoresTrailingBytesForAFractionAndAcceptsAReadOnlyFile) {
    TempDir dir;
    DataFile f = small_file(4, 2, 1.0);
    f.index = {1, 2, 3};  // present but not read
    f.write(dir.file("data.dat"));
    // Without write permission, a loader that asked for write access would be refused, unless the
    // tests run as a user exempt from permission checks.
    chmod(dir.file("data.dat").c_str(), 0444);
    LoadedInput l;
    testing::internal::CaptureStdout();
    ASSERT_EQ(load_input_from(dir.file("data.dat").c_str(), &l.in), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(l.in.landmark_index, nullptr);
    EXPECT_EQ(l.in.point_count, 4);
}

// The name only labels a failure. The bytes are the whole file, and the message is the complete
// expected output, newline included.
struct BadFileCase {
    const char* name;
    std::string bytes;
    const char* message;
};

// Leaves the matrix empty whatever n and d claim, so a case can announce huge sizes without
// allocating them.
std::string header_only(int32_t n, int32_t d, int32_t o, double perp, double spec) {
    DataFile f;
    f.n = n;
    f.d = d;
    f.out_dims = o;
    f.perplexity = perp;
    f.landmark_spec = spec;
    return f.bytes();
}

std::vector<BadFileCase> bad_files() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::string full = small_file(4, 2, 3.0).bytes();  // promises 3 indices, holds none
    std::string truncated = small_file(4, 2, 1.0).bytes();
    // Drops the last byte of the 4 * 2 * 8 = 64 matrix bytes, the smallest possible shortage.
    truncated.resize(truncated.size() - 1);
    // Several cases break more than one rule, so the messages also fix the order of the checks. A
    // NaN perplexity with no matrix behind it must be reported as the perplexity, and a landmark
    // count of 3e9, above the 32-bit maximum 2147483647, as too large and not as a missing list.
    // The output limit is the larger of the input dimensions and 3: 5 inputs allow 5, so 6 is
    // refused.
    return {
        {"empty", "", "Error: data file is shorter than its 28-byte header.\n"},
        {"short header", header_only(4, 2, 2, 30, 1).substr(0, 20),
         "Error: data file is shorter than its 28-byte header.\n"},
        {"zero points", header_only(0, 2, 2, 30, 1),
         "Error: data file header has point count 0, input dimensions 2 and output dimensions "
         "2; all must be positive.\n"},
        {"negative dims", header_only(4, -1, 2, 30, 1),
         "Error: data file header has point count 4, input dimensions -1 and output dimensions "
         "2; all must be positive.\n"},
        {"zero output dims", header_only(4, 2, 0, 30, 1),
         "Error: data file header has point count 4, input dimensions 2 and output dimensions "
         "0; all must be positive.\n"},
        {"nan spec", header_only(4, 2, 2, 30, nan),
         "Error: landmark fraction or count in data file is not a positive number.\n"},
        {"infinite spec", header_only(4, 2, 2, 30, inf),
         "Error: landmark fraction or count in data file is not a positive number.\n"},
        {"zero spec", header_only(4, 2, 2, 30, 0.0),
         "Error: landmark fraction or count in data file is not a positive number.\n"},
        {"negative spec", header_only(4, 2, 2, 30, -2.0),
         "Error: landmark fraction or count in data file is not a positive number.\n"},
        {"matrix overflows 32 bits", header_only(100000, 100000, 2, 30, 1),
         "Error: data matrix of 100000 x 100000 values is too large.\n"},
        {"matrix larger than file", header_only(1000, 1000, 2, 30, 1),
         "Error: data file is shorter than its 1000 x 1000 data matrix.\n"},
        {"matrix one byte short", truncated,
         "Error: data file is shorter than its 4 x 2 data matrix.\n"},
        {"index list missing", full,
         "Error: data file is shorter than its list of 3 landmark indices.\n"},
        {"huge landmark count", small_file(4, 2, 3e9).bytes(),
         "Error: landmark count in data file is too large.\n"},
        {"nan perplexity", header_only(4, 2, 2, nan, 1),
         "Error: perplexity NaN in data file (header bytes 12-19) is not a finite positive "
         "number.\n"},
        {"infinite perplexity", header_only(4, 2, 2, inf, 1),
         "Error: perplexity +Inf in data file (header bytes 12-19) is not a finite positive "
         "number.\n"},
        {"minus infinite perplexity", header_only(4, 2, 2, -inf, 1),
         "Error: perplexity -Inf in data file (header bytes 12-19) is not a finite positive "
         "number.\n"},
        {"zero perplexity", header_only(4, 2, 2, 0.0, 1),
         "Error: perplexity 0 in data file (header bytes 12-19) is not a finite positive "
         "number.\n"},
        {"negative perplexity", header_only(4, 2, 2, -5.0, 1),
         "Error: perplexity -5 in data file (header bytes 12-19) is not a finite positive "
         "number.\n"},
        // A 52-byte file must not ask for gigabytes of embedding.
        {"output dims beyond 3 and the input's", header_only(1, 3, 2147483647, 30, 1),
         "Error: data file asks for 2147483647 output dimensions; at most 3 (the input "
         "dimensions or 3, whichever is larger).\n"},
        {"output dims beyond the input's", header_only(4, 5, 6, 30, 1),
         "Error: data file asks for 6 output dimensions; at most 5 (the input dimensions or 3, "
         "whichever is larger).\n"},
    };
}

TEST(LoadInput, RefusesInvalidFilesWithOneLine) {
    TempDir dir;
    for (const BadFileCase& c : bad_files()) {
        DataFile::write_bytes(dir.file("data.dat"), c.bytes);
        LoadedInput l;
        testing::internal::CaptureStdout();
        EXPECT_NE(load_input_from(dir.file("data.dat").c_str(), &l.in), 0) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message) << c.name;
        // A refusal must not hand back a buffer, even when the fault lies behind the matrix, as
        // with the missing index list.
        EXPECT_EQ(l.in.data, nullptr) << c.name;
    }
}

// Position = row * 3 + column, so 5 is row 1, column 2 and 10 is row 3, column 1. With a single
// bad value a loader that reports the last one found would pass, hence the second NaN at position
// 11.
TEST(LoadInput, RefusesAValueThatIsNotFiniteNamingItsPosition) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        size_t at;  // position in the 4 x 3 matrix, row-major
        double value;
        const char* message;
    } cases[] = {
        {0, nan,
         "Error: data matrix value at row 0, column 0 (counting from 0) is NaN; every value "
         "must be finite.\n"},
        {5, inf,
         "Error: data matrix value at row 1, column 2 (counting from 0) is +Inf; every value "
         "must be finite.\n"},
        {10, -inf,
         "Error: data matrix value at row 3, column 1 (counting from 0) is -Inf; every value "
         "must be finite.\n"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        DataFile f = small_file(4, 3, 1.0);
        f.matrix[c.at] = c.value;
        f.matrix[11] = nan;  // a later one is not reported
        f.write(dir.file("data.dat"));
        LoadedInput l;
        testing::internal::CaptureStdout();
        EXPECT_NE(load_input_from(dir.file("data.dat").c_str(), &l.in), 0) << c.at;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(l.in.data, nullptr);
    }
}

// The limit is max(input dimensions, 3), so 1 input dimension may ask for 3 outputs, more than it
// has, and 7 may ask for 7. These are the largest accepted values; the refused ones are among the
// bad files.
TEST(LoadInput, AcceptsUpToThreeOutputDimensionsOrTheInputs) {
    TempDir dir;
    for (auto [d, out] : {std::pair{1, 3}, std::pair{2, 3}, std::pair{7, 7}}) {
        DataFile f = small_file(4, d, 1.0);
        f.out_dims = out;
        f.write(dir.file("data.dat"));
        LoadedInput l;
        testing::internal::CaptureStdout();
        EXPECT_EQ(load_input_from(dir.file("data.dat").c_str(), &l.in), 0) << d << " " << out;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(l.in.output_dims, out);
    }
}

TEST(LoadInput, MissingFileGivesTheOpenError) {
    TempDir dir;
    LoadedInput l;
    testing::internal::CaptureStdout();
    EXPECT_NE(load_input_from(dir.file("data.dat").c_str(), &l.in), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: could not open data file.\n");
}

// The layout is packed: an 8-byte header, 48 bytes of embedding from 8, 12 bytes of indices from
// 56 and 24 bytes of costs from 68, 92 in all. Padding the costs to a multiple of 8 would change
// the format.
TEST(SaveResult, WritesTheExactLayout) {
    TempDir dir;
    const double embedding[] = {1.5, -2.0, 3.25, 4.0, 5.0, -6.5};
    const int32_t index[] = {7, 0, 3};
    const double cost[] = {0.25, 0.5, 0.75};
    testing::internal::CaptureStdout();
    ASSERT_EQ(save_result_to(dir.file("result.dat").c_str(), embedding, index, cost, 3, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Wrote the 3 x 2 data matrix successfully!\n");
    const std::string b = read_file(dir.file("result.dat"));
    ASSERT_EQ(b.size(), 8u + 8 * 3 * 2 + 4 * 3 + 8 * 3);
    int32_t header[2];
    // Copied out with memcpy because the string's bytes need not be aligned for int32_t.
    std::memcpy(header, b.data(), 8);
    EXPECT_EQ(header[0], 3);
    EXPECT_EQ(header[1], 2);
    EXPECT_EQ(std::memcmp(b.data() + 8, embedding, sizeof embedding), 0);
    EXPECT_EQ(std::memcmp(b.data() + 56, index, sizeof index), 0);
    EXPECT_EQ(std::memcmp(b.data() + 68, cost, sizeof cost), 0);
}

TEST(SaveResult, UnwritableResultGivesTheOpenError) {
    TempDir dir;
    // A directory of that name cannot be opened for writing by any user, so this fails even where
    // permission bits would be ignored.
    std::filesystem::create_directory(dir.path() / "result.dat");
    const double v[] = {0, 0};
    const int32_t i[] = {0};
    testing::internal::CaptureStdout();
    EXPECT_NE(save_result_to(dir.file("result.dat").c_str(), v, i, v, 1, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: could not open data file.\n");
}

// ---- The program, run as a process -------------------------------------

int count_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    // rfind with position 0 can match only at the start of the string, which makes it a
    // starts-with test.
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.rfind(prefix, 0) == 0;
    }));
}

// A banner format as a pattern for one line, the MHz value left open.
std::string line_pattern(const char* format) {
    std::string pattern;
    // Stops at the newline because the lines compared against the pattern have had theirs removed.
    for (const char* c = format; *c != '\0' && *c != '\n'; ++c) {
        if (c[0] == '%' && c[1] == 'd') {
            pattern += "[0-9]+";
            // Steps over the 'd'; the loop's own increment covers the '%'. A format "x.y %d MHz"
            // thus becomes "x\.y [0-9]+ MHz".
            ++c;
        } else {
            // Literal characters with a meaning in regular expressions are escaped, or a dot would
            // match any character and a bracket could make the pattern invalid.
            if (std::strchr("\\^$.|?*+()[]{}", *c) != nullptr) pattern += '\\';
            pattern += *c;
        }
    }
    return pattern;
}

// The banner line this machine's processor code prints, as a pattern; empty
// when the code prints none (the program then starts with its first step).
std::string banner_pattern() {
    const char* format = processor_banner_format(query_processor_code());
    return format == nullptr ? std::string() : line_pattern(format);
}

// Checks the banner at the head of `lines` and removes it.
void expect_banner_and_drop_it(std::vector<std::string>& lines) {
    // A failed ASSERT in here returns from this helper only and the calling test goes on, so
    // callers must check the number of lines themselves before indexing.
    const std::string pattern = banner_pattern();
    if (pattern.empty()) {
        // Where no banner is expected, output without any line passes, but a first line that
        // starts like a banner is a failure.
        ASSERT_TRUE(lines.empty() || lines[0].rfind("Detected ", 0) != 0) << lines[0];
        return;
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(pattern))) << lines[0] << " vs " << pattern;
    lines.erase(lines.begin());
}

// The patterns hold for the lines of codes other than this machine's.
TEST(Program, BannerPatternsMatchTheirLines) {
    for (int32_t code : {0, 1, 6, 9, 33, 64, 66}) {
        const char* format = processor_banner_format(code);
        ASSERT_NE(format, nullptr);
        char line[256];
        std::snprintf(line, sizeof line, format, 2394);
        std::string text(line);
        // Removes the format's trailing newline, which the pattern leaves out.
        text.pop_back();
        EXPECT_TRUE(std::regex_match(text, std::regex(line_pattern(format)))) << code;
        // regex_match must cover the whole text, so one extra character has to fail; a pattern
        // that accepted it would hide garbage after the banner.
        EXPECT_FALSE(std::regex_match(text + "x", std::regex(line_pattern(format)))) << code;
    }
}

TEST(Program, EmbedsAllPointsAndWritesTheResult) {
    TempDir dir;
    DataFile f;
    f.n = 30;
    f.d = 4;
    // 30 points allow a perplexity of at most 29, so the value is set below the default 30, which
    // would bring the warning.
    f.perplexity = 5.0;
    f.landmark_spec = 1.0;
    f.matrix = clustered_points(f.n, f.d);
    f.write(dir.file("data.dat"));

    const RunResult r = run_program(dir.path());
    EXPECT_EQ(r.status, 0) << r.output;
    auto lines = lines_of(r.output);
    expect_banner_and_drop_it(lines);
    ASSERT_GE(lines.size(), 7u) << r.output;
    EXPECT_EQ(lines[0], "Read the 30 x 4 data matrix successfully!");
    EXPECT_EQ(lines[1], "Computing Gaussian kernel...");
    EXPECT_EQ(lines[2].rfind("Affinities of input data computed in ", 0), 0u);
    EXPECT_EQ(lines[3], "Starting iterations...");
    // 1000 iterations reported every 50 give 20 timing lines and 20 error lines.
    EXPECT_EQ(count_prefix(lines, "Fifty iterations performed in "), 20);
    EXPECT_EQ(count_prefix(lines, "Iteration "), 20);
    EXPECT_EQ(lines.back(), "Wrote the 30 x 2 data matrix successfully!");
    EXPECT_EQ(lines[lines.size() - 2].rfind("Iteration 1000 (error = ", 0), 0u);

    const std::string b = read_file(dir.file("result.dat"));
    ASSERT_EQ(b.size(), 8u + 8 * 30 * 2 + 4 * 30 + 8 * 30);
    std::vector<int32_t> index(30);
    // The indices follow the 8-byte header and the 30 * 2 = 60 doubles, so they start at byte 488.
    std::memcpy(index.data(), b.data() + 8 + 8 * 60, 4 * 30);
    std::vector<int32_t> sorted = index;
    std::sort(sorted.begin(), sorted.end());
    for (int32_t i = 0; i < 30; ++i) EXPECT_EQ(sorted[i], i);
    // The landmarks come from the unseeded generator: a fixed permutation.
    uniform15_seed(1);
    std::vector<int32_t> perm(30);
    random_permutation(perm.data(), 30);
    // Equality also shows that the program draws nothing from the generator before choosing its
    // landmarks; an earlier draw would shift the whole permutation.
    EXPECT_EQ(index, perm);
}

TEST(Program, MissingDataFileFailsAfterTheBanner) {
    TempDir dir;
    const RunResult r = run_program(dir.path());
    EXPECT_NE(r.status, 0);
    auto lines = lines_of(r.output);
    expect_banner_and_drop_it(lines);
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_EQ(lines[0], "Error: could not open data file.");
    // A failed run must not leave a result file that could be taken for output.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "result.dat"));
}

// A calendar clock frozen by a time-faking library (as some test harnesses
// and containers do) must not hold the program in its clock measurement:
// the measurement gives up and the run goes on to its result.
TEST(Program, AFrozenCalendarClockDoesNotHoldTheProgram) {
    // The shell's command -v returns a non-zero status when faketime is not found, and the test is
    // then skipped, not failed.
    if (std::system("command -v faketime >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "faketime is not installed (scripts/setup-deps installs it)";
    TempDir dir;
    DataFile f = small_file(12, 3, 1.0);
    f.perplexity = 3.0;
    f.write(dir.file("data.dat"));
    // timeout ends a hung program with status 124. The sanitizer runtime
    // must be told that the time library is loaded ahead of it.
    const RunResult r = run_program(
        dir.path(),
        "ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" timeout 120 faketime -f "
        "'@2020-01-01 00:00:00 x0'");
    // Status 0 also rules out the 124 that timeout returns for a hung run.
    EXPECT_EQ(r.status, 0) << r.output;
    auto lines = lines_of(r.output);
    expect_banner_and_drop_it(lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Read the 12 x 3 data matrix successfully!");
    EXPECT_EQ(lines.back(), "Wrote the 12 x 2 data matrix successfully!");
}

TEST(Program, InvalidDataFileFailsWithoutAResult) {
    TempDir dir;
    // 10 * 0.01 = 0.1 rounds to 0. The file itself is well formed, so the refusal comes from the
    // landmark choice and not from the loader's checks.
    DataFile f = small_file(10, 2, 0.01);  // selects no landmarks
    f.write(dir.file("data.dat"));
    const RunResult r = run_program(dir.path());
    EXPECT_NE(r.status, 0);
    // Searched for within the output, not compared with all of it, because other lines may come
    // before the error.
    EXPECT_NE(r.output.find("Error: landmark fraction 0.01 of 10 points selects no landmarks.\n"),
              std::string::npos)
        << r.output;
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "result.dat"));
}

// Lines of the program's output other than a processor banner (there may be
// none, depending on the processor).
std::vector<std::string> lines_after_banner(const std::string& output) {
    std::vector<std::string> lines = lines_of(output);
    // Drops matching lines without checking them, unlike expect_banner_and_drop_it, for tests that
    // only care about what follows.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.rfind("Detected ", 0) == 0; }),
                lines.end());
    return lines;
}

TEST(Program, NonFiniteDataFailsWithOneLineAndNoResult) {
    TempDir dir;
    DataFile f = small_file(6, 2, 1.0);
    // In a matrix 2 columns wide, position 7 is row 3, column 1.
    f.matrix[7] = std::numeric_limits<double>::quiet_NaN();
    f.write(dir.file("data.dat"));
    const RunResult r = run_program(dir.path());
    EXPECT_EQ(r.status, 1);
    const auto lines = lines_after_banner(r.output);
    // Exactly one line: the message about a successful read must not appear when a value in the
    // matrix is refused.
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_EQ(lines[0],
              "Error: data matrix value at row 3, column 1 (counting from 0) is NaN; every value "
              "must be finite.");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "result.dat"));
}

TEST(Program, FifoAsDataFileIsRefusedWithoutWaitingForAWriter) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.file("data.dat").c_str(), 0600), 0);
    const RunResult r = run_program(dir.path());  // would block forever on a blocking open
    // The exact status matters: a run ended by a signal or a time limit would also be non-zero,
    // but would not be a refusal.
    EXPECT_EQ(r.status, 1);
    const auto lines = lines_after_banner(r.output);
    ASSERT_EQ(lines.size(), 1u) << r.output;
    EXPECT_EQ(lines[0], "Error: data file is not a regular file.");
}

TEST(Program, UnwritableResultFails) {
    TempDir dir;
    DataFile f = small_file(3, 2, 1.0);
    f.write(dir.file("data.dat"));
    // The data file is valid, so the run gets past reading and fails only on the result path.
    std::filesystem::create_directory(dir.path() / "result.dat");
    const RunResult r = run_program(dir.path());
    EXPECT_EQ(r.status, 1);
    // Found before the run: nothing is computed.
    EXPECT_EQ(lines_after_banner(r.output),
              std::vector<std::string>({"Read the 3 x 2 data matrix successfully!",
                                        "Error: could not open data file."}))
        << r.output;
}

TEST(Options, HelpStatesTheThreadCap) {
    char name[] = "embedder";
    char help[] = "--help";
    char* argv[] = {name, help};
    embedder_options options;
    testing::internal::CaptureStdout();
    // Help is reported as 1, which tells the caller to stop without treating the options as parsed
    // for a run.
    EXPECT_EQ(embedder_parse_options(2, argv, &options), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // The expected text is built from the constant and the limit found at run time, so it holds on
    // machines with any number of processors.
    EXPECT_NE(out.find("at most " + std::to_string(kThreadsPerHardwareThread) +
                       " per processor are used (" + std::to_string(thread_limit()) +
                       " here)\n"),
              std::string::npos)
        << out;
}

TEST(Program, PerplexityWarningGoesToStandardErrorOnly) {
    // 10 points allow a perplexity of at most 9.
    TempDir dir;
    DataFile f;
    f.n = 10;
    f.d = 3;
    f.perplexity = 50.0;
    f.matrix = clustered_points(f.n, f.d);
    f.write(dir.file("data.dat"));
    // The redirection sends standard error to a file, so r.output holds standard output alone and
    // the two streams can be checked apart.
    const RunResult r = run_program(dir.path(), "", "2>'" + dir.file("stderr.txt") + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(read_file(dir.file("stderr.txt")),
              "Warning: perplexity 50 is more than 10 points allow (at most 9); the affinities "
              "come out as even as they can be.\n");
    // Standard output: the banner and the fixed sequence of lines, no more.
    auto lines = lines_of(r.output);
    expect_banner_and_drop_it(lines);
    // Four opening lines, 20 pairs and the closing line make 45; the exact count catches any
    // warning that strays onto standard output.
    ASSERT_EQ(lines.size(), 4u + 40u + 1u) << r.output;
    EXPECT_EQ(lines[0], "Read the 10 x 3 data matrix successfully!");
    EXPECT_EQ(lines[1], "Computing Gaussian kernel...");
    EXPECT_EQ(lines[2].rfind("Affinities of input data computed in ", 0), 0u);
    EXPECT_EQ(lines[3], "Starting iterations...");
    for (size_t k = 0; k < 20; ++k) {
        EXPECT_EQ(lines[4 + 2 * k].rfind("Fifty iterations performed in ", 0), 0u) << k;
        EXPECT_EQ(lines[5 + 2 * k].rfind("Iteration " + std::to_string(50 * (k + 1)) + " (error = ", 0),
                  0u)
            << k;
    }
    EXPECT_EQ(lines.back(), "Wrote the 10 x 2 data matrix successfully!");
}

}  // namespace
