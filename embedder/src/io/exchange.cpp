// The two exchange files: "data.dat" (input) and "result.dat" (output), raw
// little-endian binary without padding.
//
// The input is validated before anything is allocated from it: every count
// must be positive, every block the header announces must lie inside the
// file, and the sizes must fit the 32-bit element counts of the primitives.
// The perplexity must be a finite positive number and every value of the
// matrix finite: the optimiser would otherwise turn the whole embedding into
// not-a-number and still report success. The output dimensions are bounded
// by the input's (or 3), so that a few header bytes cannot ask for
// gigabytes of embedding.
//
// The result is written to a new file beside "result.dat" and renamed over
// it once complete; whether that can work is checked before the run.
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "affinities/perplexity.h"
#include "embedder.h"
#include "io/exchange.h"
#include "io/files.h"
#include "support/status.h"
#include "support/vec_buffer.h"

namespace {

constexpr const char* kOpenError = "Error: could not open data file.\n";
constexpr long long kHeaderBytes = 28;

struct file_closer {
    FILE* f;
    ~file_closer() {
        if (f != nullptr) std::fclose(f);
    }
};

bool read_exact(FILE* f, void* dst, size_t bytes) {
    return std::fread(dst, 1, bytes, f) == bytes;
}

emb_status fail(emb_error code, const char* message) {
    return {code, message};
}

// "NaN", "+Inf" or "-Inf" for a value that is not finite, else "%g".
std::string describe(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
    char text[32];
    std::snprintf(text, sizeof text, "%g", x);
    return text;
}

// Position of the first value that is not finite, or -1.
long long first_non_finite(const double* x, long long count) {
    for (long long i = 0; i < count; ++i) {
        if (!std::isfinite(x[i])) return i;
    }
    return -1;
}

}  // namespace

emb_status read_input(const char* path, embedder_input* in) {
    *in = embedder_input{};
    // Read-only: the program never writes its input.
    FILE* f = nullptr;
    switch (open_regular_input(path, &f)) {
        case open_input_status::ok:
            break;
        case open_input_status::not_regular:
            return fail(emb_error::file, "Error: data file is not a regular file.\n");
        case open_input_status::cannot_open:
        case open_input_status::directory:
            return fail(emb_error::file, kOpenError);
    }
    file_closer closer{f};

    struct stat st {};
    if (fstat(fileno(f), &st) != 0) return fail(emb_error::file, kOpenError);
    const long long file_bytes = static_cast<long long>(st.st_size);

    int32_t counts[3] = {0, 0, 0};
    double reals[2] = {0.0, 0.0};
    if (!read_exact(f, counts, sizeof counts) || !read_exact(f, reals, sizeof reals)) {
        return fail(emb_error::bad_input, "Error: data file is shorter than its 28-byte header.\n");
    }
    const int32_t n = counts[0];
    const int32_t d = counts[1];
    const int32_t out_dims = counts[2];
    const double spec = reals[1];
    if (n <= 0 || d <= 0 || out_dims <= 0) {
        return failure(emb_error::bad_input,
                       "Error: data file header has point count %d, input dimensions %d and "
                       "output dimensions %d; all must be positive.\n",
                       n, d, out_dims);
    }
    if (!std::isfinite(spec) || spec <= 0.0) {
        return fail(emb_error::bad_input,
                    "Error: landmark fraction or count in data file is not a positive number.\n");
    }
    const double perplexity = reals[0];
    if (!perplexity_is_sound(perplexity)) {
        return failure(emb_error::bad_input,
                       "Error: perplexity %s in data file (header bytes 12-19) is not a finite "
                       "positive number.\n",
                       describe(perplexity).c_str());
    }
    const int32_t most_dims = d > 3 ? d : 3;
    if (out_dims > most_dims) {
        return failure(emb_error::bad_input,
                       "Error: data file asks for %d output dimensions; at most %d (the input "
                       "dimensions or 3, whichever is larger).\n",
                       out_dims, most_dims);
    }
    const long long elements = static_cast<long long>(n) * d;
    if (elements > INT32_MAX) {
        return failure(emb_error::too_large, "Error: data matrix of %d x %d values is too large.\n",
                       n, d);
    }
    const long long matrix_bytes = elements * 8;
    if (kHeaderBytes + matrix_bytes > file_bytes) {
        return failure(emb_error::bad_input,
                       "Error: data file is shorter than its %d x %d data matrix.\n", n, d);
    }
    int32_t list_count = 0;
    if (spec > 1.0) {
        if (spec >= 2147483648.0) {
            return fail(emb_error::too_large, "Error: landmark count in data file is too large.\n");
        }
        list_count = static_cast<int32_t>(spec);
        if (kHeaderBytes + matrix_bytes + 4LL * list_count > file_bytes) {
            return failure(emb_error::bad_input,
                           "Error: data file is shorter than its list of %d landmark indices.\n",
                           list_count);
        }
    }

    vec_buffer data(static_cast<int32_t>(elements));
    if (!data) return out_of_memory();
    // In one call: the C library then reads straight into the matrix in
    // large pieces (row by row it went through its 4 KB buffer, one system
    // call per 4 KB).
    if (!read_exact(f, data.get(), sizeof(double) * static_cast<size_t>(elements))) {
        return fail(emb_error::file, "Error: could not read the data matrix.\n");
    }
    const long long bad = first_non_finite(data.get(), elements);
    if (bad >= 0) {
        return failure(emb_error::bad_input,
                       "Error: data matrix value at row %lld, column %lld (counting from 0) is "
                       "%s; every value must be finite.\n",
                       bad / d, bad % d, describe(data.get()[bad]).c_str());
    }
    malloc_ptr<int32_t> index;
    if (list_count > 0) {
        index.reset(static_cast<int32_t*>(std::malloc(sizeof(int32_t) * list_count)));
        if (!index) return out_of_memory();
        if (!read_exact(f, index.get(), sizeof(int32_t) * list_count)) {
            return fail(emb_error::file, "Error: could not read the landmark indices.\n");
        }
    }

    in->data = data.release();
    in->point_count = n;
    in->input_dims = d;
    in->output_dims = out_dims;
    in->perplexity = perplexity;
    in->landmark_spec = spec;
    in->landmark_index = index.release();
    std::printf("Read the %i x %i data matrix successfully!\n", n, d);
    std::fflush(stdout);
    return status_ok();
}

emb_status write_result(const char* path, const double* embedding, const int32_t* landmark_index,
                        const double* landmark_cost, int32_t landmark_count, int32_t output_dims) {
    // Written whole to a new file beside the result, then renamed over it: a
    // reader never sees a partial result, and a link or FIFO planted at the
    // name is replaced rather than written through.
    std::string temp;
    FILE* f = create_file_beside(path, &temp);
    if (f == nullptr) return fail(emb_error::file, kOpenError);
    const size_t n = static_cast<size_t>(landmark_count);
    const size_t cells = n * static_cast<size_t>(output_dims);
    const int32_t header[2] = {landmark_count, output_dims};
    bool ok = std::fwrite(header, sizeof header, 1, f) == 1;
    ok = ok && std::fwrite(embedding, sizeof(double), cells, f) == cells;
    ok = ok && std::fwrite(landmark_index, sizeof(int32_t), n, f) == n;
    ok = ok && std::fwrite(landmark_cost, sizeof(double), n, f) == n;
    ok = flush_and_close(f) && ok;
    if (!ok) {
        // A partial result must not pass for a complete one.
        std::remove(temp.c_str());
        return fail(emb_error::file, "Error: could not write result file.\n");
    }
    if (!replace_file(temp.c_str(), path)) {
        std::remove(temp.c_str());
        return fail(emb_error::file, kOpenError);
    }
    std::printf("Wrote the %i x %i data matrix successfully!\n", landmark_count, output_dims);
    std::fflush(stdout);
    return status_ok();
}

emb_status check_result_path(const char* path) {
    // A link at the name is replaced like a file, so the name itself is
    // looked at, not what it points to.
    std::error_code ec;
    const std::filesystem::file_status at = std::filesystem::symlink_status(path, ec);
    if (!ec && at.type() == std::filesystem::file_type::directory) {
        return fail(emb_error::file, kOpenError);
    }
    std::string temp;
    FILE* f = create_file_beside(path, &temp);
    if (f == nullptr) return fail(emb_error::file, kOpenError);
    std::fclose(f);
    std::remove(temp.c_str());
    return status_ok();
}

int32_t load_input_from(const char* path, embedder_input* in) {
    return report(read_input(path, in));
}

int32_t save_result_to(const char* path, const double* embedding, const int32_t* landmark_index,
                       const double* landmark_cost, int32_t landmark_count, int32_t output_dims) {
    return report(
        write_result(path, embedding, landmark_index, landmark_cost, landmark_count, output_dims));
}
