#pragma once
// The ICM and GIA untangling responses: every current edge–face pair gets a direction `dir`
// and a stiffness `scale` in its record, from which its coupling's gradient and diagonal
// terms (icm_coupling_kernel.h) go into the Newton system's right-hand side and diagonal
// blocks, through the vertex → DOF map. The off-diagonal part is applied later by the
// matrix-free product (resolver_pair_filters.h), which reads the same records.
//
// ICM (intersection contour minimisation) pushes each pair along a direction built from the
// tangents of the intersection curve in the faces next to the pair's edge (one term per
// face, corrected along the crossed face's normal), optionally averaged over the pair's
// contour: the contour's direction is its pairs' summed unscaled directions, scaled once,
// as the motion of the contour's first pair's side against the other side, so pairs whose
// side differs from the first pair's take it negated. Without the average a pair's direction
// is that of its own edge against its own face, already its own on either side, and is never
// negated. Its length stays below 0.01.
//
// That sum is the motion of one side against the other that the pairs ask for together, the
// one that shortens the curve. Where no such shift changes the curve's length (a cloth through
// a box, turned or not, near its middle; a wall through the middle of a sheet, its side
// borders inside the sheet) the pairs' directions cancel (|sum| 0 to 1e-7 of their summed
// lengths as placed, drifting to about 1e-4 as contact and CCD let the held contour settle:
// the resolver keeps a held contour held) and the contour gets no push: ICM cannot move it. The contours ICM
// frees keep far more (0.006 of the summed lengths at the least on two crossing sheets, 0.3 on
// a cloth dented into a box: ICM's directions cancel much of each other there too, unlike
// GIA's pushes, and the scaled sum still moves the contour). ICM gives a contour whose sum is
// under icm_min_push_agreement of its summed lengths no response and reports it, and the
// resolver takes its regions out of the tables, as for GIA below. With the contour average on,
// a sum of rounding size, scaled to a push of up to 0.01, would point anywhere while contact
// and CCD are off between the contour's sides. Without it each pair would push along its own
// direction, but no motion of one side against the other shortens such a curve: the pairs'
// pushes pull the sheet toward opposite walls, crumple it and never free it, adding crossings
// on the way; so the contour is held without the average too.
//
// GIA (global intersection analysis) pushes each edge vertex that lies in its own side's
// region back through the face, when the face touches the opposite side's region (region
// tables of intersection_regions.h), by 0.001 to 0.002 along the closest-point direction;
// a BIBI contour's pairs all take the direction between its two boundary crossings instead.
// Its gradient term has the sign opposite to ICM's.
//
// GIA moves a region back through the faces its crossing edges pass through. Taken as the
// motion of one side of a contour relative to the other, the pushes of its pairs may oppose
// each other (their sum shorter than half the sum of their lengths): no motion of the sides
// follows them then. A sheet that runs through a closed body, cut by the body's walls all
// around, is pulled toward opposite walls at once and crumples, and the region filters then
// let it tangle further; freeing it needs the whole region carried out past the body's rim
// in one move, which the pair pushes cannot make. GIA gives such a contour no response (its
// pairs get scale 0) and reports it; the resolver then takes its regions out of the tables,
// so contact and CCD hold it as it is. BIBI contours (one direction for all pairs) are not
// tested.
//
// Both write scale = 1e6 · (rest face area + rest edge area) / 2, and 0 for a pair at an end
// of its edge (t exactly 0 or 1). A direction shorter than 1e-6 is rewritten as (0, 1, 0)
// with scale 0: the pair then contributes nothing. The responses only write the records; the
// terms are added from the records by add_untangling_terms (host) or the resolver's device
// kernel, after the energies assembled the system; rows are DOF rows (a soft vertex's own
// DOF, an affine body's four).

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <vector>

namespace qrl {

/// Where the untangling terms go: a right-hand side and diagonal blocks per DOF row (the
/// sa_cgB and sa_cgA_diag that the solve reads). The pairs' shares are added in pair order,
/// so the sums have the same bits for any thread count. A row outside the vectors is fatal.
struct UntanglingSystemTerms {
    std::vector<float3>& cgB;
    std::vector<float3x3>& cgA_diag;
};

/// The response stiffness of a pair on edge `edge` and face `face`.
float ef_pair_response_scale(const HostMeshData& mesh, uint edge, uint face);

/// g/(|g| + 1e-10) · 0.01·|g| / sqrt(|g|² + 1): along g, shorter than 0.01.
float3 icm_scaled_direction(const float3& g);

/// The ICM direction sum g of edge `edge` through face `face` at positions x (before
/// scaling); zero for a degenerate face normal or an edge parallel to the face.
float3 icm_edge_face_gradient(const HostMeshData& mesh, const std::vector<float3>& x, uint edge, uint face);

/// The closest point of triangle (a, b, c) to p used by the GIA push: the barycentric
/// projection when it lies inside, else the projection onto the edge opposite the first
/// negative barycentric (b–c, a–c, else a–b), clamped to that edge.
float3 gia_closest_point_on_triangle(const float3& a, const float3& b, const float3& c, const float3& p);

/// The GIA push of point p out of triangle (a, b, c): Δ/|Δ| · (0.001 + min(|Δ|, 0.001)) with
/// Δ = p − closest point, zero when |Δ|² is not above 1e-20 or not finite.
float3 gia_push(const float3& a, const float3& b, const float3& c, const float3& p);

/// A contour's pair pushes summed as the motion of one side against the other, and the sum
/// of their lengths. A pair moves its edge against its face, so a push on a pair of the
/// contour's first pair's side is that side's motion and a push on a pair of the other side
/// is its negation (up to one sign for all pairs, the method's).
struct ContourPushSum {
    float3 motion = float3(0.0f);
    float length_sum = 0.0f;
};

/// The push sum of `contour` over its pairs below pushes.size() (pushes[p] is pair p's),
/// in contour order.
ContourPushSum sum_contour_pushes(const HostUntanglingData& untangling, uint contour,
                                  const std::vector<float3>& pushes);

/// Whether a contour's pushes oppose each other: some push, and |motion| < min_agreement ·
/// length_sum (false when either is not a number).
bool pushes_oppose(const ContourPushSum& sum, float min_agreement);

/// The least agreement (|motion| / length_sum) of a contour's ICM gradients for ICM to push
/// it: far above the float rounding of the sum, far below the contours ICM frees.
inline constexpr float icm_min_push_agreement = 1e-4f;

/// The ICM response of the current pairs (narrow_phase_count[1] of the host collision
/// record): rewrites every record's dir and scale. Needs the contours
/// (intersection_contours, ef_pair_contour_index, ef_pair_mesh_index). Returns the contours
/// (ascending ids) whose gradients cancel (pushes_oppose at icm_min_push_agreement), whose
/// pairs get no response, with accumulate_ICM_correction or without. A NaN stiffness or
/// direction is the frame's non-finite error ("ICM gradient exists NAN",
/// NonFiniteSystemError): finite positions reach it when a gradient's square passes the float
/// range (an edge some 1e11 long, nearly in its face's plane).
std::vector<uint> host_resolve_ICM(HostCollisionData& collision, const HostUntanglingData& untangling,
                                   const HostMeshData& mesh, const HostSimulationData& sim,
                                   bool accumulate_ICM_correction);

/// The least agreement of a contour's GIA pushes for GIA to push it.
inline constexpr float gia_min_push_agreement = 0.5f;

/// The contours (ascending ids, not BIBI, not Undefined) whose GIA pushes (pushes[p] is pair
/// p's) oppose each other: pushes_oppose at gia_min_push_agreement.
std::vector<uint> gia_contours_with_opposed_pushes(const HostUntanglingData& untangling,
                                                   const std::vector<float3>& pushes);

/// Per mesh object: whether it is a closed body (it has faces, and every edge of it has two
/// or more).
std::vector<bool> closed_mesh_objects(const HostMeshData& mesh);

/// Whether contour `contour` touches a closed body: an edge or a face of one of its current
/// pairs lies on a mesh object that `closed` (closed_mesh_objects) marks.
bool contour_meets_closed_body(const HostUntanglingData& untangling, const HostCollisionData& collision,
                               const HostMeshData& mesh, const std::vector<bool>& closed, uint contour);

/// The GIA response of the current pairs: the same with the GIA directions; needs the
/// contours, contour_types and the region tables of host_flood_filling. Returns the contours
/// with opposed pushes (gia_contours_with_opposed_pushes on the closest-point pushes),
/// whose pairs get no response. A NaN or infinite stiffness or a NaN direction is fatal
/// ("GIA-ICM gradient exists NAN"): the stiffness comes from rest areas that the scene's
/// position bounds keep finite, and every direction longer than the floor is finite.
std::vector<uint> host_resolve_GIA(HostCollisionData& collision, const HostUntanglingData& untangling,
                                   const HostMeshData& mesh, const HostSimulationData& sim);

/// The contours (ascending ids) none of whose current pairs has a response (every record
/// scale 0): the method does not move them.
std::vector<uint> contours_without_response(const HostUntanglingData& untangling, const HostCollisionData& collision);

/// Adds the gradient and diagonal terms of the current records into `terms`, with `sign`
/// +1 for ICM and −1 for GIA (untangling_term_sign); nothing for sign 0. The terms go on
/// top of what the energies assembled, so the caller adds them after the assembly that
/// resets the system (the device twin is ResolverPairFilters::device_add_untangling_terms).
void add_untangling_terms(const HostCollisionData& collision, const HostSimulationData& sim, float sign,
                          UntanglingSystemTerms terms);

}  // namespace qrl
