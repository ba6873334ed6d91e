#pragma once
// PRP response pairs and region tables.
//
// Every hit of a selected result becomes one response pair: a contact-pair record that the
// narrow phase evaluates like a barrier pair, with a constant first derivative k1 = C·k and a
// second derivative k2 = k along the hit's direction, so one Newton step moves the hit's two
// points apart by −C along it (the contour's depth plus 0.003, at most the scene's
// untangling_response_depth). k = A·stiffness_untangling with A the mean rest area of the
// hit's two primitives (at least 3e-6). Vertex layouts (bit 31 on exactly one word gives the
// pair type):
//   VF  (src vertex, face v0, face v1 | bit 31, face v2)        point–triangle, normal  dir
//   FV  (dst vertex, face v0, face v1 | bit 31, face v2)        point–triangle, normal −dir
//   EE  (src e0, src e1, dst e0, dst e1 | bit 31)               edge–edge,      normal  dir
// so the barrier stage's representative vertices (slot 0, and slot 1 of a point–triangle
// pair or slot 2 of an edge–edge pair) are the point and the face's first vertex, or the
// two edges' first vertices. The index tuple of a pair is (x, y, z, w): the two primitives
// (vertex then face for VF and FV, source then target edge for EE), z = 512·contour +
// 2·(3·o_src + o_dst) + side of the source primitive, with o the orientation class (0
// against, 1 across, 2 along) of the direction against each primitive's normal, and w the
// kind (0 VF, 1 FV, 2 EE).
//
// Region tables: per vertex the ascending contour-side keys (2·contour + side) that the
// response pairs and the edge-face pairs place on it; a face's (edge's) list is the union
// of its vertices' lists.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/PrpCore/prp_combo_scoring.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_pair.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <vector>

namespace qrl {

/// Kinds in word w of a response index tuple.
inline constexpr uint prp_response_kind_vf = 0;
inline constexpr uint prp_response_kind_fv = 1;
inline constexpr uint prp_response_kind_ee = 2;

/// Orientation class of a cosine: 1 when |cos| ≤ 0.1 or not finite, 2 above 0.1, 0 below −0.1.
uint prp_orientation_class(float cosine);

/// The response factor C of a contour whose result has penetration depth `depth`: the push
/// past the deepest hit, max(−0.003 − depth, −response_depth) (response_depth is the scene's
/// untangling_response_depth). A pair's k1 is C·k.
float prp_response_factor(float depth, float response_depth);

/// The response pair and index tuple of one hit of contour `contour` whose result has
/// penetration depth `depth`; response_depth and stiffness are the scene's
/// untangling_response_depth and stiffness_untangling. An unknown hit type is fatal; the
/// stiffness is not checked here (prp_check_vf_stiffness).
struct PrpResponsePair {
    CollisionPair::CollisionPairTemplate pair;
    uint4 index = uint4(0u);
};
PrpResponsePair prp_make_response_pair(const RayCasting::HitInfo& hit, uint contour, float depth,
                                       float response_depth, float stiffness, const HostMeshData& mesh,
                                       const std::vector<float3>& face_normals,
                                       const std::vector<float3>& edge_normals,
                                       const std::vector<float3>& vert_normals);

/// A VF response pair (made from `hit`, with response factor C) whose k or k1 is not finite
/// would put a NaN or an infinity into the Newton system: throws NonFiniteSystemError
/// "Invalid stiffness computed for VF pair: vid {}, fid {}, area {}, C {}, k1 {}, k2 {}",
/// logged at error level, so the frame is undone. Other pairs pass.
void prp_check_vf_stiffness(const RayCasting::HitInfo& hit, const CollisionPair::CollisionPairTemplate& pair,
                            float C);

/// Appends one response pair and one index tuple per hit of every result, contours
/// ascending, hits in order. A pair refused by prp_check_vf_stiffness throws its error and
/// leaves both lists as they were.
void make_response_from_min_hitinfo(std::vector<CollisionPair::CollisionPairTemplate>& pairs,
                                    std::vector<uint4>& indices, const HostMeshData* mesh_data,
                                    const std::vector<float3>& face_normals,
                                    const std::vector<float3>& edge_normals,
                                    const std::vector<float3>& vert_normals,
                                    const std::vector<PRPMinContourHitInfo>& best_results);

/// Appends the untangling record's response pairs after the b pairs counted in
/// narrow_phase_count[0] of the host and device collision records: both lists and
/// narrow_phase_list_indices (x, y of each tuple) get entries [b, b + n), slot 0 becomes
/// b + n and the response count (slot narrow_phase_slot_response_pairs) grows by n, on the
/// host and on the device. A device list that is too small is re-created at
/// 2(b + n) elements, its first b entries carried over. Nothing happens without response
/// pairs; a pair/index count mismatch is fatal. The stream is not synchronised at the end.
void upload_response_pairs_to_gpu(const compute::Device& device, compute::Stream& stream,
                                  const HostUntanglingData* untangling_data, HostCollisionData* host_collision_data,
                                  DeviceCollisionData* collision_data);

/// Builds vert_region_indices_csr, edge_region_indices_csr and face_region_indices_csr of the
/// untangling record from the response pairs and the edge-face pairs (ef_indices: edge id,
/// face id per pair). Count mismatches are fatal.
void host_apply_untangling_constraint(const std::vector<CollisionPair::CollisionPairTemplate>& pairs,
                                      const std::vector<uint4>& indices, const std::vector<uint2>& ef_indices,
                                      const HostMeshData* mesh_data, HostUntanglingData* untangling_data);

}  // namespace qrl
