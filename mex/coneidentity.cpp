// coneidentity: x = coneidentity(K) returns the identity element of the
// product cone that structure K describes, in the cone's vector layout
// without the free variables: ones for the non-negative part, sqrt(2) first
// in every Lorentz cone, ones as the first two entries of every rotated cone
// and an identity matrix for every semidefinite block (real symmetric blocks
// take n^2 entries, Hermitian blocks 2 n^2 with the imaginary half zero).
//
// The output length comes from the statistics (from blkstart when K carries
// it) while the writing walks the size lists, so a structure whose lists and
// blkstart disagree, or whose sizes are negative or too small for their cone,
// is refused before anything is written.
#include "coneidentity.h"

#include <cstdint>

#include "mex_checks.h"

namespace {

enum { IN_K, N_IN };
enum { OUT_X, N_OUT };

const char* const msg_input = "coneidentity: requires a cone structure as input.";
const char* const msg_class =
    "coneidentity: q, r, s and blkstart must be full double arrays, the other fields numeric "
    "scalars.";
const char* const msg_range = "coneidentity: cone sizes must be finite and fit in 32 bits.";
const char* const msg_sizes =
    "coneidentity: sizes must not be negative; Lorentz cones need at least 1 entry, rotated "
    "cones at least 2.";
const char* const msg_rsdpn =
    "coneidentity: rsdpN must lie between 0 and the number of semidefinite blocks.";
const char* const msg_blkstart_short = "coneidentity: blkstart is too short for the cones.";
const char* const msg_too_long = "coneidentity: cone vector longer than 2^31-1 entries.";
const char* const msg_disagree = "coneidentity: blkstart disagrees with the cone sizes.";

const char* const scalar_fields[] = {"f", "l", "rsdpN", "rLen", "hLen", "qMaxn", "rMaxn", "hMaxn"};
const char* const list_fields[] = {"q", "r", "s", "blkstart"};
const char* const stat_fields[] = {"rLen", "hLen", "qMaxn", "rMaxn", "hMaxn", "blkstart"};

const mxArray* field(const mxArray* k, const char* name) {
    return mxGetField(k, 0, name);
}

using mex_checks::fits_int32;
// Values are truncated toward zero; the callers have checked the range, the
// saturation only keeps the conversion defined.
using mex_checks::truncate_int32_saturating;

// Rows times columns of a size list, signed.
std::int64_t list_length(const mxArray* a) {
    return static_cast<std::int64_t>(mex_checks::rows_times_columns(a));
}

// First value of a scalar field; an empty field reads as 0.
double scalar_value(const mxArray* a) {
    return mxGetNumberOfElements(a) == 0 ? 0.0 : mxGetScalar(a);
}

// Scalar field truncated, or fallback when the field is absent.
std::int32_t scalar_field(const mxArray* k, const char* name, std::int32_t fallback) {
    const mxArray* a = field(k, name);
    return a ? truncate_int32_saturating(scalar_value(a)) : fallback;
}

// Element count of a size list; a single 0 means an empty list.
std::int32_t list_count(const mxArray* a) {
    if (a == nullptr) return 0;
    const std::int64_t count = list_length(a);
    if (count == 1 && mxGetPr(a)[0] == 0.0) return 0;
    return static_cast<std::int32_t>(count);
}

const double* list_data(const mxArray* a) {
    return a ? mxGetPr(a) : nullptr;
}

bool has_all_stats(const mxArray* k) {
    for (const char* name : stat_fields)
        if (field(k, name) == nullptr) return false;
    return true;
}

// Sizes of the cones as the writing loop walks them, in 64-bit arithmetic.
struct ListDims {
    std::int64_t q = 0;   // sum of the Lorentz sizes
    std::int64_t r = 0;   // sum of the rotated sizes
    std::int64_t rs = 0;  // sum of squares of the real block orders
    std::int64_t hs = 0;  // twice the sum of squares of the Hermitian block orders
    std::int64_t total(std::int64_t l) const { return l + q + r + rs + hs; }
};

// Checks everything conepars and the writing loop rely on; returns the
// message of the first problem found, or nullptr.
const char* cone_problem(const mxArray* k, ListDims* dims) {
    for (const char* name : list_fields) {
        const mxArray* a = field(k, name);
        if (a && (!mxIsDouble(a) || mxIsSparse(a))) return msg_class;
    }
    for (const char* name : scalar_fields) {
        const mxArray* a = field(k, name);
        if (a && (!(mxIsNumeric(a) || mxIsLogical(a)) || mxIsSparse(a))) return msg_class;
    }
    for (const char* name : scalar_fields) {
        const mxArray* a = field(k, name);
        if (a && !fits_int32(scalar_value(a))) return msg_range;
    }
    for (const char* name : list_fields) {
        const mxArray* a = field(k, name);
        if (a == nullptr) continue;
        const double* v = mxGetPr(a);
        const std::int64_t count = list_length(a);
        if (count > INT32_MAX) return msg_too_long;
        for (std::int64_t i = 0; i < count; ++i)
            if (!fits_int32(v[i])) return msg_range;
    }

    const mxArray* q = field(k, "q");
    const mxArray* r = field(k, "r");
    const mxArray* s = field(k, "s");
    const std::int32_t q_count = list_count(q);
    const std::int32_t r_count = list_count(r);
    const std::int32_t s_count = list_count(s);
    const std::int32_t rsdp_n = scalar_field(k, "rsdpN", s_count);
    const std::int64_t l = scalar_field(k, "l", 0);
    if (l < 0) return msg_sizes;
    if (rsdp_n < 0 || rsdp_n > s_count) return msg_rsdpn;

    for (std::int32_t i = 0; i < q_count; ++i) {
        const std::int64_t m = truncate_int32_saturating(mxGetPr(q)[i]);
        if (m < 1) return msg_sizes;
        dims->q += m;
    }
    for (std::int32_t i = 0; i < r_count; ++i) {
        const std::int64_t m = truncate_int32_saturating(mxGetPr(r)[i]);
        if (m < 2) return msg_sizes;
        dims->r += m;
    }
    for (std::int32_t i = 0; i < s_count; ++i) {
        const std::int64_t n = truncate_int32_saturating(mxGetPr(s)[i]);
        if (n < 0) return msg_sizes;
        if (i < rsdp_n)
            dims->rs += n * n;
        else
            dims->hs += 2 * n * n;
        if (dims->rs + dims->hs > INT32_MAX) return msg_too_long;
    }
    if (dims->total(l) > INT32_MAX) return msg_too_long;

    if (has_all_stats(k)) {
        const mxArray* blkstart = field(k, "blkstart");
        const std::int64_t needed = std::int64_t{q_count} + s_count + 2;
        if (list_length(blkstart) < needed) return msg_blkstart_short;
        const double* b = mxGetPr(blkstart);
        auto at = [b](std::int64_t i) { return std::int64_t{truncate_int32_saturating(b[i])}; };
        const std::int64_t q_end = q_count + 1;
        if (at(q_end) - at(0) != dims->q) return msg_disagree;
        if (at(q_end + rsdp_n) - at(q_end) != dims->rs) return msg_disagree;
        if (at(q_end + s_count) - at(q_end + rsdp_n) != dims->hs) return msg_disagree;
    }
    return nullptr;
}

}  // namespace

extern "C" void someStats(std::int32_t* maxOut, std::int32_t* sumOut, std::int32_t* sumSqOut,
                          const double* values, std::int32_t count) {
    std::int32_t max = 0;
    std::int64_t sum = 0;
    std::int64_t sum_sq = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int64_t v = truncate_int32_saturating(values[i]);
        if (v > max) max = static_cast<std::int32_t>(v);
        sum += v;
        sum_sq += v * v;
    }
    *maxOut = max;
    *sumOut = static_cast<std::int32_t>(sum);
    *sumSqOut = static_cast<std::int32_t>(sum_sq);
}

extern "C" void conepars(const mxArray* K, coneDesc* desc) {
    desc->f = scalar_field(K, "f", 0);
    desc->l = scalar_field(K, "l", 0);

    const mxArray* q = field(K, "q");
    const mxArray* r = field(K, "r");
    const mxArray* s = field(K, "s");
    desc->qCount = list_count(q);
    desc->qSizes = list_data(q);
    desc->rCount = list_count(r);
    desc->rSizes = list_data(r);
    desc->sCount = list_count(s);
    desc->sOrders = list_data(s);
    desc->rsdpN = scalar_field(K, "rsdpN", desc->sCount);

    desc->rLen = scalar_field(K, "rLen", 0);
    desc->hLen = scalar_field(K, "hLen", 0);
    desc->qMaxn = scalar_field(K, "qMaxn", 0);
    desc->rMaxn = scalar_field(K, "rMaxn", 0);
    desc->hMaxn = scalar_field(K, "hMaxn", 0);
    if (has_all_stats(K)) {
        const double* b = mxGetPr(field(K, "blkstart"));
        const std::int32_t q_end = desc->qCount + 1;
        desc->qDim = truncate_int32_saturating(b[q_end]) - truncate_int32_saturating(b[0]);
        desc->rDim =
            truncate_int32_saturating(b[q_end + desc->rsdpN]) - truncate_int32_saturating(b[q_end]);
        desc->hDim = truncate_int32_saturating(b[q_end + desc->sCount]) -
                     truncate_int32_saturating(b[q_end + desc->rsdpN]);
        return;
    }
    std::int32_t q_sum_sq = 0;  // not needed
    someStats(&desc->qMaxn, &desc->qDim, &q_sum_sq, desc->qSizes, desc->qCount);
    someStats(&desc->rMaxn, &desc->rLen, &desc->rDim, desc->sOrders, desc->rsdpN);
    std::int32_t h_sum_sq = 0;
    const double* hermitian = desc->sOrders ? desc->sOrders + desc->rsdpN : nullptr;
    someStats(&desc->hMaxn, &desc->hLen, &h_sum_sq, hermitian, desc->sCount - desc->rsdpN);
    desc->hDim = 2 * h_sum_sq;
}

namespace {

// The refusal when the host has no memory for a result.
const char* const msg_memory = "coneidentity: out of memory.";

}  // namespace

extern "C" void mexFunction(int /*nlhs*/, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    if (nrhs < N_IN || !mxIsStruct(prhs[IN_K]) || mxGetNumberOfElements(prhs[IN_K]) < 1)
        mexErrMsgTxt(msg_input);
    const mxArray* k = prhs[IN_K];
    ListDims dims;
    if (const char* problem = cone_problem(k, &dims)) mexErrMsgTxt(problem);

    coneDesc desc{};
    conepars(k, &desc);
    std::int64_t total = std::int64_t{desc.l} + desc.qDim + desc.rDim + desc.hDim;
    for (std::int32_t i = 0; i < desc.rCount; ++i)
        total = static_cast<std::int64_t>(static_cast<double>(total) + desc.rSizes[i]);
    // The checks above make the two lengths equal; the writing relies on it.
    if (total != dims.total(desc.l)) mexErrMsgTxt(msg_disagree);

    plhs[OUT_X] = mex_checks::new_double_or_fail(static_cast<mwSize>(total), 1, msg_memory);
    double* p = mxGetPr(plhs[OUT_X]);
    for (std::int32_t i = 0; i < desc.l; ++i) p[i] = 1.0;
    p += desc.l;
    for (std::int32_t i = 0; i < desc.qCount; ++i) {
        p[0] = 1.4142135623730951;
        p += truncate_int32_saturating(desc.qSizes[i]);
    }
    for (std::int32_t i = 0; i < desc.rCount; ++i) {
        p[0] = 1.0;
        p[1] = 1.0;
        p += truncate_int32_saturating(desc.rSizes[i]);
    }
    for (std::int32_t b = 0; b < desc.sCount; ++b) {
        const std::int64_t n = truncate_int32_saturating(desc.sOrders[b]);
        for (std::int64_t c = 0; c < n; ++c) p[c * (n + 1)] = 1.0;
        p += (b < desc.rsdpN ? 1 : 2) * n * n;
    }
}
