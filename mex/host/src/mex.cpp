// Extension library of our minimal host: ending a call with a message,
// warnings and printing.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "array.hpp"
#include "shn/mexhost.hpp"

namespace shn::mexhost {

MexError::MexError(const std::string& text) : std::runtime_error(text) {}
MexError::~MexError() = default;

}  // namespace shn::mexhost

namespace {

std::string vformat(const char* format, va_list args) {
    if (!format) return {};
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return {};
    std::string s(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(s.data(), s.size(), format, args);
    s.resize(static_cast<std::size_t>(n));
    return s;
}

}  // namespace

extern "C" {

// The call ends by unwinding to the runner, which frees what the call
// created; the text is kept exactly as given.
void mexErrMsgTxt(const char* text) {
    throw shn::mexhost::MexError(text ? text : "");
}

void mexErrMsgIdAndTxt(const char* /*id*/, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    throw shn::mexhost::MexError(text);
}

void mexWarnMsgTxt(const char* text) {
    std::fprintf(stderr, "Warning: %s\n", text ? text : "");
}

void mexWarnMsgIdAndTxt(const char* /*id*/, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    std::fprintf(stderr, "Warning: %s\n", text.c_str());
}

int mexPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return static_cast<int>(std::fwrite(text.data(), 1, text.size(), stdout));
}

const char* mexFunctionName(void) {
    auto* call = shn::mexhost::detail::current_call();
    return call ? call->name : "";
}

}  // extern "C"
