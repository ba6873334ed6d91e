#pragma once
// Ground contact with lagged friction. The floor is the plane y = floor.y with normal
// (0, 1, 0), switched by `use_floor`. A free (unpinned) vertex with gap
// d = x.y − floor.y − thickness below its activation distance d̂ is pushed up by the contact
// potential (contact_energy_type 0: quadratic penalty, otherwise the logarithmic barrier)
// weighted by κw = stiffness_collision · rest vertex area; a vertex whose gap at the start
// of the step, d₀, was below d̂ also gets lagged friction against its sliding since then,
// with the friction scale p = −κw·b′(d₀)·μ. Both tests are strict.
//
// A gap at or below zero is outside the barrier's domain (its logarithm is not finite
// there). Such a gap comes from the scene itself, e.g. a vertex placed at or below the
// floor, so it must not end the process: below d_min = 1e-6·d̂ the barrier is continued by
// its second-order Taylor expansion at d_min, a convex quadratic that keeps pushing the
// vertex up with finite, consistent energy, force and stiffness (continuous up to the
// second derivative at d_min). d_min is far below what float positions resolve near the
// floor, so every resolvable positive gap gets the exact barrier, while b″(d_min) ≈
// 1e12 stays finite. Kernels and the CPU twin use the same continuation; it also gives the
// friction scale of a step-start gap at or below zero. A vertex whose activation distance
// is not positive (a degenerate rest neighbourhood or a material with d_hat 0) has no
// ground contact and no friction: the potential has no extent there.
//
// The term has no element family: its gradients and Hessian blocks are added on top of
// the inertia records' outputs, soft vertices into `SoftInertia`, vertices of affine bodies
// into `AbdInertia` spread over the body's four DOF points with the weights
// (1, X.x, X.y, X.z), X the vertex's body-frame coordinates. The kernel for affine bodies
// adds with float atomics on single components; the CPU twin with one-byte spin locks in
// the storage of `sa_dof_locks`. Energy slots 1 (contact) and 7 (friction).

#include "Solver/SimulationCore/friction_kernel.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/contact_math.h"

#include <algorithm>

namespace qrl {

/// The barrier is continued quadratically below this fraction of the activation distance.
inline constexpr float ground_barrier_min_gap_ratio = 1e-6f;

/// Scene settings of the ground term, as the kernels receive them.
struct GroundSettings {
    float floor_y;
    bool use_floor;
    float stiffness;  // stiffness_collision
    uint contact_energy_type;
};

/// One vertex as the ground term sees it.
struct GroundVertex {
    float3 x;   // current position
    float3 x0;  // position at the start of the time step
    bool pinned;
    float area;  // lumped rest area
    float thickness;
    float d_hat;
    float mu;
};

/// Gathers vertex v from per-vertex arrays (device views or host vectors alike).
template <typename Positions, typename Fixed, typename Floats>
GroundVertex gather_ground_vertex(uint v, const Positions& x, const Positions& x0, const Fixed& is_fixed,
                                  const Floats& area, const Floats& thickness, const Floats& d_hat,
                                  const Floats& mu) {
    return {x[v], x0[v], is_fixed[v] != 0u, area[v], thickness[v], d_hat[v], mu[v]};
}

/// The contact potential per unit weight, with the barrier's continuation below d_min.
inline float ground_potential(float d, float d_hat, bool barrier) {
    if (!barrier) return penalty_energy(d, d_hat);
    const float d_min = ground_barrier_min_gap_ratio * d_hat;
    if (d < d_min) {
        const float t = d - d_min;
        return barrier_energy(d_min, d_hat) + barrier_first_derivative(d_min, d_hat) * t +
               0.5f * barrier_second_derivative(d_min, d_hat) * t * t;
    }
    return barrier_energy(d, d_hat);
}

inline float ground_potential_first_derivative(float d, float d_hat, bool barrier) {
    if (!barrier) return penalty_first_derivative(d, d_hat);
    const float d_min = ground_barrier_min_gap_ratio * d_hat;
    if (d < d_min) return barrier_first_derivative(d_min, d_hat) + barrier_second_derivative(d_min, d_hat) * (d - d_min);
    return barrier_first_derivative(d, d_hat);
}

inline float ground_potential_second_derivative(float d, float d_hat, bool barrier) {
    if (!barrier) return penalty_second_derivative(d, d_hat);
    return barrier_second_derivative(std::max(d, ground_barrier_min_gap_ratio * d_hat), d_hat);
}

struct GroundVertexTerm {
    bool active;       // contact or friction acts on the vertex
    float3 gradient;
    float3x3 hessian;
    float k1;          // contact force coefficient κw·b′(d), 0 without contact
    float k2;          // contact curvature κw·b″(d), 0 without contact
};

/// What both evaluations of one vertex start from: whether the vertex has a ground term at
/// all (the floor is on, the vertex is free and its activation distance positive), the form
/// of the potential, the weight κw and the gaps now (d) and at the step start (d0).
struct GroundGaps {
    bool acts;
    bool barrier;
    float kw;
    float d;
    float d0;
};

inline GroundGaps ground_gaps(const GroundVertex& v, const GroundSettings& s) {
    if (!s.use_floor || v.pinned || !(v.d_hat > 0.0f)) return {false, false, 0.0f, 0.0f, 0.0f};
    return {true, contact_uses_barrier(static_cast<int>(s.contact_energy_type)), s.stiffness * v.area,
            v.x.y - s.floor_y - v.thickness, v.x0.y - s.floor_y - v.thickness};
}

/// The friction scale p = −κw·b′(d0)·μ of a vertex whose step-start gap is below d̂.
inline float ground_friction_scale(const GroundGaps& g, const GroundVertex& v) {
    const float lambda = g.kw * ground_potential_first_derivative(g.d0, v.d_hat, g.barrier);
    return -lambda * v.mu;
}

/// Gradient and Hessian of the ground term of one vertex.
inline GroundVertexTerm ground_vertex_gradient_hessian(const GroundVertex& v, const GroundSettings& s) {
    GroundVertexTerm r{false, float3(0.0f), float3x3(0.0f), 0.0f, 0.0f};
    const GroundGaps g = ground_gaps(v, s);
    if (!g.acts) return r;
    const float3 n(0.0f, 1.0f, 0.0f);
    if (g.d < v.d_hat) {
        r.k1 = g.kw * ground_potential_first_derivative(g.d, v.d_hat, g.barrier);
        r.k2 = g.kw * ground_potential_second_derivative(g.d, v.d_hat, g.barrier);
        r.gradient = r.k1 * n;
        r.hessian = r.k2 * outer_product(n, n);
        r.active = true;
    }
    if (g.d0 < v.d_hat) {
        const FrictionGradientHessian f =
            friction_gradient_hessian(ground_friction_scale(g, v), n, v.x - v.x0, friction_mollifier_eps);
        r.gradient = r.gradient + f.gradient;
        r.hessian = r.hessian + f.hessian;
        r.active = true;
    }
    return r;
}

/// Contact (x) and friction (y) energy of one vertex.
inline float2 ground_vertex_energy(const GroundVertex& v, const GroundSettings& s) {
    float2 e(0.0f);
    const GroundGaps g = ground_gaps(v, s);
    if (!g.acts) return e;
    if (g.d < v.d_hat) {
        if (g.barrier) {
            e.x = g.kw * ground_potential(g.d, v.d_hat, true);
        } else {
            const float diff = g.d - v.d_hat;
            e.x = 0.5f * g.kw * diff * diff;
        }
    }
    if (g.d0 < v.d_hat) {
        e.y = friction_energy_term(ground_friction_scale(g, v), float3(0.0f, 1.0f, 0.0f), v.x - v.x0,
                                   friction_mollifier_eps);
    }
    return e;
}

/// The weights (1, X.x, X.y, X.z) of an affine body's four DOF points for a vertex with
/// body-frame coordinates X: the derivatives of the vertex position with respect to them.
inline float4 ground_affine_weights(const float3& body_x) { return float4(1.0f, body_x.x, body_x.y, body_x.z); }

/// The affine body that owns `dof`: body b owns the four DOFs first_affine_dof + 4b to
/// first_affine_dof + 4b + 3 (its translation, then the three matrix columns).
inline uint ground_affine_body(uint dof, uint first_affine_dof) { return (dof - first_affine_dof) / 4u; }

/// Adds one vertex's term onto the four DOF points of its affine body with the weights w of
/// ground_affine_weights: gradient entry a of the body gets w[a]·g, Hessian block (a, c)
/// gets (w[a]·w[c])·H. Several vertices of one body add into the same entries at once, so
/// every addition goes through `add(entries, index, value)`: float atomics on single
/// components in the kernel, an addition under a per-entry lock in the CPU twin.
template <typename Gradients, typename Hessians, typename Add>
void scatter_ground_affine(uint body, const float4& w, const GroundVertexTerm& r, Gradients& gradients,
                           Hessians& hessians, Add&& add) {
    for (uint a = 0; a < 4; ++a) {
        add(gradients, 4 * body + a, w[a] * r.gradient);
        for (uint c = 0; c < 4; ++c) add(hessians, 16 * body + 4 * a + c, (w[a] * w[c]) * r.hessian);
    }
}

}  // namespace qrl
