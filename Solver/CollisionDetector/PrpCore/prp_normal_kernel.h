#pragma once
// Unit normals of the PRP path, per face, edge and vertex, from the current positions. The
// host passes and the device kernels call these same functions, and every floating-point
// operation is spelt out so that both give the same bits on any worker count:
//   |v|²  = fma(v.z, v.z, fma(v.x, v.x, v.y·v.y)),  |v| = √|v|²,  v̂ = (v.x/|v|, v.y/|v|, v.z/|v|);
//   face  m = e1 × e2 with e1 = x_b − x_a, e2 = x_c − x_a, each component as one fma,
//         n_f = m̂ when |m|² > 1e-20, else 0; negated when the owning object's orientation
//         word is non-zero;
//   edge and vertex  s = Σ area_g · n_g over the adjacent faces g in list order (a product,
//         then a sum, never fused), n = ŝ when |s|² > 1e-20, else 0.
// A normal is therefore of unit length or exactly zero; degenerate faces and elements
// without (non-degenerate) adjacent faces get the zero normal.
//
// The per-element functions at the end take their tables as anything indexable (host
// vectors, device buffer views), so the host pass and the device kernels are one formula.

#include "Solver/Core/float_n.h"

#include <cmath>

namespace qrl {

/// Below this squared length a sum or cross product has no direction.
inline constexpr float prp_normal_min_length_squared = 1e-20f;

/// |v|² evaluated as fma(v.z, v.z, fma(v.x, v.x, v.y · v.y)).
inline float prp_normal_length_squared(const float3& v) {
    return std::fma(v.z, v.z, std::fma(v.x, v.x, v.y * v.y));
}

/// v / |v| when |v|² > 1e-20, else the zero vector.
inline float3 prp_normalize_or_zero(const float3& v) {
    const float l2 = prp_normal_length_squared(v);
    if (!(l2 > prp_normal_min_length_squared)) return float3(0.0f);
    const float l = std::sqrt(l2);
    return float3(v.x / l, v.y / l, v.z / l);
}

/// The unit normal of triangle (a, b, c) by the right-hand rule, negated when flip is set;
/// zero for a degenerate triangle.
inline float3 prp_face_normal(const float3& a, const float3& b, const float3& c, bool flip) {
    const float3 e1 = b - a;
    const float3 e2 = c - a;
    const float3 m(std::fma(e1.y, e2.z, -(e1.z * e2.y)), std::fma(e1.z, e2.x, -(e1.x * e2.z)),
                   std::fma(e1.x, e2.y, -(e1.y * e2.x)));
    const float3 n = prp_normalize_or_zero(m);
    return flip ? -n : n;
}

/// One step of an area-weighted normal sum: s + w·n, a product then a sum per component.
inline float3 prp_accumulate_weighted_normal(const float3& s, float w, const float3& n) {
    const float3 wn(w * n.x, w * n.y, w * n.z);
    return float3(s.x + wn.x, s.y + wn.y, s.z + wn.z);
}

/// The normal of face f: its triangle faces[f] at the positions x, flipped when the
/// orientation word of its owning object owner[f] is non-zero.
template <typename Faces, typename Positions, typename Owners, typename Words>
float3 prp_face_normal_of(uint f, const Faces& faces, const Positions& x, const Owners& owner, const Words& orientation) {
    const uint3 t = faces[f];
    return prp_face_normal(x[t.x], x[t.y], x[t.z], orientation[owner[f]] != 0u);
}

/// The normal of an edge or vertex from the ids of its adjacent faces, in list order: the
/// face normals weighted by the faces' rest areas, summed, then normalised (zero when the
/// sum is that short, an empty list included).
template <typename FaceIds, typename Areas, typename Normals>
float3 prp_area_weighted_normal(const FaceIds& faces, const Areas& rest_area, const Normals& face_normals) {
    float3 s(0.0f);
    for (const uint g : faces) s = prp_accumulate_weighted_normal(s, rest_area[g], face_normals[g]);
    return prp_normalize_or_zero(s);
}

}  // namespace qrl
