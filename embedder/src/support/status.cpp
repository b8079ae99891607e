/*
 * Builds error values and prints them: failure() stores a formatted line, out_of_memory() stores
 * none, and report() writes whichever line text() picks to stdout.
 */
#include "support/status.h"

#include <cstdarg>
#include <cstdio>

namespace {
constexpr const char* kOutOfMemory = "Error: out of memory.\n";
}  // namespace

const char* emb_status::text() const {
    if (code == emb_error::ok) return "";
    // Empty also when formatting the line ran out of memory.
    return message.empty() ? kOutOfMemory : message.c_str();
}

emb_status out_of_memory() {
    return {emb_error::out_of_memory, {}};
}

emb_status failure(emb_error code, const char* format, ...) {
    emb_status s{code, {}};
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        try {
            s.message.resize(static_cast<size_t>(length));
            // The length excludes the terminator: "bad 7\n" gives 6, so the size passed is 7 and
            // the zero lands on the string's own terminator.
            std::vsnprintf(s.message.data(), static_cast<size_t>(length) + 1, format, again);
        } catch (...) {
            // The code stays as given; only the line is lost.
            s.message.clear();
        }
    }
    va_end(again);
    return s;
}

int32_t report(const emb_status& status) {
    if (status.ok()) return 0;
    std::fputs(status.text(), stdout);
    std::fflush(stdout);
    return 1;
}
