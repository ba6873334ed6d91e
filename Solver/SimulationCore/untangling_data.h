#pragma once
// UntanglingData: what the intersection resolver and the PRP paths produce and exchange:
// per edge-face (EF) pair arrays, the intersection contours and their classification, the
// PRP response pairs, the region tables, the PRP normals and the tables of the device PRP
// path. It holds no per-vertex locks: the host ICM and GIA terms are summed in pair order on
// one thread, and the coupling product locks the solver's DOF rows (sa_dof_locks).
// UntanglingData<std::vector> is the host instance, UntanglingData<compute::Buffer> the
// device instance. Container members are a vector in the host instance and a buffer of the
// same element type in the device instance (byte for byte uploadable: uint3, float3, float4
// occupy 16 bytes); host-only members are plain vectors in both instances and stay empty in
// the device instance.
//
// Contour-side key: 2·c + s names side s (0 source, 1 target) of contour c. CSR members use
// the layout of flatten_to_csr: n + 1 absolute offsets, then the values.
//
// Sizing (init_untangling_data, init_untangling_buffers) from a = num_verts, b = num_faces,
// c = num_edges; every size is at least 1, so scenes without faces or edges (rods only)
// still get valid buffers:
//   g = max(2, 2c), d = max(2, a, b, c), R = a + b + c and Q = 4c rounded up to a multiple
//   of 256.

#include "Compute/buffer.h"
#include "Compute/device.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_pair.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

namespace qrl {

/// The topological type of an intersection contour, from its boundary pairs (pairs whose
/// mesh edge has fewer than two faces) and loop pairs (loop-vertex pairs).
enum class ContourType : std::uint32_t {
    Undefined = 0,  // no rule matches
    Closed = 1,     // no boundary pair, no loop pair
    Eight = 2,      // no boundary pair, one loop pair
    LL = 3,         // no boundary pair, two loop pairs
    BLI = 4,        // one boundary pair, one loop pair
    Cross = 5,      // two boundary pairs, one loop pair
    BIBI = 6,       // two boundary pairs on different sides, no loop pair
    BBII = 7,       // two boundary pairs on the same side, no loop pair
};

inline constexpr uint contour_type_count = 8;

/// The type's name as the count log prints it: six characters padded with blanks, except
/// "Undifined" for ContourType::Undefined.
std::string_view contour_type_display_string(ContourType type);

/// The classification of one contour.
struct ContourTypeInfo {
    uint pair_count = 0;                               // pairs in the contour
    ContourType type = ContourType::Undefined;
    std::vector<uint> loop_pairs;                      // in contour order
    std::vector<uint> boundary_pairs;                  // in contour order (loop pairs included)
    std::array<bool, 2> mesh_closed = {false, false};  // per side: flood fill without hop limit
    std::vector<std::uint8_t> loop_pair_boundary_flags;  // per entry of loop_pairs
};

/// The per-task summary of the device evaluation of candidate directions.
struct alignas(16) PRPDeviceComboSummary {
    uint4 counts0 = uint4(0u);
    float4 eval0 = float4(0.0f);
    float4 eval1 = float4(0.0f);
    uint4 frontier0 = uint4(0u);
    uint4 frontier1 = uint4(0u);
};
static_assert(sizeof(PRPDeviceComboSummary) == 80 && alignof(PRPDeviceComboSummary) == 16);

/// The initial size of a container member, in the letters of the header comment.
enum class UntanglingExtent : std::uint8_t {
    one,               // 1
    hundred,           // 100
    verts,             // a
    faces,             // b
    edges,             // c
    edges_x4,          // 4c
    edges_x5,          // 5c
    verts_region_csr,  // 2a + 1
    faces_region_csr,  // 2b + 1
    edges_region_csr,  // 2c + 1
    max_count,         // d
    tasks,             // g
    tasks_x4,          // 4g
    tasks_plus_one,    // g + 1
    elements_rounded,  // R
    edges_x4_rounded,  // Q
};

/// The element count of an extent for a scene of num_verts, num_faces, num_edges, at least 1.
std::size_t untangling_extent_size(UntanglingExtent extent, uint num_verts, uint num_faces, uint num_edges);

template <template <typename...> class Container>
struct UntanglingData {
    Container<uint2> ef_pair_id_pairs;          // per pair: its first two adjacent pairs, all ones where absent
    Container<uint> ef_pair_contour_index;      // per pair: its contour, all ones before assignment
    Container<uint> ef_pair_mesh_index;         // per pair: its side (0, 1) inside its contour
    Container<uint> ef_pair_region_bit;         // per pair: region key 4·contour + 2·side + bit
    Container<float> ef_pair_length;            // per pair: half the distance to its adjacent pairs' points
    Container<uint> num_contours;               // element 0: the number of contours
    std::vector<std::vector<uint>> intersection_contours;   // per contour: its pair ids
    std::vector<ContourTypeInfo> contour_types;             // per contour
    std::vector<CollisionPair::CollisionPairTemplate> target_point_template_pairs;  // PRP response pairs
    std::vector<uint4> target_point_template_pairs_indices;  // per response pair: two primitives, contour word, kind
    std::vector<std::set<uint>> gia_face_point_lists;        // four vertex sets per contour (GIA flood fill)
    std::vector<std::set<uint>> gia_edge_point_lists;        // the seed-only copy of the above
    Container<float4> ef_pair_pos_2d;           // per pair: material-space (edge point x, y, face point x, y)
    Container<float3> ef_pair_pos_3D;           // per pair: the intersection point on its edge
    std::vector<uint2> loop_vertex_pairs;       // per loop record: (loop vertex, source pair)
    std::vector<std::vector<uint>> ef_pair_adj_pairs_ext;       // per pair: adjacent pairs, loop links included
    std::vector<float3> gia_augmented_points;   // GIA flood fill: positions, pair points, sub-edge midpoints
    std::vector<uint2> gia_augmented_edges;     // GIA flood fill: mesh edges, then per-pair sub-edges
    std::vector<uint2> gia_pair_split_edges;    // GIA flood fill: per pair (sub-edge, face)
    std::vector<std::vector<uint>> ef_pair_adj_pairs_ext_flip;  // per adjacency entry: 1 when the faces differ
    Container<uint> vert_region_indices_csr;    // contour-side keys per vertex, CSR
    Container<uint> edge_region_indices_csr;    // contour-side keys per edge, CSR
    Container<uint> face_region_indices_csr;    // contour-side keys per face, CSR
    Container<float3> prp_face_normals;
    Container<float3> prp_edge_normals;
    Container<float3> prp_vert_normals;
    Container<uint> prp_vert_adj_contours_csr;  // per vertex: sorted contour-side keys touching it, CSR

    // Tables of the device PRP path.
    Container<uint> prp_total_counts;
    Container<uint> prp_runtime_count;
    Container<uint> prp_runtime_prefix;
    Container<uint> prp_runtime_flags;
    Container<uint> prp_keyed_csr_fill_counts;
    Container<uint2> prp_runtime_uint2_indices;
    Container<float4> prp_runtime_hit_attrs;
    Container<uint2> prp_batch_uint2_indices;
    Container<float4> prp_batch_hit_attrs;
    Container<float3> prp_batch_combo_dirs;
    Container<uint> prp_batch_hit_combo_id;
    Container<uint> prp_batch_selected_roots;
    Container<uint> prp_batch_vf_request_src_ids;
    Container<uint> prp_batch_vf_request_task_id;
    Container<uint> prp_batch_ee_request_src_ids;
    Container<float> prp_batch_ee_request_ray_max_dist;
    Container<uint> prp_batch_ee_request_task_id;
    Container<uint> prp_batch_fv_request_dst_ids;
    Container<uint> prp_batch_fv_request_task_id;
    Container<uint> prp_batch_task_contour_idx;
    Container<uint2> prp_batch_task_target_face_range;
    Container<uint2> prp_batch_task_target_edge_range;
    Container<float> prp_batch_task_target_edge_proj_min;
    Container<uint2> prp_batch_task_source_face_range;
    Container<uint> prp_batch_task_src_face_prefix;
    Container<uint> prp_batch_task_src_face_ids;
    Container<uint> prp_batch_task_dst_face_prefix;
    Container<uint> prp_batch_task_dst_face_ids;
    Container<uint> prp_batch_task_dst_edge_prefix;
    Container<uint> prp_batch_task_dst_edge_ids;
    Container<uint> prp_batch_task_hop_prefix;        // per task: its first entry of the two hop tables, CSR prefix
    Container<uint> prp_batch_task_hop_verts;         // per task: the vertices its hits can reach, ascending
    Container<uint2> prp_batch_task_hop_values;       // per listed vertex: its side-0 and side-1 boundary hops
    Container<float> prp_batch_task_boundary_geom_dense;
    Container<uint> prp_batch_task_locality_max_hop;
    Container<uint2> prp_batch_task_hit_range;
    Container<uint> prp_batch_compact_task_id;
    Container<PRPDeviceComboSummary> prp_batch_combo_summary;
    Container<uint> prp_keyed_csr_count_src;
    Container<uint> prp_csr_touched_rows;
    Container<uint> prp_keyed_csr_prefix_src;
    Container<uint> prp_csr_touched_counts;
    Container<uint> prp_keyed_csr_data_src;
    Container<uint> prp_csr_touched_prefix;
    Container<uint> prp_runtime_cc_parent;
    Container<uint> prp_runtime_cc_changed;
    Container<uint> prp_runtime_cc_aux_flag;
    Container<uint> prp_runtime_root_task_idx;
    Container<uint> prp_runtime_root_hit_count;
    Container<uint> prp_runtime_root_kept_hit_count;
    Container<uint> prp_runtime_root_boundary_attached;
    Container<uint> prp_runtime_root_coverage_count;
    Container<uint> prp_runtime_root_canonical_key;
    Container<uint> prp_runtime_root_canonical_key_high;
    Container<float> prp_runtime_root_max_kept_tgt_geom;
    Container<uint> prp_keyed_csr_hash_keys;
    Container<uint> prp_runtime_coverage_dense_mask;
    Container<uint> prp_runtime_root_dense_id;
    Container<uint> prp_runtime_valid_root_count;
    Container<uint> prp_batch_task_ef_prefix;
    Container<uint3> prp_batch_task_ef_edges;
    Container<uint3> prp_batch_task_ef_faces;
    Container<uint> prp_batch_task_ef_vert_prefix;    // per task: its first entry of ef_verts, CSR prefix
    Container<uint> prp_batch_task_ef_verts;          // per task: its edge-face pairs' vertices, ascending, unique
    Container<uint> prp_batch_selected_boundary_counts;
    Container<uint> prp_batch_selected_hit_counts;
    Container<uint> prp_batch_selected_keys;
    Container<uint> prp_batch_selected_key_highs;
    Container<uint> prp_batch_task_component_count;
    Container<uint> prp_batch_task_largest_component_hits;
    Container<float> prp_batch_task_max_kept_tgt_geom;
};

using HostUntanglingData = UntanglingData<std::vector>;
using DeviceUntanglingData = UntanglingData<compute::Buffer>;

/// Calls f(name, extent, member...) for every container member, in declaration order; the
/// records are walked side by side (a host and a device record, say).
template <typename F, typename... Records>
void for_each_untangling_data_member(F&& f, Records&... r) {
    f("ef_pair_id_pairs", UntanglingExtent::edges, r.ef_pair_id_pairs...);
    f("ef_pair_contour_index", UntanglingExtent::edges, r.ef_pair_contour_index...);
    f("ef_pair_mesh_index", UntanglingExtent::edges, r.ef_pair_mesh_index...);
    f("ef_pair_region_bit", UntanglingExtent::edges, r.ef_pair_region_bit...);
    f("ef_pair_length", UntanglingExtent::edges, r.ef_pair_length...);
    f("num_contours", UntanglingExtent::one, r.num_contours...);
    f("ef_pair_pos_2d", UntanglingExtent::edges, r.ef_pair_pos_2d...);
    f("ef_pair_pos_3D", UntanglingExtent::edges, r.ef_pair_pos_3D...);
    f("vert_region_indices_csr", UntanglingExtent::verts_region_csr, r.vert_region_indices_csr...);
    f("edge_region_indices_csr", UntanglingExtent::edges_region_csr, r.edge_region_indices_csr...);
    f("face_region_indices_csr", UntanglingExtent::faces_region_csr, r.face_region_indices_csr...);
    f("prp_face_normals", UntanglingExtent::faces, r.prp_face_normals...);
    f("prp_edge_normals", UntanglingExtent::edges, r.prp_edge_normals...);
    f("prp_vert_normals", UntanglingExtent::verts, r.prp_vert_normals...);
    f("prp_vert_adj_contours_csr", UntanglingExtent::edges_x5, r.prp_vert_adj_contours_csr...);
    f("prp_total_counts", UntanglingExtent::hundred, r.prp_total_counts...);
    f("prp_runtime_count", UntanglingExtent::max_count, r.prp_runtime_count...);
    f("prp_runtime_prefix", UntanglingExtent::max_count, r.prp_runtime_prefix...);
    f("prp_runtime_flags", UntanglingExtent::edges_x4, r.prp_runtime_flags...);
    f("prp_keyed_csr_fill_counts", UntanglingExtent::edges_x4_rounded, r.prp_keyed_csr_fill_counts...);
    f("prp_runtime_uint2_indices", UntanglingExtent::edges_x4, r.prp_runtime_uint2_indices...);
    f("prp_runtime_hit_attrs", UntanglingExtent::edges_x4, r.prp_runtime_hit_attrs...);
    f("prp_batch_uint2_indices", UntanglingExtent::edges_x4, r.prp_batch_uint2_indices...);
    f("prp_batch_hit_attrs", UntanglingExtent::edges_x4, r.prp_batch_hit_attrs...);
    f("prp_batch_combo_dirs", UntanglingExtent::tasks, r.prp_batch_combo_dirs...);
    f("prp_batch_hit_combo_id", UntanglingExtent::edges_x4, r.prp_batch_hit_combo_id...);
    f("prp_batch_selected_roots", UntanglingExtent::tasks, r.prp_batch_selected_roots...);
    f("prp_batch_vf_request_src_ids", UntanglingExtent::tasks_x4, r.prp_batch_vf_request_src_ids...);
    f("prp_batch_vf_request_task_id", UntanglingExtent::tasks_x4, r.prp_batch_vf_request_task_id...);
    f("prp_batch_ee_request_src_ids", UntanglingExtent::tasks_x4, r.prp_batch_ee_request_src_ids...);
    f("prp_batch_ee_request_ray_max_dist", UntanglingExtent::tasks_x4, r.prp_batch_ee_request_ray_max_dist...);
    f("prp_batch_ee_request_task_id", UntanglingExtent::tasks_x4, r.prp_batch_ee_request_task_id...);
    f("prp_batch_fv_request_dst_ids", UntanglingExtent::tasks_x4, r.prp_batch_fv_request_dst_ids...);
    f("prp_batch_fv_request_task_id", UntanglingExtent::tasks_x4, r.prp_batch_fv_request_task_id...);
    f("prp_batch_task_contour_idx", UntanglingExtent::tasks, r.prp_batch_task_contour_idx...);
    f("prp_batch_task_target_face_range", UntanglingExtent::tasks, r.prp_batch_task_target_face_range...);
    f("prp_batch_task_target_edge_range", UntanglingExtent::tasks, r.prp_batch_task_target_edge_range...);
    f("prp_batch_task_target_edge_proj_min", UntanglingExtent::tasks, r.prp_batch_task_target_edge_proj_min...);
    f("prp_batch_task_source_face_range", UntanglingExtent::tasks, r.prp_batch_task_source_face_range...);
    f("prp_batch_task_src_face_prefix", UntanglingExtent::tasks_plus_one, r.prp_batch_task_src_face_prefix...);
    f("prp_batch_task_src_face_ids", UntanglingExtent::edges_x4, r.prp_batch_task_src_face_ids...);
    f("prp_batch_task_dst_face_prefix", UntanglingExtent::tasks_plus_one, r.prp_batch_task_dst_face_prefix...);
    f("prp_batch_task_dst_face_ids", UntanglingExtent::edges_x4, r.prp_batch_task_dst_face_ids...);
    f("prp_batch_task_dst_edge_prefix", UntanglingExtent::tasks_plus_one, r.prp_batch_task_dst_edge_prefix...);
    f("prp_batch_task_dst_edge_ids", UntanglingExtent::edges_x4, r.prp_batch_task_dst_edge_ids...);
    f("prp_batch_task_hop_prefix", UntanglingExtent::tasks_plus_one, r.prp_batch_task_hop_prefix...);
    f("prp_batch_task_hop_verts", UntanglingExtent::one, r.prp_batch_task_hop_verts...);
    f("prp_batch_task_hop_values", UntanglingExtent::one, r.prp_batch_task_hop_values...);
    f("prp_batch_task_boundary_geom_dense", UntanglingExtent::one, r.prp_batch_task_boundary_geom_dense...);
    f("prp_batch_task_locality_max_hop", UntanglingExtent::tasks, r.prp_batch_task_locality_max_hop...);
    f("prp_batch_task_hit_range", UntanglingExtent::tasks, r.prp_batch_task_hit_range...);
    f("prp_batch_compact_task_id", UntanglingExtent::edges_x4, r.prp_batch_compact_task_id...);
    f("prp_batch_combo_summary", UntanglingExtent::tasks, r.prp_batch_combo_summary...);
    f("prp_keyed_csr_count_src", UntanglingExtent::elements_rounded, r.prp_keyed_csr_count_src...);
    f("prp_csr_touched_rows", UntanglingExtent::elements_rounded, r.prp_csr_touched_rows...);
    f("prp_keyed_csr_prefix_src", UntanglingExtent::elements_rounded, r.prp_keyed_csr_prefix_src...);
    f("prp_csr_touched_counts", UntanglingExtent::elements_rounded, r.prp_csr_touched_counts...);
    f("prp_keyed_csr_data_src", UntanglingExtent::edges_x4, r.prp_keyed_csr_data_src...);
    f("prp_csr_touched_prefix", UntanglingExtent::edges_x4, r.prp_csr_touched_prefix...);
    f("prp_runtime_cc_parent", UntanglingExtent::edges_x4, r.prp_runtime_cc_parent...);
    f("prp_runtime_cc_changed", UntanglingExtent::one, r.prp_runtime_cc_changed...);
    f("prp_runtime_cc_aux_flag", UntanglingExtent::one, r.prp_runtime_cc_aux_flag...);
    f("prp_runtime_root_task_idx", UntanglingExtent::edges_x4, r.prp_runtime_root_task_idx...);
    f("prp_runtime_root_hit_count", UntanglingExtent::edges_x4, r.prp_runtime_root_hit_count...);
    f("prp_runtime_root_kept_hit_count", UntanglingExtent::edges_x4, r.prp_runtime_root_kept_hit_count...);
    f("prp_runtime_root_boundary_attached", UntanglingExtent::edges_x4, r.prp_runtime_root_boundary_attached...);
    f("prp_runtime_root_coverage_count", UntanglingExtent::edges_x4, r.prp_runtime_root_coverage_count...);
    f("prp_runtime_root_canonical_key", UntanglingExtent::edges_x4, r.prp_runtime_root_canonical_key...);
    f("prp_runtime_root_canonical_key_high", UntanglingExtent::edges_x4, r.prp_runtime_root_canonical_key_high...);
    f("prp_runtime_root_max_kept_tgt_geom", UntanglingExtent::edges_x4, r.prp_runtime_root_max_kept_tgt_geom...);
    f("prp_keyed_csr_hash_keys", UntanglingExtent::one, r.prp_keyed_csr_hash_keys...);
    f("prp_runtime_coverage_dense_mask", UntanglingExtent::one, r.prp_runtime_coverage_dense_mask...);
    f("prp_runtime_root_dense_id", UntanglingExtent::edges_x4, r.prp_runtime_root_dense_id...);
    f("prp_runtime_valid_root_count", UntanglingExtent::one, r.prp_runtime_valid_root_count...);
    f("prp_batch_task_ef_prefix", UntanglingExtent::tasks_plus_one, r.prp_batch_task_ef_prefix...);
    f("prp_batch_task_ef_edges", UntanglingExtent::one, r.prp_batch_task_ef_edges...);
    f("prp_batch_task_ef_faces", UntanglingExtent::one, r.prp_batch_task_ef_faces...);
    f("prp_batch_task_ef_vert_prefix", UntanglingExtent::tasks_plus_one, r.prp_batch_task_ef_vert_prefix...);
    f("prp_batch_task_ef_verts", UntanglingExtent::one, r.prp_batch_task_ef_verts...);
    f("prp_batch_selected_boundary_counts", UntanglingExtent::tasks, r.prp_batch_selected_boundary_counts...);
    f("prp_batch_selected_hit_counts", UntanglingExtent::tasks, r.prp_batch_selected_hit_counts...);
    f("prp_batch_selected_keys", UntanglingExtent::tasks, r.prp_batch_selected_keys...);
    f("prp_batch_selected_key_highs", UntanglingExtent::tasks, r.prp_batch_selected_key_highs...);
    f("prp_batch_task_component_count", UntanglingExtent::tasks, r.prp_batch_task_component_count...);
    f("prp_batch_task_largest_component_hits", UntanglingExtent::tasks, r.prp_batch_task_largest_component_hits...);
    f("prp_batch_task_max_kept_tgt_geom", UntanglingExtent::tasks, r.prp_batch_task_max_kept_tgt_geom...);
}

/// Calls f(name, member...) for every host-only member, in declaration order.
template <typename F, typename... Records>
void for_each_untangling_host_only_member(F&& f, Records&... r) {
    f("intersection_contours", r.intersection_contours...);
    f("contour_types", r.contour_types...);
    f("target_point_template_pairs", r.target_point_template_pairs...);
    f("target_point_template_pairs_indices", r.target_point_template_pairs_indices...);
    f("gia_face_point_lists", r.gia_face_point_lists...);
    f("gia_edge_point_lists", r.gia_edge_point_lists...);
    f("loop_vertex_pairs", r.loop_vertex_pairs...);
    f("ef_pair_adj_pairs_ext", r.ef_pair_adj_pairs_ext...);
    f("gia_augmented_points", r.gia_augmented_points...);
    f("gia_augmented_edges", r.gia_augmented_edges...);
    f("gia_pair_split_edges", r.gia_pair_split_edges...);
    f("ef_pair_adj_pairs_ext_flip", r.ef_pair_adj_pairs_ext_flip...);
}

/// Sizes every container member of the host record to its extent, zero-filled (earlier
/// contents are dropped). Host-only members are left as they are.
void init_untangling_data(HostUntanglingData& host, uint num_verts, uint num_faces, uint num_edges);

/// Creates every container member's device buffer at its extent, replacing the buffer the
/// record held. Host-only members are left as they are.
void init_untangling_buffers(DeviceUntanglingData& device_record, const compute::Device& device, uint num_verts,
                             uint num_faces, uint num_edges);

/// Empties the results of the previous untangling pass: element 0 of num_contours becomes 0
/// (when present); the contours, their types, the response pairs with their index records
/// and the three region tables become empty. Every other member is left as it is.
void clear_untangling_pass_results(HostUntanglingData& host);

}  // namespace qrl
