#pragma once
// The per-ray, per-node and per-primitive tests of the PRP ray casts, on plain values: the
// host casts of ray_casting_bvh and any device traversal call these same functions.
//
// Vertex rays run from o to e = o + t·d. A node box [lo, hi] is entered when the ray's
// parameter interval inside it, [tnear, tfar] from the slab test, meets [0, t]:
//   per axis, t1 = (lo − o)/d and t2 = (hi − o)/d, tnear = max min(t1, t2), tfar = min max(t1, t2),
//   entered when max(tnear, 0) ≤ tfar and tnear ≤ t.
// Two choices make the test safe for every ray the exact triangle test can accept:
// - An axis along which the ray does not move (d = 0, or 1/d overflows) would give 0·∞ =
//   NaN for an origin on the box plane; such an axis is a containment test of the origin
//   in the closed slab instead, so an axis-aligned ray from a vertex on a box face enters.
// - The box is widened by 1e-5 of the largest coordinate magnitude involved (origin, end,
//   box): boxes hold the primitives' vertices exactly, but the float triangle and edge tests
//   may accept a crossing that lies outside them by rounding. A wider box only costs visits.
//
// Edge rays sweep the source edge pa → pb along d for t: every point pa + α·g + T·d with
// g = pb − pa, α ∈ [0, 1], T ∈ [0, t]. A target edge q0 → q1 (k = q1 − q0) is hit where
//   pa + α·g + T·d = q0 + β·k,  with m = g × k, D = m·d, w = q0 − pa:
//   T = (w·m)/D,  β = ((w × g)·d)/D,  α = ((w × k)·d)/D,
// accepted when 0 ≤ T ≤ t and α, β ∈ [0, 1], and rejected as parallel when |D| < 1e-10.
// Nodes are culled by the box of the swept quad, by the projection window along d and,
// when g × d has a direction, by the plane that contains the swept quad.

#include "Solver/Core/float_n.h"

#include <algorithm>
#include <cmath>

namespace qrl::RayCasting {

/// Relative widening of node boxes in the traversal tests (see the header comment).
inline constexpr float traversal_box_padding = 1e-5f;

/// The widening of box [lo, hi] for a query whose own coordinates reach query_scale.
inline float traversal_padding(float query_scale, const float3& lo, const float3& hi) {
    return traversal_box_padding * std::max(query_scale, std::max(max_abs_component(lo), max_abs_component(hi)));
}

/// Whether the ray o + s·d, 0 ≤ s ≤ t, may cross box [lo, hi]. inv_d = 1/d per component;
/// ray_scale = the largest coordinate magnitude of o and of o + t·d. Never NaN-driven: o, d
/// and t are finite (callers skip other rays, which cannot hit anything).
inline bool ray_enters_box(const float3& o, const float3& d, const float3& inv_d, float t, float ray_scale,
                           const float3& lo, const float3& hi) {
    const float pad = traversal_padding(ray_scale, lo, hi);
    float tnear = -INFINITY;
    float tfar = INFINITY;
    for (int k = 0; k < 3; ++k) {
        const float a = lo[k] - pad;
        const float b = hi[k] + pad;
        if (d[k] == 0.0f || !std::isfinite(inv_d[k])) {
            // The ray stays in this slab for every s, or never enters it.
            if (!(o[k] >= a && o[k] <= b)) return false;
            continue;
        }
        const float t1 = (a - o[k]) * inv_d[k];
        const float t2 = (b - o[k]) * inv_d[k];
        tnear = std::max(tnear, std::min(t1, t2));
        tfar = std::min(tfar, std::max(t1, t2));
    }
    return std::max(tnear, 0.0f) <= tfar && tnear <= t;
}

/// One edge sweep, set up once per request.
struct EdgeSweep {
    float3 pa = float3(0.0f);        // source edge vertex a
    float3 g = float3(0.0f);         // pb − pa
    float3 d = float3(0.0f);         // sweep direction (not normalised)
    float t = 0.0f;                  // sweep length in units of d
    float3 box_min = float3(0.0f);   // box of pa, pb, pa + t·d, pb + t·d
    float3 box_max = float3(0.0f);
    float proj_lo = 0.0f;            // window of d·x that a hit point can have
    float proj_hi = 0.0f;
    bool has_plane = false;          // g × d has a direction
    float3 plane_n = float3(0.0f);   // unit normal of the swept quad's plane
    float plane_h = 0.0f;            // plane_n · pa
    float scale = 0.0f;              // largest coordinate magnitude of the swept quad
};

/// Box of the four points p0, p1, p0 + t·dir, p1 + t·dir.
inline void swept_aabb(const float3& p0, const float3& p1, const float3& dir, float t, float3& out_min,
                       float3& out_max) {
    const float3 q0 = p0 + t * dir;
    const float3 q1 = p1 + t * dir;
    out_min = glm::min(glm::min(p0, p1), glm::min(q0, q1));
    out_max = glm::max(glm::max(p0, p1), glm::max(q0, q1));
}

/// The sweep of edge pa → pb along d for t; target_proj_min is a lower bound of d·x over the
/// target edges' endpoints.
inline EdgeSweep make_edge_sweep(const float3& pa, const float3& pb, const float3& d, float t, float target_proj_min) {
    EdgeSweep s;
    s.pa = pa;
    s.g = pb - pa;
    s.d = d;
    s.t = t;
    swept_aabb(pa, pb, d, t, s.box_min, s.box_max);
    s.scale = std::max(max_abs_component(s.box_min), max_abs_component(s.box_max));
    const float n_len = glm::length(glm::cross(s.g, d));
    if (n_len >= 1e-10f) {
        s.has_plane = true;
        s.plane_n = glm::cross(s.g, d) / n_len;
        s.plane_h = glm::dot(s.plane_n, pa);
    }
    const float da = glm::dot(d, pa);
    const float db = glm::dot(d, pb);
    // fmax: a NaN bound from the caller drops out instead of culling every node.
    s.proj_lo = std::fmax(target_proj_min - 1e-5f, std::min(da, db));
    s.proj_hi = std::max(da, db) + t * glm::dot(d, d) + 1e-6f;
    return s;
}

/// Whether box [lo, hi] may hold a target edge that the sweep hits.
inline bool edge_sweep_enters_box(const EdgeSweep& s, const float3& lo, const float3& hi) {
    const float pad = traversal_padding(s.scale, lo, hi);
    const float3 a = lo - pad;
    const float3 b = hi + pad;
    for (int k = 0; k < 3; ++k) {
        if (!(a[k] <= s.box_max[k] && b[k] >= s.box_min[k])) return false;
    }
    const float3 c = (a + b) * 0.5f;
    const float3 r = (b - a) * 0.5f;
    const float3 ad = glm::abs(s.d);
    const float proj_r = ad.x * r.x + ad.y * r.y + ad.z * r.z;
    const float proj_c = glm::dot(s.d, c);
    if (!(proj_c + proj_r >= s.proj_lo - 1e-6f)) return false;
    if (!(proj_c - proj_r <= s.proj_hi)) return false;
    if (s.has_plane) {
        const float3 an = glm::abs(s.plane_n);
        const float plane_r = an.x * r.x + an.y * r.y + an.z * r.z;
        if (!(std::abs(glm::dot(s.plane_n, c) - s.plane_h) <= plane_r + 1e-6f)) return false;
    }
    return true;
}

/// Where the sweep of edge pa → pa + g along d for t meets target edge q0 → q1: T is the
/// distance along d (in units of d), alpha the parameter on the source edge from pa and beta
/// the one on the target edge from q0; false for a miss or a target parallel to the sweep
/// (|D| < 1e-10). The one acceptance of every edge sweep, host casts and device traversal
/// alike, so both decide a grazing hit (a parameter that lands on 0 or 1) the same way.
inline bool edge_sweep_meets_edge(const float3& pa, const float3& g, const float3& d, float t, const float3& q0,
                                  const float3& q1, float& T, float& alpha, float& beta) {
    const float3 k = q1 - q0;
    const float3 m = glm::cross(g, k);
    const float D = glm::dot(m, d);
    if (!(std::abs(D) >= 1e-10f)) return false;
    const float3 w = q0 - pa;
    const float T_ = glm::dot(w, m) / D;
    const float beta_ = glm::dot(glm::cross(w, g), d) / D;
    const float alpha_ = glm::dot(glm::cross(w, k), d) / D;
    if (!(T_ >= 0.0f && T_ <= t && beta_ >= 0.0f && beta_ <= 1.0f && alpha_ >= 0.0f && alpha_ <= 1.0f)) return false;
    T = T_;
    alpha = alpha_;
    beta = beta_;
    return true;
}

/// Whether the sweep hits target edge q0 → q1 (see edge_sweep_meets_edge). A target wholly on
/// one side of the swept quad's plane (beyond 1e-6) is a miss before the exact test.
inline bool edge_sweep_hits_edge(const EdgeSweep& s, const float3& q0, const float3& q1, float& T, float& alpha,
                                 float& beta) {
    if (s.has_plane) {
        const float s0 = glm::dot(s.plane_n, q0) - s.plane_h;
        const float s1 = glm::dot(s.plane_n, q1) - s.plane_h;
        if ((s0 > 1e-6f && s1 > 1e-6f) || (s0 < -1e-6f && s1 < -1e-6f)) return false;
    }
    return edge_sweep_meets_edge(s.pa, s.g, s.d, s.t, q0, q1, T, alpha, beta);
}

}  // namespace qrl::RayCasting
