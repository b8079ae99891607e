// The program's options: the parser's table of accepted and refused
// arguments, and the program ending on a refusal before it reads anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "embedder.h"
#include "test_support.h"

namespace {

using namespace embtest;

// Drives the option parser through a table of command lines, then checks that the real program
// obeys a refusal. Each row becomes one test: its arguments are turned into an argv, parsed, and
// compared according to the result code, with the option values checked on success and the error
// line on refusal. The second part runs the program in a directory with a valid data file and
// expects exit status 2, an empty standard output and no result. A new option needs a field here,
// a comparison in the table test and rows for its limits.
struct OptionCase {
    std::vector<std::string> args;
    int32_t result;          // 0 sound, 1 help, 2 refused
    int32_t method;          // expected when sound
    // Kept apart from the seed so that --seed=0 can be told from no seed at all.
    int32_t seed_given;
    uint32_t seed;
    int32_t threads;
    const char* refusal;     // text the stderr line must contain when refused
    // This default and the next let rows that do not use the two options stop at the refusal text.
    int32_t init = EMBEDDER_INIT_PCA;  // expected when sound
    int32_t iterations = 0;
};

// Prints the case as its command line.
void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << "embedder";
    for (const std::string& a : c.args) *os << " '" << a << "'";
}

// A test name from the case's number and arguments: letters and digits
// kept, each run of anything else one '_'.
std::string option_case_name(const ::testing::TestParamInfo<OptionCase>& info) {
    // The index keeps names unique even when two rows differ only in punctuation. Row 12, with the
    // arguments --seed and -1, becomes case12_seed_1.
    std::string name = "case" + std::to_string(info.index);
    for (const std::string& a : info.param.args) {
        // The space put in front becomes the separator between arguments; the dashes after it add
        // nothing, because the name already ends in '_'.
        for (char ch : " " + a) {
            // isalnum is undefined for negative values, which a plain char can hold, hence the
            // cast. The name starts as "case" and a number, so back() below never meets an empty
            // string.
            if (std::isalnum(static_cast<unsigned char>(ch))) {
                name += ch;
            } else if (name.back() != '_') {
                name += '_';
            }
        }
    }
    return name;
}

class Options : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Options, ParsesOrRefusesWithOneLineNamingTheArgument) {
    const OptionCase& c = GetParam();
    std::vector<std::string> storage = {"embedder"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers are taken only after storage has its final size, since growing the vector would
    // move the strings and leave them dangling. storage also has to outlive the parse call.
    for (std::string& s : storage) argv.push_back(s.data());
    embedder_options options;
    embedder_default_options(&options);
    options.threads = -7;  // must be overwritten on success, kept on refusal
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int32_t result =
        embedder_parse_options(static_cast<int>(argv.size()), argv.data(), &options);
    // Both captures are ended before the first assertion, so a failing ASSERT cannot leave a
    // stream redirected for later tests.
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(result, c.result) << err;
    if (result == 0) {
        EXPECT_EQ(options.method, c.method);
        EXPECT_EQ(options.seed_given, c.seed_given);
        // Without --seed the value of options.seed is not part of what is checked, so only the
        // flag counts.
        if (c.seed_given) {
            EXPECT_EQ(options.seed, c.seed);
        }
        EXPECT_EQ(options.threads, c.threads);
        EXPECT_EQ(options.init, c.init);
        EXPECT_EQ(options.iterations, c.iterations);
        EXPECT_EQ(err, "");
    } else if (result == 1) {
        EXPECT_NE(out.find("usage: embedder"), std::string::npos);
    } else {
        // A refusal must leave the caller's options untouched, and the marker -7 shows it. Exactly
        // one newline means one error line, without the usage text after it.
        EXPECT_EQ(options.threads, -7);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
    }
}

// Where an option is repeated the last value wins, so --threads=1 --threads=2 gives 2. Limits are
// probed at their edges: 4294967295 is the largest 32-bit seed and 4294967296 is refused. Whether
// --init and --iterations are allowed depends on the final method, so the parser can judge them
// only after reading all arguments: --iterations 750 --method fast passes, while a later --method
// exact turns it into a refusal. Rows for help and refusals carry zeros that are not compared.
INSTANTIATE_TEST_SUITE_P(
    Table, Options,
    ::testing::Values(
        OptionCase{{}, 0, EMBEDDER_METHOD_EXACT, 0, 0, 0, ""},
        OptionCase{{"--method", "fast"}, 0, EMBEDDER_METHOD_FAST, 0, 0, 0, ""},
        OptionCase{{"--method=exact", "--seed=0"}, 0, EMBEDDER_METHOD_EXACT, 1, 0, 0, ""},
        OptionCase{{"--seed", "4294967295", "--threads", "3", "--method", "fast"}, 0,
                   EMBEDDER_METHOD_FAST, 1, 4294967295u, 3, ""},
        OptionCase{{"--threads=1", "--threads=2"}, 0, EMBEDDER_METHOD_EXACT, 0, 0, 2, ""},
        OptionCase{{"--help"}, 1, 0, 0, 0, 0, ""},
        OptionCase{{"--frob"}, 2, 0, 0, 0, 0, "'--frob'"},
        OptionCase{{"fast"}, 2, 0, 0, 0, 0, "'fast'"},
        OptionCase{{"-m", "fast"}, 2, 0, 0, 0, 0, "'-m'"},
        OptionCase{{"--method"}, 2, 0, 0, 0, 0, "--method needs a value"},
        OptionCase{{"--method", "quick"}, 2, 0, 0, 0, 0, "'quick'"},
        OptionCase{{"--method=Fast"}, 2, 0, 0, 0, 0, "'Fast'"},
        OptionCase{{"--seed", "-1"}, 2, 0, 0, 0, 0, "'-1'"},
        OptionCase{{"--seed", "4294967296"}, 2, 0, 0, 0, 0, "'4294967296'"},
        OptionCase{{"--seed", "12abc"}, 2, 0, 0, 0, 0, "'12abc'"},
        OptionCase{{"--seed="}, 2, 0, 0, 0, 0, "--seed must be"},
        OptionCase{{"--seed", " 5"}, 2, 0, 0, 0, 0, "' 5'"},
        OptionCase{{"--threads", "0"}, 2, 0, 0, 0, 0, "'0'"},
        OptionCase{{"--threads", "4097"}, 2, 0, 0, 0, 0, "'4097'"},
        OptionCase{{"--threads", "99999999999999999999"}, 2, 0, 0, 0, 0, "'99999999999999999999'"},
        OptionCase{{"--seed", "1", "--nope=2"}, 2, 0, 0, 0, 0, "'--nope=2'"},
        // The fast method's start and iteration count.
        OptionCase{{"--method", "fast", "--init", "random"}, 0, EMBEDDER_METHOD_FAST, 0, 0, 0, "",
                   EMBEDDER_INIT_RANDOM},
        OptionCase{{"--init=random", "--init=pca", "--method=fast"}, 0, EMBEDDER_METHOD_FAST, 0, 0,
                   0, "", EMBEDDER_INIT_PCA},
        OptionCase{{"--iterations", "750", "--method", "fast"}, 0, EMBEDDER_METHOD_FAST, 0, 0, 0, "",
                   EMBEDDER_INIT_PCA, 750},
        OptionCase{{"--method", "fast", "--iterations=1000000", "--init", "random"}, 0,
                   EMBEDDER_METHOD_FAST, 0, 0, 0, "", EMBEDDER_INIT_RANDOM, 1000000},
        OptionCase{{"--method", "fast", "--init"}, 2, 0, 0, 0, 0, "--init needs a value"},
        OptionCase{{"--method", "fast", "--init", "PCA"}, 2, 0, 0, 0, 0, "--init must be pca or random, not 'PCA'"},
        OptionCase{{"--method", "fast", "--init="}, 2, 0, 0, 0, 0, "--init must be"},
        OptionCase{{"--method", "fast", "--iterations"}, 2, 0, 0, 0, 0, "--iterations needs a value"},
        OptionCase{{"--method", "fast", "--iterations", "0"}, 2, 0, 0, 0, 0, "--iterations must be a whole number from 1 to 1000000, not '0'"},
        OptionCase{{"--method", "fast", "--iterations", "-5"}, 2, 0, 0, 0, 0, "'-5'"},
        OptionCase{{"--method", "fast", "--iterations", "2.5"}, 2, 0, 0, 0, 0, "'2.5'"},
        OptionCase{{"--method", "fast", "--iterations", "1e3"}, 2, 0, 0, 0, 0, "'1e3'"},
        OptionCase{{"--method", "fast", "--iterations", "1000001"}, 2, 0, 0, 0, 0, "'1000001'"},
        OptionCase{{"--method", "fast", "--iterations=99999999999999999999"}, 2, 0, 0, 0, 0, "'99999999999999999999'"},
        // The exact method's start and schedule are fixed, whatever the order.
        OptionCase{{"--init", "random"}, 2, 0, 0, 0, 0, "--init applies to --method fast only"},
        OptionCase{{"--iterations", "500", "--method", "exact"}, 2, 0, 0, 0, 0, "--iterations applies to --method fast only"},
        OptionCase{{"--method", "fast", "--iterations", "5", "--method", "exact"}, 2, 0, 0, 0, 0, "--iterations applies"}),
    option_case_name);

TEST(ProgramOptions, RefusalEndsBeforeTheDataFileIsRead) {
    TempDir dir;
    DataFile f;
    f.n = 20;
    f.d = 2;
    f.matrix = clustered_points(20, 2);
    // The data file is valid, so a refusal that came too late would show up as output or a result
    // file and not as a read error.
    f.write(dir.file("data.dat"));
    struct {
        const char* args;
        const char* named;
    } cases[] = {{"--method slow", "'slow'"},
                 {"--threads", "--threads needs a value"},
                 {"--method fast --iterations 0", "'0'"},
                 {"--init pca", "--init applies to --method fast only"},
                 {"--seed 1 extra", "'extra'"}};
    for (const auto& c : cases) {
        // The shell splits the argument text into words and creates stderr.txt in the program's
        // directory, emptying it for each case, so the newline count covers one run only.
        const RunResult r = run_program(dir.path(), "", std::string(c.args) + " 2>stderr.txt");
        const std::string err = read_file(dir.file("stderr.txt"));
        // Status 2 matches the parser's code for a refusal and differs from the 1 that the program
        // returns for a bad data file.
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_EQ(r.output, "") << c.args;  // not even the banner
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.named), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(dir.file("result.dat"))) << c.args;
    }
}

}  // namespace
