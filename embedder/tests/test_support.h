// Small helpers shared by the embedder tests: temporary directories, the
// "data.dat" writer and a runner for the program.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace embtest {

namespace fs = std::filesystem;

// A fresh directory removed at the end of the test.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "embtest-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string file(const char* name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

struct DataFile {
    int32_t n = 0, d = 0, out_dims = 2;
    double perplexity = 30.0, landmark_spec = 1.0;
    std::vector<double> matrix;  // n x d, row-major
    std::vector<int32_t> index;  // written after the matrix when non-empty

    std::string bytes() const {
        std::string b;
        auto put = [&b](const void* p, size_t size) {
            b.append(static_cast<const char*>(p), size);
        };
        put(&n, 4);
        put(&d, 4);
        put(&out_dims, 4);
        put(&perplexity, 8);
        put(&landmark_spec, 8);
        put(matrix.data(), matrix.size() * 8);
        put(index.data(), index.size() * 4);
        return b;
    }
    void write(const std::string& path) const { write_bytes(path, bytes()); }

    static void write_bytes(const std::string& path, const std::string& b) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(b.data(), static_cast<std::streamsize>(b.size()));
    }
};

// The lines of a text (without their line ends); a last line without one
// counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct RunResult {
    int status = -1;
    std::string output;
};

// Runs the embedder program in dir, capturing standard output; `wrapper`
// (a command and its arguments) runs it when given, `arguments` (already
// quoted for the shell) follow the program's name.
inline RunResult run_program(const fs::path& dir, const std::string& wrapper = "",
                             const std::string& arguments = "") {
    RunResult r;
    const std::string cmd =
        "cd '" + dir.string() + "' && " + wrapper + " '" EMBEDDER_EXE "' " + arguments;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t got = 0;
    while ((got = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, got);
    const int raw = pclose(p);
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return r;
}

// Points on a few well separated clusters, deterministic.
inline std::vector<double> clustered_points(int32_t n, int32_t d, uint32_t seed = 7) {
    std::vector<double> m(static_cast<size_t>(n) * d);
    uint32_t s = seed;
    auto next = [&s]() {
        s = s * 1664525u + 1013904223u;
        return (s >> 8) * (1.0 / 16777216.0);
    };
    for (int32_t i = 0; i < n; ++i) {
        const int cluster = i % 3;
        for (int32_t c = 0; c < d; ++c) {
            m[static_cast<size_t>(i) * d + c] = cluster * 10.0 + (c == cluster % d ? 5.0 : 0.0) +
                                                next();
        }
    }
    return m;
}

}  // namespace embtest
