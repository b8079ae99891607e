// The program's options: parsing of "--method", "--seed", "--threads",
// "--init", "--iterations", "--save-map", "--add-to" and the serving options
// "--serve-map", "--input-ring" and "--output-ring". Every refusal is one
// line on stderr naming the argument, printed before the data file is
// touched.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "program/options.h"

#include "embedder.h"
#include "support/parallel.h"

namespace {

// Turns the command line into an embedder_options in one left-to-right pass, then checks the
// combinations that can only be judged once every argument has been seen. parse_options starts
// from default_options and works on a local copy, which reaches the caller only if nothing was
// refused. Numbers pass through whole_number, and a refusal leaves through refuse, whose result is
// also the parser's result. File and ring names are kept as pointers into argv, so argv must
// outlive the filled structure.
constexpr long long kMaxThreads = 4096;

// This is a printf format, not plain text: a literal percent sign is written twice, and the two %d
// take, in order, the threads allowed per processor and the resulting limit on this machine.
const char* const kUsage =
    "usage: embedder [--method exact|fast] [--seed N] [--threads N]\n"
    "                [--init pca|random] [--iterations N]   (these two: fast method)\n"
    "                [--save-map FILE | --add-to FILE]\n"
    "       embedder --serve-map FILE --input-ring IN --output-ring OUT [--threads N]\n"
    "Embeds the points of data.dat in the working directory and writes result.dat.\n"
    "  --method exact  every pair of points (the default)\n"
    "  --method fast   nearest neighbours and an FFT-interpolated repulsion, for\n"
    "                  large data sets in 1, 2 or 3 output dimensions\n"
    "  --init pca      start from the data's first principal components, scaled\n"
    "                  to a deviation of 1e-4 (the fast method's default)\n"
    "  --init random   start from a Gaussian drawn from the seed (the exact\n"
    "                  method's start)\n"
    "  --iterations N  exactly N iterations (1..1000000); the exaggerated phase\n"
    "                  lasts min(250, N / 3) of them. Without it: 1000, or in 1\n"
    "                  and 2 dimensions fewer from iteration 800 on once the\n"
    "                  error falls by less than 0.25 %% in 50 iterations\n"
    "  --seed N        start the optimiser from seed N (0..4294967295) instead of\n"
    "                  the calendar time: the same input, seed and method give the\n"
    "                  same result.dat on this machine (the exact method: for the\n"
    "                  same thread count; the fast method: on any thread count)\n"
    "  --threads N     use N threads (1..4096; default: one per processor this\n"
    "                  process may use); at most %d per processor are used (%d here)\n"
    "  --save-map FILE with --method fast, every point embedded: also write the\n"
    "                  map (points, embedding, settings) to FILE\n"
    "  --add-to FILE   place the points of data.dat on the map in FILE, which\n"
    "                  stays as it is, and write their positions to result.dat\n"
    "  --serve-map FILE  place the records of ring IN (D float64 values each) on\n"
    "                  the map in FILE as they arrive and write to ring OUT one\n"
    "                  record per input record (uint64 number, d float64\n"
    "                  position), until SIGINT, SIGTERM or an all-NaN record\n";

// A whole decimal number within [low, high], nothing else.
bool whole_number(const char* text, long long low, long long high, long long* value) {
    if (text[0] < '0' || text[0] > '9') return false;  // no sign, space or empty text
    // strtoull sets errno on overflow but never clears it, so a stale value would make a good
    // number look out of range.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // The bound is compared while v is still unsigned: a value above the signed range would turn
    // negative in the cast and slip under high. Trailing characters such as the x in "12x" leave
    // end short of the terminator and are refused too.
    if (errno != 0 || *end != '\0' || v > static_cast<unsigned long long>(high)) return false;
    if (static_cast<long long>(v) < low) return false;
    *value = static_cast<long long>(v);
    return true;
}

// Returns the parser's refusal code, so a caller can print and leave in one statement.
int refuse(const std::string& line) {
    std::fputs(("embedder: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
    return 2;
}

}  // namespace

void default_options(embedder_options* options) {
    if (options == nullptr) return;
    options->method = EMBEDDER_METHOD_EXACT;
    // A separate flag is needed because 0 is itself a seed the user may ask for.
    options->seed_given = 0;
    options->seed = 0;
    options->threads = 0;
    options->init = EMBEDDER_INIT_PCA;
    // 0 means not given; the parser accepts no count below 1, so the two cannot be confused.
    options->iterations = 0;
    options->save_map = nullptr;
    options->add_to = nullptr;
    options->serve_map = nullptr;
    options->input_ring = nullptr;
    options->output_ring = nullptr;
}

int32_t parse_options(int argc, char** argv, embedder_options* options) {
    // Filled in place of the caller's structure, so a refusal halfway through leaves that one
    // untouched.
    embedder_options parsed;
    default_options(&parsed);
    const char* fast_only = nullptr;  // the last option given that only the fast method takes
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a] != nullptr ? argv[a] : "";
        // Acts as soon as it is reached: a bad argument before it is refused first, and what
        // follows it is not looked at.
        if (arg == "--help" || arg == "-h") {
            std::printf(kUsage, kThreadsPerHardwareThread, thread_limit());
            std::fflush(stdout);
            return 1;
        }
        std::string name = arg;
        std::string value;
        bool has_value = false;
        const size_t eq = arg.find('=');
        // Splits at the first '=' only, so "--save-map=a=b" gives the name "--save-map" and the
        // value "a=b". Without the leading dashes the argument stays whole and is refused below as
        // unknown.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        const bool map_option = name == "--save-map" || name == "--add-to" ||
                                name == "--serve-map" || name == "--input-ring" ||
                                name == "--output-ring";
        // Checked before a value is fetched, so a mistyped name is reported as unknown and not as
        // lacking its value.
        if (name != "--method" && name != "--seed" && name != "--threads" && name != "--init" &&
            name != "--iterations" && !map_option) {
            return refuse("unknown option '" + arg + "' (try --help)");
        }
        if (!has_value) {
            if (a + 1 >= argc || argv[a + 1] == nullptr) {
                return refuse("option " + name + " needs a value");
            }
            // The next argument is consumed whatever it looks like: "--seed --threads" is refused
            // because "--threads" is no number.
            value = argv[++a];
        }
        // The pointer must go into argv because the string value dies with this pass of the loop.
        // For "--save-map=a=b" eq is 10, so the name starts at argv[a] + 11; in the two-argument
        // form a has already moved on to the value.
        if (map_option) {
            // The file name as given (it lives as long as argv).
            const char* given = has_value ? argv[a] + eq + 1 : argv[a];
            const bool ring = name == "--input-ring" || name == "--output-ring";
            // With empty names refused here, the checks after the loop can take a non-null pointer
            // to mean a usable name.
            if (given[0] == '\0') {
                return refuse("option " + name + (ring ? " needs a ring name" : " needs a file name"));
            }
            // A repeated option overwrites the earlier name, so the last one counts.
            const char** slot = name == "--save-map"    ? &parsed.save_map
                                : name == "--add-to"    ? &parsed.add_to
                                : name == "--serve-map" ? &parsed.serve_map
                                : name == "--input-ring" ? &parsed.input_ring
                                                         : &parsed.output_ring;
            *slot = given;
            continue;
        }
        long long number = 0;
        if (name == "--method") {
            if (value == "exact") {
                parsed.method = EMBEDDER_METHOD_EXACT;
            } else if (value == "fast") {
                parsed.method = EMBEDDER_METHOD_FAST;
            } else {
                return refuse("--method must be exact or fast, not '" + value + "'");
            }
        } else if (name == "--seed") {
            if (!whole_number(value.c_str(), 0, 4294967295LL, &number)) {
                return refuse("--seed must be a whole number from 0 to 4294967295, not '" +
                              value + "'");
            }
            parsed.seed_given = 1;
            // The range check above makes this cast lossless: 4294967295 is the largest uint32_t.
            parsed.seed = static_cast<uint32_t>(number);
        } else if (name == "--init") {
            if (value == "pca") {
                parsed.init = EMBEDDER_INIT_PCA;
            } else if (value == "random") {
                parsed.init = EMBEDDER_INIT_RANDOM;
            } else {
                return refuse("--init must be pca or random, not '" + value + "'");
            }
            // Only noted here, since "--method fast" may still follow. Giving the option counts
            // even when its value equals the default.
            fast_only = "--init";
        } else if (name == "--iterations") {
            // The message and the usage text spell out the upper bound, so they must change
            // together with the constant.
            if (!whole_number(value.c_str(), 1, EMBEDDER_MAX_ITERATIONS, &number)) {
                return refuse("--iterations must be a whole number from 1 to 1000000, not '" +
                              value + "'");
            }
            parsed.iterations = static_cast<int32_t>(number);
            fast_only = "--iterations";
        } else {
            // Only "--threads" can get here, as the other names were handled or refused above. The
            // lower bound of 1 keeps 0 free to mean the default.
            if (!whole_number(value.c_str(), 1, kMaxThreads, &number)) {
                return refuse("--threads must be a whole number from 1 to 4096, not '" + value +
                              "'");
            }
            parsed.threads = static_cast<int32_t>(number);
        }
    }
    // The exact method's start and schedule are fixed.
    if (fast_only != nullptr && parsed.method != EMBEDDER_METHOD_FAST) {
        return refuse(std::string(fast_only) + " applies to --method fast only");
    }
    // Serving needs both rings, and the rings mean nothing without it.
    const bool any_ring = parsed.input_ring != nullptr || parsed.output_ring != nullptr;
    // When both rings are missing, the input ring is the one named.
    if (parsed.serve_map != nullptr) {
        if (parsed.input_ring == nullptr) return refuse("--serve-map needs --input-ring NAME");
        if (parsed.output_ring == nullptr) return refuse("--serve-map needs --output-ring NAME");
        if (parsed.save_map != nullptr || parsed.add_to != nullptr) {
            return refuse("--serve-map cannot be used with --save-map or --add-to");
        }
    } else if (any_ring) {
        return refuse(std::string(parsed.input_ring != nullptr ? "--input-ring" : "--output-ring") +
                      " needs --serve-map FILE");
    }
    // With a null options the arguments are still checked in full and only the result is dropped.
    if (options != nullptr) *options = parsed;
    return 0;
}
