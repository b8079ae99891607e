// mexrun: load an extension function by file name and call it from the
// command line, the way the host would.
//
//   mexrun [-n NARGOUT] FILE.mexa64 [ARG...]
//
// Each ARG is CLASS[:ROWSxCOLS]=v1,v2,...  with CLASS one of double, single,
// int8 ... uint64, logical; or char=TEXT. Without a shape a value list is a
// row (one value gives a scalar, none an empty 0x0 array). Examples:
//   mexrun build/mex/bin/add64.mexa64 uint64=18446744073709551615 uint64=2
//   mexrun -n 2 build/mex/bin/min.mexa64 uint64:4x1=7,3,9,3
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shn/mexhost.hpp"

using shn::mexhost::ArrayPtr;

namespace {

struct ClassName {
    const char* name;
    mxClassID cls;
};
// Classes that take a value list. Text has its own form, char=TEXT, which parse handles before it
// looks here.
constexpr ClassName kClasses[] = {
    {"double", mxDOUBLE_CLASS}, {"single", mxSINGLE_CLASS},  {"int8", mxINT8_CLASS},
    {"uint8", mxUINT8_CLASS},   {"int16", mxINT16_CLASS},    {"uint16", mxUINT16_CLASS},
    {"int32", mxINT32_CLASS},   {"uint32", mxUINT32_CLASS},  {"int64", mxINT64_CLASS},
    {"uint64", mxUINT64_CLASS}, {"logical", mxLOGICAL_CLASS}};

// Converts one value and writes it to element i. The write happens before the text is judged, so
// on false the element holds an unusable value and the caller must drop the array.
bool store(mxArray* a, std::size_t i, const std::string& text) {
    errno = 0;
    char* end = nullptr;
    void* d = mxGetData(a);
    switch (mxGetClassID(a)) {
        case mxDOUBLE_CLASS:
            static_cast<double*>(d)[i] = std::strtod(text.c_str(), &end);
            break;
        case mxSINGLE_CLASS:
            static_cast<float*>(d)[i] = std::strtof(text.c_str(), &end);
            break;
        // Needs its own conversion because strtoll stops at 2^63 - 1, while 18446744073709551615
        // is a valid uint64. Base 0 also accepts other notations: 0x10 is 16 and 010 is 8.
        case mxUINT64_CLASS:
            static_cast<std::uint64_t*>(d)[i] = std::strtoull(text.c_str(), &end, 0);
            break;
        default: {
            long long v = std::strtoll(text.c_str(), &end, 0);
            switch (mxGetClassID(a)) {
                case mxINT8_CLASS:
                    static_cast<std::int8_t*>(d)[i] = static_cast<std::int8_t>(v);
                    break;
                case mxUINT8_CLASS:
                    static_cast<std::uint8_t*>(d)[i] = static_cast<std::uint8_t>(v);
                    break;
                case mxINT16_CLASS:
                    static_cast<std::int16_t*>(d)[i] = static_cast<std::int16_t>(v);
                    break;
                case mxUINT16_CLASS:
                    static_cast<std::uint16_t*>(d)[i] = static_cast<std::uint16_t>(v);
                    break;
                case mxINT32_CLASS:
                    static_cast<std::int32_t*>(d)[i] = static_cast<std::int32_t>(v);
                    break;
                case mxUINT32_CLASS:
                    static_cast<std::uint32_t*>(d)[i] = static_cast<std::uint32_t>(v);
                    break;
                case mxINT64_CLASS:
                    static_cast<std::int64_t*>(d)[i] = v;
                    break;
                case mxLOGICAL_CLASS:
                    static_cast<mxLogical*>(d)[i] = v != 0;
                    break;
                default:
                    return false;
            }
        }
    }
    // The whole text must be consumed, so 3x fails. errno, cleared on entry, reveals a value
    // outside the range of the conversion function, such as 1e999 for a double. Empty text needs
    // its own test, since there the end pointer also sits on the terminator.
    return end && *end == '\0' && errno == 0 && !text.empty();
}

// Builds the array for one command-line argument, or returns null with the reason in error. No
// CallScope is open at this point, so the returned pointer is the array's one owner.
ArrayPtr parse(const std::string& arg, std::string& error) {
    // Splits at the first '=', so char text may itself contain '=' and commas.
    auto eq = arg.find('=');
    if (eq == std::string::npos) {
        error = "argument without '=': " + arg;
        return nullptr;
    }
    std::string head = arg.substr(0, eq), body = arg.substr(eq + 1);
    // Matches the bare word, so char with a shape falls through and is reported as an unknown
    // class.
    if (head == "char") return ArrayPtr(mxCreateString(body.c_str()));
    std::string cls_name = head.substr(0, head.find(':'));
    const ClassName* cls = nullptr;
    for (const auto& c : kClasses) {
        if (cls_name == c.name) cls = &c;
    }
    if (!cls) {
        error = "unknown class: " + cls_name;
        return nullptr;
    }
    std::vector<std::string> values;
    // Running while pos <= size keeps a trailing empty value: "1,2," gives "1", "2" and "", and
    // store then refuses the last one. An empty body gives no values at all.
    for (std::size_t pos = 0; !body.empty() && pos <= body.size();) {
        auto comma = body.find(',', pos);
        if (comma == std::string::npos) comma = body.size();
        values.push_back(body.substr(pos, comma - pos));
        pos = comma + 1;
    }
    // Default shape: 0x0 without values, otherwise a row, so three values give 1x3 and one value a
    // scalar.
    std::vector<mwSize> dims{values.empty() ? 0u : 1u, values.size()};
    if (head.find(':') != std::string::npos) {
        dims.clear();
        std::string shape = head.substr(head.find(':') + 1);
        // Reads the numbers between the 'x' marks: "4x1" gives {4, 1}. More than two are accepted
        // too, so "2x3x4" gives three dimensions.
        for (std::size_t pos = 0; pos <= shape.size();) {
            auto x = shape.find('x', pos);
            if (x == std::string::npos) x = shape.size();
            dims.push_back(std::strtoull(shape.substr(pos, x - pos).c_str(), nullptr, 10));
            pos = x + 1;
        }
    }
    // A logical array starts as 0x0 and gets its shape from mxSetDimensions, while the numeric
    // classes get theirs on creation. The count test below covers both paths, so uint64:4x1 needs
    // exactly four values.
    ArrayPtr a(cls->cls == mxLOGICAL_CLASS
                   ? mxCreateLogicalMatrix(0, 0)
                   : mxCreateNumericArray(dims.size(), dims.data(), cls->cls, mxREAL));
    if (a && cls->cls == mxLOGICAL_CLASS) mxSetDimensions(a.get(), dims.data(), dims.size());
    if (!a || mxGetNumberOfElements(a.get()) != values.size()) {
        error = "shape does not match the number of values: " + arg;
        return nullptr;
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!store(a.get(), i, values[i])) {
            error = "bad value '" + values[i] + "' in " + arg;
            return nullptr;
        }
    }
    return a;
}

}  // namespace

// Exit status is 0 on success, 1 when the extension function ended with an error message, and 2
// for wrong usage, a bad argument or an exception, such as a module that fails to load.
int main(int argc, char** argv) {
    int nlhs = 1;
    int first = 1;
    // The option is recognised in first place alone and needs a word after it; the file name then
    // moves from argv[1] to argv[3].
    if (argc > 2 && std::strcmp(argv[1], "-n") == 0) {
        nlhs = std::atoi(argv[2]);
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: mexrun [-n NARGOUT] FILE.mexa64 [CLASS[:MxN]=v1,v2,...]...\n");
        return 2;
    }
    try {
        // Declared before the arrays and the result, so it is destroyed after them and the module
        // outlives the data of the call.
        shn::mexhost::Module module(argv[first]);
        std::vector<ArrayPtr> owned;
        // Borrowed pointers to the arrays in owned. They stay valid when that vector grows,
        // because moving an ArrayPtr does not move the array it points to.
        std::vector<const mxArray*> inputs;
        for (int i = first + 1; i < argc; ++i) {
            std::string error;
            owned.push_back(parse(argv[i], error));
            if (!owned.back()) {
                std::fprintf(stderr, "mexrun: %s\n", error.c_str());
                return 2;
            }
            inputs.push_back(owned.back().get());
        }
        auto result = module.call(nlhs, inputs);
        if (!result.ok) {
            std::fprintf(stderr, "%s: %s\n", module.name().c_str(), result.error.c_str());
            return 1;
        }
        for (std::size_t k = 0; k < result.outputs.size(); ++k) {
            // A slot the function left empty is skipped but keeps its number: with the first of
            // two outputs unset, the line printed is out2.
            if (result.outputs[k]) {
                std::printf("out%zu = %s\n", k + 1,
                            shn::mexhost::describe(result.outputs[k].get(), 64).c_str());
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mexrun: %s\n", e.what());
        return 2;
    }
}
