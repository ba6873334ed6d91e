#pragma once
// Per-pair math of the edge-face intersection detection: which mesh edges pass through
// which triangles of the current configuration. The detection kernels and the tests'
// oracles call these functions; nothing here knows a buffer (element tables are any
// indexable containers).
//
// Crossing pairs. An edge E = (e0, e1) from p0 = x[e0] to p1 = x[e1] and a face F = (f0, f1,
// f2) with corners a, b, c form a crossing pair when
//   - each end lies on a definite side of the face's plane beyond float rounding: with
//     n = (b − a) × (c − a), m = max(|n|, 1e-30), the signed distances d0, d1 of p0, p1 from
//     the plane along n / m and s0, s1 the largest coordinate magnitudes of p0, respectively
//     p1, and the face's corners, |d0| ≥ 2^-21·s0 and |d1| ≥ 2^-21·s1 (evaluated in double
//     as |(p − a)·n|² ≥ (2^-21·s)²·m², which needs no root and no division);
//   - the segment crosses the triangle as distance::symbolic_segment_triangle_crossing
//     decides: the ends on opposite sides and the line through the triangle, every sign
//     exact under a symbolic perturbation of the vertices keyed by their global ids;
//   - the crossing is not at an edge end: min(t, 1 − t) ≥ 1e-6 for its segment parameter t.
// Where the crossing lies inside the triangle is decided exactly, with no margin: a
// segment through an edge or a corner shared by several faces (two identical meshes laid
// one over the other, a fold along a grid line, where every crossing point lies on an edge
// of the other mesh) is reported exactly once, on the face the perturbation puts it in, and
// the pairs of two surfaces still link up into closed curves. A margin on the weights would
// drop such a crossing on every face around the edge, and the scene would stay tangled
// while the solver sees no intersection.
// The two remaining margins are float-rounding margins, not geometric tolerances: 2^-21 of
// the coordinate magnitude on the plane distances (near the size of float rounding of a
// point there) and 1e-6 on the segment parameter. They reject only what float positions
// cannot place on one side: an end that touches the plane. They stay that small on purpose.
// A crossing the detection does not report gets no untangling response and no exemption
// from the barrier and the CCD, and those then hold it in place: a vertex inside a closed
// mesh that has come to rest 1e-5 under a face, its edges through that face, stays there for
// good if such a crossing is ignored (with margins of 1e-4 it would be).
// The CCD keeps a point it limits farther from a face than half its rounding margin (2^-20
// of the largest coordinate magnitude of the point and the face), twice the plane margin, so
// no CCD-limited motion can park an end where the detection does not see its crossings.
// A face with collinear corners has n = 0, hence d0 = d1 = 0, and never passes the plane
// test; nor does a candidate with a non-finite coordinate.
//
// Touching pairs. A point-triangle or edge-edge contact pair whose distance vector
// Σ w_k·x[v_k] has a squared length below 1e-10 becomes EF records whose crossing lies at
// an edge end or on an edge of the face:
//   point-triangle (p; F, face weights β = (|w1|, |w2|, |w3|)): one record per edge E around
//     p, bary = (1 if E.x = p else 0, β.x, β.y);
//   edge-edge (A, B with weights wA = (|w0|, |w1|), wB = (|w2|, |w3|)): one record per face
//     F around B that contains neither end of A, edge A, the face weights wB placed at F's
//     corners B.x and B.y; then the same with A and B exchanged.
//
// Every record: indices = (E.x, E.y, F.x, F.y, F.z), bary = (weight of E.x, weight of F.x,
// weight of F.y), dir = 0, scale = 0.

#include "Solver/CollisionDetector/NarrowPhase/accd.h"
#include "Solver/CollisionDetector/BroadPhase/contact_pair_filter.h"
#include "Solver/CollisionDetector/Intersections/segment_triangle_intersection.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_pair.h"
#include "Solver/SimulationCore/vertex_dof_flags.h"

#include <algorithm>
#include <cmath>

namespace qrl {

/// The plane-distance margin of the crossing test, per unit of the largest coordinate
/// magnitude of the edge end and the face: a quarter of the CCD's rounding margin.
inline constexpr float ef_plane_margin_scale = accd_rounding_margin_scale / 4.0f;
/// The segment-parameter margin of the crossing test.
inline constexpr float ef_intersection_margin = 1e-6f;
/// A contact pair with a squared distance below this is touching.
inline constexpr float ef_touching_distance_squared = 1e-10f;
/// The floor of twice a triangle's area in the plane-distance test.
inline constexpr float ef_min_double_area = 1e-30f;

/// An EF record with the given vertices and weights; dir and scale zero.
inline CollisionPair::EfPair make_ef_pair(const uint2& edge, const uint3& face, float edge_weight, float face_weight0,
                                          float face_weight1) {
    CollisionPair::EfPair r;
    r.indices[0] = edge.x;
    r.indices[1] = edge.y;
    r.indices[2] = face.x;
    r.indices[3] = face.y;
    r.indices[4] = face.z;
    r.bary[0] = edge_weight;
    r.bary[1] = face_weight0;
    r.bary[2] = face_weight1;
    return r;
}

/// Whether the EF candidate (edge, face) is never tested: the edge shares a vertex with the
/// face, both primitives are fixed (every vertex pinned, both_primitives_fixed) or lie on
/// one affine body (is_invalid_combo), or the edge's and the face's first vertices have no
/// activation distance at all (d_hat_edge + d_hat_face = 0).
inline bool ef_candidate_is_skipped(const uint2& edge, const uint3& face, const VertexProperty (&edge_props)[2],
                                    const VertexProperty (&face_props)[3], float d_hat_edge, float d_hat_face) {
    if (vf_shares_vertex(edge.x, face) || vf_shares_vertex(edge.y, face)) return true;
    if (both_primitives_fixed(edge_props, face_props) || is_invalid_combo(edge_props, face_props)) return true;
    return d_hat_edge + d_hat_face == 0.0f;
}

/// The crossing record of segment p0 → p1 (edge vertices `edge`) and triangle (a, b, c)
/// (face vertices `face`, none shared with the edge): true and `out` written when the
/// segment crosses the triangle (see the header comment); false and `out` untouched
/// otherwise. The plane margins come first: they reject most candidates cheaply, among them
/// every edge lying in the face's plane (two faces of one flat sheet), which the exact test
/// would only settle through its symbolic perturbation.
inline bool ef_crossing_pair(const float3& p0, const float3& p1, const float3& a, const float3& b, const float3& c,
                             const uint2& edge, const uint3& face, CollisionPair::EfPair& out) {
    // The plane margins in double, squared: |(p − a)·n| ≥ margin · max(|n|, 1e-30), with no
    // square root or division, and no overflow for float coordinates.
    const glm::dvec3 da(a), e1 = glm::dvec3(b) - da, e2 = glm::dvec3(c) - da;
    const glm::dvec3 n = glm::cross(e1, e2);
    const double n2 = std::max(glm::dot(n, n), double(ef_min_double_area) * double(ef_min_double_area));
    const double s0 = glm::dot(glm::dvec3(p0) - da, n);
    const double s1 = glm::dot(glm::dvec3(p1) - da, n);
    const float face_magnitude = std::max(max_abs_component(a), std::max(max_abs_component(b), max_abs_component(c)));
    const double margin0 = double(ef_plane_margin_scale) * std::max(face_magnitude, max_abs_component(p0));
    const double margin1 = double(ef_plane_margin_scale) * std::max(face_magnitude, max_abs_component(p1));
    // A NaN coordinate fails the comparisons, an infinite one makes a margin infinite, and an
    // end exactly in the plane never passes (not even when every coordinate is 0).
    if (!(s0 * s0 >= margin0 * margin0 * n2 && s0 != 0.0 && std::isfinite(margin0))) return false;
    if (!(s1 * s1 >= margin1 * margin1 * n2 && s1 != 0.0 && std::isfinite(margin1))) return false;
    const distance::SegmentTriangleCrossing x = distance::symbolic_segment_triangle_crossing(p0, p1, a, b, c, edge, face);
    if (!x.hit) return false;
    if (!(std::min(x.t, 1.0f - x.t) >= ef_intersection_margin)) return false;
    out = make_ef_pair(edge, face, 1.0f - x.t, x.bary.x, x.bary.y);
    return true;
}

/// Whether a contact pair is a point-triangle or edge-edge pair at practically zero
/// distance at positions x (a NaN distance reads as not touching).
template <typename Positions>
bool is_touching_contact_pair(const CollisionPair::CollisionPairTemplate& pair, const Positions& x) {
    const uint type = CollisionPair::pair_type_from_indices(pair);
    if (type != CollisionPair::pair_type_point_triangle && type != CollisionPair::pair_type_edge_edge) return false;
    const uint4 v = CollisionPair::mask_pair_indices(pair);
    const float4 w = CollisionPair::get_pair_vertex_weights(pair);
    float3 d(0.0f);
    for (int k = 0; k < 4; ++k) d += w[k] * x[v[k]];
    return glm::dot(d, d) < ef_touching_distance_squared;
}

/// Calls emit(edge id, face id, record) for every touching EF record of one contact pair
/// (pair_indices: (vertex, face) of a point-triangle pair, (edge A, edge B) of an edge-edge
/// pair), in adjacency-table order. The pair must be touching (is_touching_contact_pair).
/// vert_adj_edges_csr and edge_adj_faces_csr are CSR tables (list i is entries
/// [table[i], table[i + 1]) of the same table).
template <typename Edges, typename Faces, typename Csr, typename Emit>
void for_each_touching_ef_pair(const CollisionPair::CollisionPairTemplate& pair, const uint2& pair_indices,
                               const Edges& edges, const Faces& faces, const Csr& vert_adj_edges_csr,
                               const Csr& edge_adj_faces_csr, Emit&& emit) {
    const uint type = CollisionPair::pair_type_from_indices(pair);
    const uint4 v = CollisionPair::mask_pair_indices(pair);
    const float4 w = CollisionPair::get_pair_vertex_weights(pair);
    if (type == CollisionPair::pair_type_point_triangle) {
        const uint p = v[0];
        const uint f = pair_indices.y;
        const uint3 face = faces[f];
        const float3 beta(std::abs(w[1]), std::abs(w[2]), std::abs(w[3]));
        for (uint k = vert_adj_edges_csr[p]; k < vert_adj_edges_csr[p + 1]; ++k) {
            const uint e = vert_adj_edges_csr[k];
            const uint2 edge = edges[e];
            emit(e, f, make_ef_pair(edge, face, edge.x == p ? 1.0f : 0.0f, beta.x, beta.y));
        }
        return;
    }
    if (type != CollisionPair::pair_type_edge_edge) return;
    const uint ea = pair_indices.x;
    const uint eb = pair_indices.y;
    const uint2 edge_a = edges[ea];
    const uint2 edge_b = edges[eb];
    const float2 wa(std::abs(w[0]), std::abs(w[1]));
    const float2 wb(std::abs(w[2]), std::abs(w[3]));
    // Edge `edge` (id e, end weights we) against the faces around edge `other` (id o, end
    // weights wo): the face point is the contact point on `other`.
    const auto faces_around = [&](uint e, const uint2& edge, const float2& we, uint o, const uint2& other,
                                  const float2& wo) {
        for (uint k = edge_adj_faces_csr[o]; k < edge_adj_faces_csr[o + 1]; ++k) {
            const uint f = edge_adj_faces_csr[k];
            const uint3 face = faces[f];
            if (vf_shares_vertex(edge.x, face) || vf_shares_vertex(edge.y, face)) continue;
            float3 corner(0.0f);
            uint count = 0;
            for (int j = 0; j < 3; ++j) {
                if (face[j] == other.x) {
                    corner[j] = wo.x;
                    ++count;
                } else if (face[j] == other.y) {
                    corner[j] = wo.y;
                    ++count;
                }
            }
            if (count == 2) emit(e, f, make_ef_pair(edge, face, we.x, corner.x, corner.y));
        }
    };
    faces_around(ea, edge_a, wa, eb, edge_b, wb);
    faces_around(eb, edge_b, wb, ea, edge_a, wa);
}

}  // namespace qrl
