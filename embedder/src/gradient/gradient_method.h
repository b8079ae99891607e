// The seam between the optimisation loop and the ways of computing its
// gradient. The loop (optimise in optimiser.h) owns the schedule, momentum,
// gains and centring; a gradient_method owns the affinities P and computes
// one iteration's gradient from them:
//   - the exact pair gradient (all pairs in two fused passes, pair_gradient.h),
//   - the reference (every element-wise step over whole n x n matrices),
//   - the sparse gradient of the fast method (attraction over the nearest
//     neighbours, repulsion interpolated on a grid; sparse_gradient.h).
#pragma once

#include <cstdint>

class gradient_method {
public:
    virtual ~gradient_method() = default;

    // Multiplies P by `factor` (early exaggeration begins).
    virtual void exaggerate(double factor) = 0;
    // Divides P by `factor` (early exaggeration ends).
    virtual void end_exaggeration(double factor) = 0;

    // The gradient G (n x d, row-major) of the divergence at the embedding Y.
    // With `error` it returns the divergence sum P ln(P / Q) (else 0); with
    // `costs` (n values) it stores each point's share of it.
    virtual double gradient(const double* Y, double* G, bool error, double* costs) = 0;

    // A method that works on the points in an order of its own: position r
    // holds point own_order()[r] (null: the input order). After
    // use_own_order(true), gradient() takes Y and gives G in that order
    // (the costs stay in the input order), which spares it putting every
    // point in its place and back in every call.
    virtual const int32_t* own_order() const { return nullptr; }
    virtual void use_own_order(bool) {}
};

