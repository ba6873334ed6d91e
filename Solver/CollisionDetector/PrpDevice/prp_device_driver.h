#pragma once
// One PRP untangling pass with its candidate directions evaluated on the device. It follows
// the host pass (prp_host_driver.h) and shares its stages (prp_pass_stages.h); it differs in:
// - the normals are computed on the device after the contours are classified, and read back;
// - the active contours are taken in groups of one evaluation chunk (32 contours), whose
//   runtimes exist only while the group is evaluated, selected and finalised, and have no
//   host hierarchies; the side identities of all contours are computed first, and a contour
//   without pairs is fatal ("Contour {} is empty!");
// - the pair tables (sides, contours, lengths, points) and the per-vertex contour-side keys
//   are uploaded to the device;
// - a candidate direction is evaluated for all contours that still need it by the device
//   evaluator (prp_device_candidate_upload.h), in chunks of at most 32 contours;
// - the ray statistics "prp_ray_retry_count", "prp_ray_max_task_hits" and
//   "prp_ray_max_task_capacity" are reset at the start of every call, and the statistic
//   "prp.regress.pass_stage_count" is written under prp_debug;
// - the profile report is "prp_profile_latest_gpu.json" in prp_profile_output_dir; it lists
//   the pass's stages under the scopes of the host pass's report (the direction evaluation
//   inside "batched_direction_standard" has scopes of its own).
// A broad-phase tree marked unhealthy is reported by a warning: its casts find no hits, so
// the pass may find fewer responses than the scene needs. A chunk whose device evaluation
// meets one of its limits (prp_device_limits.h) is evaluated on the host instead, with one
// warning per solver and limit.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_candidate_upload.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_limits.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <vector>

namespace qrl {

/// The device evaluator: device_evaluate_batched_contours_of_single_combo with the device
/// chunk evaluation.
PrpDeviceComboEvaluator prp_device_combo_evaluator();

/// Per contour the object ids and topology components of its two sides, from its first
/// pair. A contour without pairs is fatal ("Contour {} is empty!"): the contour
/// construction never builds one.
void prp_compute_contour_identities(const HostUntanglingData& untangling, const HostCollisionData& collision,
                                    const HostMeshData& mesh, std::vector<uint2>& object_ids,
                                    std::vector<uint2>& topology_ids);

/// The adaptive evaluation of the listed contours' candidate directions (profile scope
/// "evaluate_current_runtime_directions"): level candidates are rebuilt on the host, each
/// combo is evaluated by `evaluate` with ctx.
void evaluate_current_runtime_directions(DevicePRPEvalContext& ctx, std::vector<PrpStandardContourRuntime>& runtimes,
                                         const std::vector<uint>& contour_ids, bool report,
                                         const PrpDeviceComboEvaluator& evaluate);

/// One device PRP pass over the edge-face pairs of host_collision (see the file comment).
/// Both tree pointers must be set. state holds the limits of the device evaluation and the
/// limits already reported: the solver keeps one across its passes (a chunk that meets a
/// limit is evaluated on the host, and each limit is reported once per state). `evaluate`
/// replaces the device evaluator (tests).
void device_resolve_intersections_PRP(compute::Device& device, compute::Stream& stream,
                                      DeviceCollisionData* collision, HostCollisionData* host_collision,
                                      DeviceUntanglingData* untangling, HostUntanglingData* host_untangling,
                                      DeviceMeshData* mesh, HostMeshData* host_mesh, DeviceSimulationData* sim,
                                      HostSimulationData* host_sim, DeviceLbvhData* lbvh_face,
                                      DeviceLbvhData* lbvh_edge, const DevicePRPPrecomputeShaders& shaders,
                                      PrpDevicePassState& state,
                                      const PrpDeviceComboEvaluator& evaluate = prp_device_combo_evaluator());

}  // namespace qrl
