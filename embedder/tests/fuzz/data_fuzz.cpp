// Mutation fuzzing of "data.dat": small valid files are damaged in many ways
// (bits, bytes, header fields set to awkward numbers, matrix values that are
// not finite or tiny or huge, truncation, extra bytes) and each damaged file
// is run. Whatever the file, the run must end in one of two ways:
//   - status 0, last line "Wrote the n x d data matrix successfully!", no
//     error line, and a result.dat whose size fits its header, whose
//     embedding, costs and printed errors are finite and whose rows are rows
//     of the data;
//   - status 1, exactly one "Error: " line as the last line, no result.dat.
// No run may leave other files behind, crash, hang or (in the sanitizer
// build) report anything.
//
// Most files run in this process through embed_exchange_files (the
// program's work after its start-up), which is quick; a few run as the
// program itself, side by side, to check the exit status and that nothing
// goes to standard error but warnings.
//
//   embedder_data_fuzz [-n FILES] [-p PROGRAM_RUNS] [-s SEED] [-m exact|fast]
// (-m: the method of every run, in process and as the program).
// Files that break a rule are kept in ./data-fuzz-failures/ for replay.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "embedder.h"
#include "io/exchange.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// splitmix64: the same sequence on every machine and library.
struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

std::string bytes_of(int32_t n, int32_t d, int32_t out, double perplexity, double spec,
                     const std::vector<double>& m, const std::vector<int32_t>& index) {
    embtest::DataFile f;
    f.n = n;
    f.d = d;
    f.out_dims = out;
    f.perplexity = perplexity;
    f.landmark_spec = spec;
    f.matrix = m;
    f.index = index;
    return f.bytes();
}

std::vector<double> points(int32_t n, int32_t d, uint64_t seed) {
    Rng r{seed};
    std::vector<double> m(static_cast<size_t>(n) * d);
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t c = 0; c < d; ++c) {
            m[static_cast<size_t>(i) * d + c] =
                (i % 3) * 4.0 + static_cast<double>(r.next() >> 11) * 0x1p-53;
        }
    }
    return m;
}

// Valid files for each path of the program: every point a landmark, a
// fraction (random walks), a listed set of landmarks, one input column.
std::vector<std::string> base_files() {
    return {
        bytes_of(16, 3, 2, 5.0, 1.0, points(16, 3, 1), {}),
        bytes_of(30, 2, 2, 30.0, 0.5, points(30, 2, 2), {}),
        bytes_of(12, 4, 3, 4.0, 5.0, points(12, 4, 3), {0, 3, 6, 9, 11}),
        bytes_of(8, 1, 3, 3.0, 1.0, points(8, 1, 4), {}),
    };
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

const int32_t kInts[] = {0, -1, 1, 2, 3, 4, 7, 16, 17, 50, 65536, INT32_MAX, INT32_MIN};
const double kHeaderReals[] = {kNaN, kInf, -kInf,     0.0, -0.0, -1.0, 1e-310, 5e-324,
                               0.5,  1.0,  1.0000001, 2.0, 3.5,  1e9,  1e308};
const double kValues[] = {kNaN, kInf, -kInf, 1e-310, 5e-324, kMax, -kMax, 0.0, 1e300, -1e300};

void put_int(std::string& b, size_t at, int32_t v) {
    if (at + 4 <= b.size()) std::memcpy(&b[at], &v, 4);
}
void put_real(std::string& b, size_t at, double v) {
    if (at + 8 <= b.size()) std::memcpy(&b[at], &v, 8);
}

void mutate_once(std::string& b, Rng& r) {
    const size_t matrix_values = b.size() > 28 ? (b.size() - 28) / 8 : 0;
    switch (r.below(9)) {
        case 0:  // one bit
            if (!b.empty()) b[r.below(b.size())] ^= static_cast<char>(1 << r.below(8));
            break;
        case 1:  // one byte, anywhere
            if (!b.empty()) b[r.below(b.size())] = static_cast<char>(r.next());
            break;
        case 2:  // a count of the header
            put_int(b, 4 * r.below(3), kInts[r.below(std::size(kInts))]);
            break;
        case 3:  // the perplexity or the landmark spec
            put_real(b, 12 + 8 * r.below(2), kHeaderReals[r.below(std::size(kHeaderReals))]);
            break;
        case 4:  // one matrix value
            if (matrix_values > 0)
                put_real(b, 28 + 8 * r.below(matrix_values), kValues[r.below(std::size(kValues))]);
            break;
        case 5: {  // the whole matrix scaled into the subnormal range, or near the top
            const double scale = r.below(2) == 0 ? 1e-310 : 1e300;
            for (size_t k = 0; k < matrix_values; ++k) {
                double v = 0.0;
                std::memcpy(&v, &b[28 + 8 * k], 8);
                v *= scale;
                std::memcpy(&b[28 + 8 * k], &v, 8);
            }
            break;
        }
        case 6:  // cut short
            b.resize(r.below(b.size() + 1));
            break;
        case 7:  // extra bytes
            for (size_t k = r.below(17); k > 0; --k) b.push_back(static_cast<char>(r.next()));
            break;
        case 8:  // a landmark index near the end of the file
            if (b.size() >= 32) {
                const size_t at =
                    b.size() - 4 * (1 + r.below(std::min<size_t>(5, b.size() / 4 - 7)));
                put_int(b, at, kInts[r.below(std::size(kInts))]);
            }
            break;
    }
}

std::string mutated(const std::vector<std::string>& bases, Rng& r) {
    std::string b = bases[r.below(bases.size())];
    for (size_t k = 1 + r.below(3); k > 0; --k) mutate_once(b, r);
    return b;
}

// The output's lines without the start-up banner, if any.
std::vector<std::string> lines_without_banner(const std::string& text) {
    std::vector<std::string> lines = embtest::lines_of(text);
    std::erase_if(lines, [](const std::string& l) { return l.rfind("Detected ", 0) == 0; });
    return lines;
}

bool finite_all(const std::string& b, size_t at, size_t count) {
    for (size_t k = 0; k < count; ++k) {
        double v = 0.0;
        std::memcpy(&v, b.data() + at + 8 * k, 8);
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// The rules above; an empty string when the run kept them.
std::string check_run(int status, const std::string& output, const fs::path& dir,
                      const std::string& data) {
    const std::vector<std::string> lines = lines_without_banner(output);
    int errors = 0;
    for (const std::string& l : lines) errors += l.rfind("Error: ", 0) == 0;
    const bool has_result = fs::exists(fs::symlink_status(dir / "result.dat"));
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name != "data.dat" && name != "result.dat" && name != "out.txt" && name != "err.txt")
            return "left a stray file " + name;
    }
    if (status == 1) {
        if (errors != 1) return "failed with " + std::to_string(errors) + " error lines";
        if (lines.back().rfind("Error: ", 0) != 0) return "the error line is not the last";
        if (has_result) return "failed but left result.dat";
        return "";
    }
    if (status != 0) return "status " + std::to_string(status);
    if (errors != 0) return "succeeded with an error line";
    static const std::regex wrote("Wrote the ([0-9]+) x ([0-9]+) data matrix successfully!");
    static const std::regex iteration("Iteration [0-9]+ \\(error = (.*)\\)\\.\\.\\.");
    std::smatch m;
    if (lines.empty() || !std::regex_match(lines.back(), m, wrote))
        return "succeeded without the success line last";
    const long long n = std::stoll(m[1]), d = std::stoll(m[2]);
    for (const std::string& l : lines) {
        std::smatch e;
        if (std::regex_match(l, e, iteration) &&
            !std::isfinite(std::strtod(e[1].str().c_str(), nullptr)))
            return "printed a non-finite error: " + l;
    }
    if (!has_result) return "succeeded without result.dat";
    const std::string b = embtest::read_file((dir / "result.dat").string());
    if (b.size() != static_cast<size_t>(8 + 8 * n * d + 4 * n + 8 * n))
        return "result.dat has " + std::to_string(b.size()) + " bytes for " + std::to_string(n) +
               " x " + std::to_string(d);
    int32_t header[2];
    std::memcpy(header, b.data(), 8);
    int32_t N = 0, out_dims = 0;
    std::memcpy(&N, data.data(), 4);
    std::memcpy(&out_dims, data.data() + 8, 4);
    if (header[0] != n || header[1] != d || d != out_dims) return "result.dat header disagrees";
    if (!finite_all(b, 8, static_cast<size_t>(n * d))) return "embedding is not finite";
    if (!finite_all(b, static_cast<size_t>(8 + 8 * n * d + 4 * n), static_cast<size_t>(n)))
        return "costs are not finite";
    for (long long r = 0; r < n; ++r) {
        int32_t row = 0;
        std::memcpy(&row, b.data() + 8 + 8 * n * d + 4 * r, 4);
        if (row < 0 || row >= N) return "landmark row " + std::to_string(row) + " is no row";
    }
    return "";
}

// The method of every run; fast runs take a fixed seed.
embedder_options g_options;

// Runs the program's work in this process with its output in dir/out.txt.
int run_in_process(const fs::path& dir, std::string* output) {
    const fs::path out = dir / "out.txt";
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    const int status =
        embed_exchange_files((dir / "data.dat").c_str(), (dir / "result.dat").c_str(), &g_options);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    *output = embtest::read_file(out.string());
    fs::remove(out);
    return status;
}

struct Child {
    pid_t pid = -1;
    fs::path dir;
    std::string data;
};

Child start_program(const fs::path& dir, const std::string& data) {
    Child c{-1, dir, data};
    const std::string out = (dir / "out.txt").string(), err = (dir / "err.txt").string();
    c.pid = fork();
    if (c.pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(125);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0) _exit(125);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
        if (g_options.method == EMBEDDER_METHOD_FAST) {
            execl(EMBEDDER_EXE, EMBEDDER_EXE, "--method", "fast", "--seed", "3",
                  static_cast<char*>(nullptr));
        } else {
            execl(EMBEDDER_EXE, EMBEDDER_EXE, static_cast<char*>(nullptr));
        }
        _exit(126);
    }
    return c;
}

// Waits for the child up to `seconds`, then kills it. The status as the
// program's exit status, or a description of how it ended.
std::string wait_program(const Child& c, double seconds, int* status) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int raw = 0;
    for (;;) {
        const pid_t got = waitpid(c.pid, &raw, WNOHANG);
        if (got == c.pid) break;
        if (std::chrono::steady_clock::now() > limit) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &raw, 0);
            return "did not end within " + std::to_string(static_cast<int>(seconds)) + " s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (WIFSIGNALED(raw)) return "ended by signal " + std::to_string(WTERMSIG(raw));
    *status = WEXITSTATUS(raw);
    return "";
}

struct Failures {
    fs::path keep = fs::current_path() / "data-fuzz-failures";
    int count = 0;
    void add(const std::string& what, const std::string& data, const std::string& output) {
        std::error_code ec;
        fs::create_directories(keep, ec);
        const fs::path file = keep / ("failure-" + std::to_string(count) + ".dat");
        embtest::DataFile::write_bytes(file.string(), data);
        std::printf("FAIL: %s (file kept as %s)\n%s\n", what.c_str(), file.c_str(), output.c_str());
        ++count;
    }
};

}  // namespace

int main(int argc, char** argv) {
    long files = 1000, program_runs = 12;
    uint64_t seed = 19;
    embedder_default_options(&g_options);
    for (int a = 1; a + 1 < argc; a += 2) {
        if (std::strcmp(argv[a], "-n") == 0)
            files = std::atol(argv[a + 1]);
        else if (std::strcmp(argv[a], "-p") == 0)
            program_runs = std::atol(argv[a + 1]);
        else if (std::strcmp(argv[a], "-s") == 0)
            seed = std::strtoull(argv[a + 1], nullptr, 10);
        else if (std::strcmp(argv[a], "-m") == 0 && std::strcmp(argv[a + 1], "fast") == 0) {
            g_options.method = EMBEDDER_METHOD_FAST;
            g_options.seed_given = 1;
            g_options.seed = 3;
        }
    }
    select_primitive_level(query_processor_code());
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    std::string tmpl = (fs::temp_directory_path() / "datafuzz-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path root = tmpl;
    const std::vector<std::string> bases = base_files();
    Rng rng{seed};
    Failures failures;
    long succeeded = 0;

    // In this process.
    const fs::path dir = root / "in-process";
    for (long i = 0; i < files; ++i) {
        fs::remove_all(dir);
        fs::create_directory(dir);
        const std::string data = mutated(bases, rng);
        embtest::DataFile::write_bytes((dir / "data.dat").string(), data);
        std::string output;
        const int status = run_in_process(dir, &output);
        const std::string broken = check_run(status, output, dir, data);
        if (!broken.empty())
            failures.add("file " + std::to_string(i) + ": " + broken, data, output);
        succeeded += status == 0;
    }

    // As the program, all at once (each spends seconds at start-up, mostly asleep).
    std::vector<Child> children;
    for (long i = 0; i < program_runs; ++i) {
        const fs::path d = root / ("program-" + std::to_string(i));
        fs::create_directory(d);
        const std::string data = mutated(bases, rng);
        embtest::DataFile::write_bytes((d / "data.dat").string(), data);
        children.push_back(start_program(d, data));
    }
    long program_succeeded = 0;
    for (const Child& c : children) {
        int status = -1;
        std::string broken = wait_program(c, 120.0, &status);
        const std::string output = embtest::read_file((c.dir / "out.txt").string());
        // Standard error may carry warnings (an unreachable perplexity);
        // any other line there is a fault.
        std::string errors;
        {
            const std::string all = embtest::read_file((c.dir / "err.txt").string());
            size_t at = 0;
            while (at < all.size()) {
                size_t end = all.find('\n', at);
                end = end == std::string::npos ? all.size() : end + 1;
                if (all.compare(at, 9, "Warning: ") != 0) errors += all.substr(at, end - at);
                at = end;
            }
        }
        if (broken.empty() && !errors.empty()) broken = "wrote to standard error: " + errors;
        if (broken.empty()) broken = check_run(status, output, c.dir, c.data);
        if (!broken.empty())
            failures.add("program run in " + c.dir.string() + ": " + broken, c.data, output);
        program_succeeded += status == 0;
    }

    fs::remove_all(root);
    std::printf(
        "%ld files in process (%ld embedded, %ld refused), %ld program runs (%ld "
        "embedded): %d broke a rule\n",
        files, succeeded, files - succeeded, program_runs, program_succeeded, failures.count);
    return failures.count == 0 ? 0 : 1;
}
