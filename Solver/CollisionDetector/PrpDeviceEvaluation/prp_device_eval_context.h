#pragma once
// What one device PRP pass hands to the batched evaluation of candidate directions, and
// the state one chunk's evaluation carries from stage to stage.
//
// DevicePRPEvalContext is filled once per driver call and read (the request lists and
// caches also written) by every evaluation of that call. PrpDeviceBatch lives for one
// evaluate_batched_combos call: each stage reads what the earlier ones left in it and in
// the device tables of the untangling record.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_limits.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/collision_pair.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace qrl {

struct PrpHostFallbackState;

/// The signature of the device tables last uploaded; starts invalid in every driver call.
struct PrpUploadCache {
    bool valid = false;
    std::vector<std::uint64_t> key;
};

struct DevicePRPEvalContext {
    uint contour_count = 0;
    compute::Device* device = nullptr;
    compute::Stream* stream = nullptr;

    DeviceUntanglingData* untangling = nullptr;
    DeviceMeshData* mesh = nullptr;
    DeviceSimulationData* sim = nullptr;
    DeviceLbvhData* lbvh_face = nullptr;
    DeviceLbvhData* lbvh_edge = nullptr;
    const DevicePRPPrecomputeShaders* shaders = nullptr;

    HostUntanglingData* host_untangling = nullptr;
    HostMeshData* host_mesh = nullptr;
    HostSimulationData* host_sim = nullptr;
    HostCollisionData* host_collision = nullptr;
    const std::vector<CollisionPair::EfPair>* narrow_phase_list_ef = nullptr;
    uint num_verts = 0;
    uint num_edges = 0;
    uint num_faces = 0;

    // Area weights (sa_rest_face_area, sa_rest_edge_area, sa_rest_vert_area) and the host
    // copies of the device normals.
    const std::vector<float>* rest_face_area = nullptr;
    const std::vector<float>* rest_edge_area = nullptr;
    const std::vector<float>* rest_vert_area = nullptr;
    const std::vector<float3>* face_normals = nullptr;
    const std::vector<float3>* edge_normals = nullptr;
    const std::vector<float3>* vert_normals = nullptr;

    // Host mirrors of the device ray-request tables of the same names.
    std::vector<uint> prp_batch_vf_request_src_ids;
    std::vector<uint> prp_batch_vf_request_task_id;
    std::vector<uint> prp_batch_ee_request_src_ids;
    std::vector<float> prp_batch_ee_request_ray_max_dist;
    std::vector<uint> prp_batch_ee_request_task_id;
    std::vector<uint> prp_batch_fv_request_dst_ids;
    std::vector<uint> prp_batch_fv_request_task_id;

    PrpUploadCache static_pack_cache;
    PrpUploadCache task_table_cache;
    // The largest number of edge-face pair vertices of one task of the uploaded task tables:
    // the local vertices of a coverage row.
    uint task_ef_row_verts = 0;

    // Device evaluation time charged to each contour, in milliseconds (one per contour).
    std::vector<double>* contour_raycast_ms = nullptr;

    // The limits of a chunk's device evaluation, and the solver's record of the limits met so
    // far (none: each limit a chunk meets is reported). A chunk that meets a limit leaves it
    // in met_limit and is evaluated by the host evaluator, which reads the per-vertex
    // contour-side keys and keeps its hierarchies and hit buckets in host_fallback, built on
    // first use.
    PrpDeviceLimits limits;
    PrpDevicePassState* pass_state = nullptr;
    PrpDeviceLimit met_limit = PrpDeviceLimit::none;
    const std::vector<std::vector<uint>>* vert_adj_contours = nullptr;
    std::shared_ptr<PrpHostFallbackState> host_fallback;
};

/// The state of one evaluate_batched_combos call (one chunk of at most 32 tasks). Each
/// stage owns its block of members.
struct PrpDeviceBatch {
    // The chunk: its contours in task order and the combo being evaluated.
    std::vector<uint> contour_ids;      // per task: the runtime index
    uint combo_idx = 0;
    uint T = 0;                         // task count
    uint R = 0;                         // T rounded up to 256
    std::vector<float3> dirs;           // per task: the combo direction (uploaded to prp_batch_combo_dirs)

    // The limit the chunk met (its device results are then dropped).
    PrpDeviceLimit limit = PrpDeviceLimit::none;

    // Batched ray casting with capacity retries. Host copies of the fitted pass.
    std::vector<uint> request_counts;   // per task: VF + EE + FV ray requests
    uint capacity = 0;                  // per-task raw hit capacity
    uint H = 0;                         // raw slots, T × capacity
    uint raw_total = 0;                 // raw hits stored (slot 2R + 6)
    std::vector<uint> raw_counts;       // per task: raw hits (prp_runtime_count)
    std::vector<uint> exact_counts;     // per task: hits inside its exact candidate domain (slots 0 .. T − 1)
    std::vector<uint> exact_offsets;    // per task: first compact hit (slots R .. R + T − 1)
    std::array<uint, 4> kind_totals{};  // exact-domain hits of VF, EE, FV, all kinds (slots 2R .. 2R + 3)
    uint traversal_flags = 0;           // the pass's traversal limit flags (slot 7R + 7)

    // Exact filtering and task tables.
    uint N = 0;                         // compact hit count (slot 2R + 4)
    uint compact_overflow = 0;          // slot 2R + 5 after the scatter; valid only after the next wait
    std::vector<uint> task_ef_prefix;   // host lists of the task tables, kept until the stream has read them
    std::vector<uint3> task_ef_edges;   // (local e0, local e1, side of the edge)
    std::vector<uint3> task_ef_faces;   // local f0, f1, f2
    std::vector<uint> task_ef_vert_prefix;
    std::vector<uint> task_ef_verts;    // per task: its pairs' vertices, ascending, unique
    uint task_ef_row_verts = 0;         // the largest number of pair vertices of one task
    std::vector<uint> task_locality_max_hop;

    // Hit CSR and union-find.
    uint hit_csr_dispatch_size = 0;   // Rh: max(N, 1) rounded up to 256
    uint elements_per_task = 0;       // E: vertices + edges + faces
    uint keyed_csr_capacity = 0;      // C: hash slots
    uint union_find_rounds = 0;       // B: round budget
    std::vector<uint2> task_hit_range;  // per task: first compact hit, hit count (uploaded)
    // The flags of this stage are read back at the cluster selection's wait into the
    // selection block (cc_converged, keyed_csr_*) by prp_device_download_hit_csr_flags.

    // Cluster selection. Sizes of the coverage mask, and the host words read back at the
    // selection's one wait (its own and those of the two stages before it).
    uint coverage_row_verts = 0;     // U: local vertices of a coverage row (the task tables' task_ef_row_verts)
    uint coverage_stride = 0;        // 32-bit words per coverage row, ceil(2U / 32)
    uint max_dense_roots = 0;        // coverage rows: 64 per task, at least 2048
    uint valid_root_count = 0;       // coverage rows requested (may exceed max_dense_roots)
    uint selection_error = 0;        // the selection's error flag (prp_runtime_cc_changed)
    uint cc_converged = 0;           // the union-find's convergence flag (prp_runtime_cc_aux_flag)
    uint keyed_csr_overflow = 0;     // slot T + 4: hash insertion overflow flag
    uint keyed_csr_entries = 0;      // slot T + 5: keyed-CSR entries
    uint keyed_csr_fill_failed = 0;  // slot T + 6: fill lookup failure flag

    // Summary and host evaluation.
    std::vector<PRPDeviceComboSummary> combo_summaries;  // host copies of the T task summaries (prp_debug only)
    uint compacted_hit_count = 0;                        // K, the host word of the compaction counter
};

}  // namespace qrl
