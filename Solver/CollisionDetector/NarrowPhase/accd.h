#pragma once
// Additive continuous collision detection (CCD) of one point–triangle or edge–edge pair
// moving linearly from its start to its end positions over the time interval [0, 1].
// Kernels and the host twin call these same functions.
//
// The pair's four points P0..P3 ((p, t0, t1, t2) or (a0, a1, b0, b1)) move by D_k. Every
// point of either primitive is a convex combination of its corners, so the distance
// between the primitives changes at most at the rate L = max |D_i − D_j| over the pairs of
// corners. Starting from t = 0 the iteration repeatedly measures the distance d(t) and
// advances t by (d(t) − target) / L: in exact arithmetic no such step can pass the first
// time at which the distance reaches target, so every time the iteration has reached is
// safe. With thickness ξ and start distance d0 > ξ the target is ξ + gap, gap =
// 0.01·(d0 − ξ), and the iteration stops once the distance lies within gap of the target.
//
// Float positions: the step the caller applies, x_start + toi·(x_end − x_start), is rounded
// to float, and so are the iteration's own distances. Near coordinates of magnitude m a
// rounded point may lie a few units in the last place of m off the exact motion, so a
// pair's distance after the step may be smaller than the exact one by up to the rounding
// margin ρ = 2^-19·m (m the largest coordinate magnitude of the pair's points at both ends;
// the rounding of the applied step alone stays under half of it). A squeezed pair that may
// close 99% of its gap at every step reaches distances of 1e-9 m within a few frames, far
// below ρ (4e-7 m at 0.2 m from the origin), and the rounded step then puts it through.
//
// Safety rules, so the result is always a time up to which the pair provably stays apart,
// also once the step is rounded:
// - A pair farther than ξ + 2ρ is bounded with thickness ξ + ρ, so after rounding it is
//   still outside ξ.
// - A pair nearer than that, or inside its thickness, may close at most half of its
//   distance above a floor: ξ while it is still outside ξ and ξ >= ρ; ξ − ρ/2 while it is
//   inside ξ by less than ρ/2 (where the rounding of the last step may have left a pair
//   held at ξ) and ξ − ρ/2 >= ρ; else ρ. After rounding it keeps a positive distance, so
//   it can never cross, and a pair at its thickness sinks into it by less than ρ.
// - A pair within its floor (touching pairs included) gets time 0 as soon as any of its
//   points moves: even a common translation rounds each point on its own. A pair none of
//   whose points moves keeps its positions bit for bit and gets time 1.
// - Whatever goes wrong (a non-finite distance, a distance measured below the thickness
//   through float rounding, no convergence within the pass limit), the result is the
//   largest time the iteration has proven safe so far, 0 when none: never "no impact".
// - A small time of impact is returned as it is.

#include "Solver/CollisionDetector/NarrowPhase/distance.h"
#include "Solver/Core/float_n.h"

#include <cmath>

namespace qrl {

/// How an additive CCD run ended.
enum class AccdStatus : uint {
    converged = 0,      // the distance reached the target (or float steps stopped progressing)
    no_impact = 1,      // the remaining motion cannot close the gap: time 1
    not_converged = 2,  // the pass limit was reached
    invalid = 3,        // a non-finite distance or one below the thickness was measured
    stopped = 4,        // a step reached the caller's stop time (see additive_ccd)
};

struct AccdResult {
    /// The largest time in [0, 1] up to which the pair is proven to stay apart.
    float toi;
    AccdStatus status;
};

/// Whether a status reports a failure of the iteration (its toi is still safe).
inline bool accd_failed(AccdStatus status) {
    return status == AccdStatus::not_converged || status == AccdStatus::invalid;
}

/// Distance evaluations (passes) of the iteration before it gives up.
inline constexpr uint accd_max_passes = 10001u;
/// The convergence band as a fraction of the start clearance d0 − ξ.
inline constexpr float accd_gap_fraction = 0.01f;
/// A pair inside its thickness or the rounding margin may close at most this fraction of
/// its distance above its floor.
inline constexpr float accd_inside_thickness_fraction = 0.5f;
/// A pair inside its thickness by less than this fraction of its rounding margin keeps
/// its floor at that depth (see accd_effective_thickness).
inline constexpr float accd_sunk_floor_fraction = 0.5f;
/// The rounding margin per unit of the largest coordinate magnitude of a pair (2^-19).
inline constexpr float accd_rounding_margin_scale = 1.0f / 524288.0f;

/// The rounding margin ρ of a pair whose points have the given start and end positions.
inline float accd_rounding_margin(const float3 (&start)[4], const float3 (&end)[4]) {
    float m = 0.0f;
    for (uint k = 0; k < 4; ++k) {
        const float3 a = glm::max(glm::abs(start[k]), glm::abs(end[k]));
        m = glm::max(m, glm::max(a.x, glm::max(a.y, a.z)));
    }
    return accd_rounding_margin_scale * m;
}

/// The distance the iteration keeps a pair from, for start distance d0, thickness xi and
/// rounding margin rho (the safety rules above); d0 itself when the pair may not close at
/// all.
inline float accd_effective_thickness(float d0, float xi, float rho) {
    if (d0 > xi + 2.0f * rho) return xi + rho;
    // A pair that the rounding of an earlier step left less than half a margin inside its
    // thickness keeps its floor there: dropping it to rho would let the pair close half of
    // its distance in one step, far more than rounding ever takes.
    const float sunk_floor = xi - accd_sunk_floor_fraction * rho;
    float floor = rho;
    if (d0 > xi) {
        floor = glm::max(xi, rho);
    } else if (sunk_floor >= rho && d0 > sunk_floor) {
        floor = sunk_floor;
    }
    if (!(d0 > floor)) return d0;
    return floor + accd_inside_thickness_fraction * (d0 - floor);
}

/// A pair whose box-gap bound keeps it this fraction of its clearance away from its
/// thickness until the stop time is stopped without measuring (see additive_ccd).
inline constexpr float accd_stop_clearance_fraction = 0.9f;

/// The distance between the bounding boxes of points [0, kNumFirst) and [kNumFirst, 4): a
/// lower bound of the distance between the two primitives they span.
template <uint kNumFirst>
float accd_box_gap(const float3 (&x)[4]) {
    float3 lo_a = x[0], hi_a = x[0], lo_b = x[kNumFirst], hi_b = x[kNumFirst];
    for (uint k = 1; k < kNumFirst; ++k) {
        lo_a = glm::min(lo_a, x[k]);
        hi_a = glm::max(hi_a, x[k]);
    }
    for (uint k = kNumFirst + 1; k < 4; ++k) {
        lo_b = glm::min(lo_b, x[k]);
        hi_b = glm::max(hi_b, x[k]);
    }
    const float3 g = glm::max(glm::max(lo_a - hi_b, lo_b - hi_a), float3(0.0f));
    return std::sqrt(glm::dot(g, g));
}

/// Additive CCD of four moving points against a squared-distance function
/// dist_sq(P0, P1, P2, P3) of the pair, with thickness xi. start and end hold the points'
/// positions at t = 0 and t = 1; points [0, kNumFirst) span the first primitive.
///
/// t_stop is the time from which on the caller has no use for the pair's exact time of
/// impact (a global search's smallest time so far): once the iteration has reached a time
/// at or after it and verified the distance there, it returns that time with status
/// stopped instead of measuring on. Run to its end it would have returned that time or a
/// later one, so nothing below t_stop is lost. A pair whose start boxes are so far apart
/// that even at the rate bound it stays clear of its target until t_stop is stopped at
/// t_stop before any distance is measured: the iteration could not have ended earlier
/// either. Above 1 (the default) it never stops.
template <uint kNumFirst, typename DistanceSquared>
AccdResult additive_ccd(const float3 (&start)[4], const float3 (&end)[4], float xi, DistanceSquared&& dist_sq,
                        float t_stop = 2.0f) {
    float3 d[4];
    for (uint k = 0; k < 4; ++k) {
        d[k] = end[k] - start[k];
        const float3 probe = start[k] + d[k];
        if (!std::isfinite(probe.x + probe.y + probe.z)) return {0.0f, AccdStatus::invalid};
    }
    // A pair none of whose points moves keeps its positions bit for bit.
    bool moves = false;
    for (uint k = 0; k < 4; ++k) moves = moves || d[k] != float3(0.0f);
    if (!moves) return {1.0f, AccdStatus::no_impact};
    const float rho = accd_rounding_margin(start, end);
    // Subtract the means: distances are translation invariant and the smaller numbers
    // keep more precision.
    float3 mean_x(0.0f);
    float3 mean_d(0.0f);
    for (uint k = 0; k < 4; ++k) {
        mean_x = mean_x + 0.25f * start[k];
        mean_d = mean_d + 0.25f * d[k];
    }
    float3 x[4];
    for (uint k = 0; k < 4; ++k) {
        x[k] = start[k] - mean_x;
        d[k] = d[k] - mean_d;
    }
    float l_sq = 0.0f;
    for (uint i = 0; i < 4; ++i)
        for (uint j = i + 1; j < 4; ++j) {
            const float3 r = d[i] - d[j];
            l_sq = glm::max(l_sq, glm::dot(r, r));
        }
    const float l = std::sqrt(l_sq);
    const float t_max = 1.0f;

    // Clear of the target (thickness xi + rho, at least, plus a 1% band) until t_stop by a
    // wide margin: the iteration's steps could not converge before t_stop.
    if (t_stop <= t_max) {
        const float lower = accd_box_gap<kNumFirst>(x);
        const float clearance = lower - (xi + rho);
        if (lower > xi + 2.0f * rho && l * t_stop < accd_stop_clearance_fraction * clearance)
            return {t_stop, AccdStatus::stopped};
    }

    float s = dist_sq(x[0], x[1], x[2], x[3]);  // the squared distance at time toi
    const float d0 = std::sqrt(s);
    if (!std::isfinite(d0)) return {0.0f, AccdStatus::invalid};
    const float thickness = accd_effective_thickness(d0, xi, rho);
    if (!(thickness < d0)) return {0.0f, AccdStatus::converged};  // within the floor: no motion
    if (l == 0.0f) return {1.0f, AccdStatus::no_impact};           // no relative motion
    const float gap = accd_gap_fraction * (d0 - thickness);
    const float target = thickness + gap;
    const float gap_sq = gap * gap;
    const float inv_l = 1.0f / l;

    float toi = 0.0f;
    float safe = 0.0f;  // the largest time proven safe so far
    for (uint pass = 1;; ++pass) {
        const float denom = std::sqrt(s) + target;
        // The distance minus the target, formed without cancellation.
        const float c = denom > 0.0f ? (s - target * target) / denom : 0.0f;
        // Below the thickness (or NaN): the last step overshot through rounding.
        if (!(c >= -gap)) return {safe, AccdStatus::invalid};
        safe = toi;
        if (toi >= t_stop) return {toi, AccdStatus::stopped};
        // The remaining motion cannot close the clearance before the end of the step.
        if ((t_max - toi) * l < c - gap) return {t_max, AccdStatus::no_impact};
        if (toi > 0.0f && c * c < gap_sq) return {toi, AccdStatus::converged};
        const float next = toi + c * inv_l;
        if (next == toi) return {toi, AccdStatus::converged};  // no progress in float
        if (next > t_max) return {t_max, AccdStatus::no_impact};
        toi = next;
        if (pass == accd_max_passes) break;
        float3 y[4];
        for (uint k = 0; k < 4; ++k) y[k] = x[k] + toi * d[k];
        s = dist_sq(y[0], y[1], y[2], y[3]);
    }
    return {safe, AccdStatus::not_converged};
}

/// CCD of point p against triangle (t0, t1, t2); *_s start and *_e end positions.
inline AccdResult accd_point_triangle(const float3& p_s, const float3& p_e, const float3& t0_s, const float3& t1_s,
                                      const float3& t2_s, const float3& t0_e, const float3& t1_e, const float3& t2_e,
                                      float thickness, float t_stop = 2.0f) {
    const float3 start[4] = {p_s, t0_s, t1_s, t2_s};
    const float3 end[4] = {p_e, t0_e, t1_e, t2_e};
    return additive_ccd<1>(
        start, end, thickness,
        [](const float3& p, const float3& a, const float3& b, const float3& c) {
            return distance::PointTriangleDistanceSquared(p, a, b, c);
        },
        t_stop);
}

/// CCD of segment (a0, a1) against segment (b0, b1); *_s start and *_e end positions.
inline AccdResult accd_edge_edge(const float3& a0_s, const float3& a1_s, const float3& b0_s, const float3& b1_s,
                                 const float3& a0_e, const float3& a1_e, const float3& b0_e, const float3& b1_e,
                                 float thickness, float t_stop = 2.0f) {
    const float3 start[4] = {a0_s, a1_s, b0_s, b1_s};
    const float3 end[4] = {a0_e, a1_e, b0_e, b1_e};
    return additive_ccd<2>(
        start, end, thickness,
        [](const float3& a0, const float3& a1, const float3& b0, const float3& b1) {
            return distance::EdgeEdgeDistanceSquared(a0, a1, b0, b1);
        },
        t_stop);
}

}  // namespace qrl
