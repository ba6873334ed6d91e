#pragma once
// One PRP untangling pass on the CPU: host normals, contours and their classification, the
// per-vertex contour-side keys, then the contours evaluated in batches (runtime set-up,
// adaptive evaluation of the candidate directions, direction optimisation, selection, merge
// capture and finalisation), the suppression of contours adjacent to larger ones, debug
// statistics and determinism fingerprints, and finally the response pairs appended after the
// contact pairs with their region tables.

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

#include <cstdint>
#include <vector>

namespace qrl {

/// Logs "[DET] {stage} {hash:016x}" at info level when prp_debug is set; otherwise nothing.
void prp_log_det_hash(const char* stage, std::uint64_t hash);

/// One host PRP pass over the edge-face pairs of host_collision (see the file comment). The
/// response pairs are uploaded after the contact pairs of the device collision record.
void host_resolve_intersections_PRP(compute::Device& device, compute::Stream& stream,
                                    DeviceCollisionData* collision, HostCollisionData* host_collision,
                                    HostUntanglingData* untangling, HostMeshData* mesh, HostSimulationData* sim);

}  // namespace qrl
