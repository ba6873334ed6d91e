#pragma once
// The hit graph of one PRP direction evaluation and the choice of the one hit cluster that
// is used.
//
// The evaluation packs the hits of all its contour slots into one vector; slot s owns the
// packed ids [slot_offset[s], slot_offset[s] + slot_count[s]). Inside a slot two hits are
// linked when their source primitives are mesh neighbours and their target primitives are
// mesh neighbours (find_adjacent_hits), and, across the interior of a solid object, when
// two hits of one ray enter and leave the same object (prp_add_solid_interior_links).
// The links are symmetric and never leave their slot (prp_validate_hit_adjacency).
//
// prp_cull_hit_clusters keeps per slot one connected component among those touching the
// contour boundary: the one covering most of the contour's edge–face pairs, then the
// larger, then the one holding the smallest hit_canonical_key; full ties keep the earlier
// component (components are discovered from the lowest local hit index up).
//
// A hit's flag s puts its source primitive on side s of the contour and its target on side
// s xor 1; contour-side keys are 2·contour + side.

#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_bvh.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/scene_params.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <cstdint>
#include <vector>

namespace qrl {

/// Packed hit ids per primitive of the slot being linked, written and cleared per slot so
/// that they hold only that slot's hits. Every entry lists ids ascending. The touched lists
/// name the entries that are non-empty, in the order they became so.
struct PrpHitBuckets {
    std::vector<std::vector<uint>> vf_hits_by_src_vert;  // per vertex: VF hits from it
    std::vector<std::vector<uint>> ee_hits_by_src_edge;  // per edge: EE hits from it
    std::vector<std::vector<uint>> fv_hits_by_src_face;  // per face: FV hits from it
    std::vector<std::vector<uint>> fv_hits_by_dst_vert;  // per vertex: FV hits onto it
    std::vector<uint> touched_vf_src_verts;
    std::vector<uint> touched_ee_src_edges;
    std::vector<uint> touched_fv_src_faces;
    std::vector<uint> touched_fv_dst_verts;

    /// Empty buckets sized to the mesh's vertex, edge and face counts.
    static PrpHitBuckets for_mesh(const HostMeshData& mesh);
    /// Appends the packed ids [begin, end) of hits to their buckets.
    void fill(const std::vector<RayCasting::HitInfo>& hits, uint begin, uint end);
    /// Empties every touched entry (keeping its capacity) and the touched lists.
    void clear();
    /// Whether no entry is touched.
    bool empty() const;
};

/// (t << 62) | ((src_prim & 0x3FFFFFFF) << 31) | (dst_prim & 0x7FFFFFFF), t being 0 for
/// VF, 1 for EE and 2 for any other type.
std::uint64_t hit_canonical_key(const RayCasting::HitInfo& hit);

/// Whether every meaningful source vertex of the hit lies on side flag of the contour and
/// every meaningful target vertex on the other side, by the vertices' sorted key lists.
bool is_hit_adj_contour(const RayCasting::HitInfo& hit, const std::vector<std::vector<uint>>& vert_adj_contours,
                        uint contour);

/// The packed ids of the hits in the buckets that are mesh neighbours of hit hit_id (both
/// its source and its target primitive are neighbours of theirs), in bucket visiting order.
/// The entry of primitive p is bucket[bucket_offset + bucket_stride·p]. With a filter, a
/// candidate j is accepted only when (*filter)[j] == filter_value.
std::vector<uint> find_adjacent_hits(const std::vector<RayCasting::HitInfo>& hits, uint hit_id,
                                     const HostMeshData& mesh, const std::vector<std::vector<uint>>& vf_bucket,
                                     const std::vector<std::vector<uint>>& ee_bucket,
                                     const std::vector<std::vector<uint>>& fv_bucket, uint bucket_stride,
                                     uint bucket_offset, const std::vector<uint>* filter, uint filter_value);

/// The settings of the solid-interior links.
struct PrpSolidInteriorOptions {
    bool all_meshes = false;  // PRP_solid_interior_adjacency_all_meshes
    float normal_eps = 1e-4f;  // PRP_solid_interior_adjacency_normal_eps
    float dist_eps = 1e-5f;    // PRP_solid_interior_adjacency_dist_eps
    static PrpSolidInteriorOptions from(const SceneParams& params);
};

/// Links consecutive hits (by distance) of one ray family through the interior of one solid
/// object: the VF hits of each touched source vertex (key: target face), the FV hits of each
/// touched target vertex (key: source face) and the EE hits of each touched source edge (key:
/// target edge). Returns the number of adjacency entries appended.
uint prp_add_solid_interior_links(const std::vector<RayCasting::HitInfo>& hits, const PrpHitBuckets& buckets,
                                  const HostMeshData& mesh, const std::vector<float3>& face_normals,
                                  const std::vector<float3>& edge_normals, const PrpSolidInteriorOptions& options,
                                  std::vector<std::vector<uint>>& adjacency);

/// Fatal unless every adjacency entry of the slot's hits lies in the slot and lists the hit
/// back.
void prp_validate_hit_adjacency(uint slot, uint contour, uint slot_begin, uint slot_end,
                                const std::vector<RayCasting::HitInfo>& hits,
                                const std::vector<std::vector<uint>>& adjacency);

/// What the culling of one slot reads and writes; per-hit arrays are indexed by packed id,
/// per-slot arrays by slot.
struct PrpHitClusterContext {
    const std::vector<RayCasting::HitInfo>& hits;
    const std::vector<uint>& slot_offset;
    const std::vector<uint>& slot_count;
    const std::vector<uint>& contour_ids;                 // contour of each slot
    const std::vector<std::uint8_t>& boundary_flags;
    const std::vector<std::vector<uint>>& adjacency;
    std::vector<uint>& component_ids;                     // out: boundary-attached component, or all ones
    std::vector<std::uint8_t>& kept;                      // out: 1 for the kept cluster
    const std::vector<PrpStandardContourRuntime>& runtimes;  // indexed by contour id (ef_pairs)
    const HostMeshData& mesh;
    const HostUntanglingData& untangling;                 // ef_pair_mesh_index
    const HostCollisionData& collision;                   // narrow_phase_list_ef
};

/// Numbers the boundary-attached components of the slot's hits and keeps the best one.
/// Writes only the slot's entries of component_ids and kept.
void prp_cull_hit_clusters(const PrpHitClusterContext& context, uint slot);

}  // namespace qrl
