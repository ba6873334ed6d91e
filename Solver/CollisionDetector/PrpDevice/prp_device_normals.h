#pragma once
// The surface normals of a device PRP pass: one unit (or zero) normal per face, edge and
// vertex from the device's current positions, written into the untangling record's
// prp_face_normals, prp_edge_normals and prp_vert_normals by the kernel set's normal
// kernels (formulas in prp_normal_kernel.h, shared with the host pass).

#include "Compute/device.h"
#include "Compute/stream.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"

namespace qrl {

/// Records on the stream, in this order and each only when its count is non-zero: the face
/// normals over num_faces threads (sa_faces, sim.sa_x, sa_face_mesh_index,
/// sa_mesh_face_orientation), then the edge normals over num_edges threads
/// (edge_adj_faces_csr) and the vertex normals over num_verts threads (vert_adj_faces_csr),
/// both weighting the face normals by sa_rest_face_area. Does not synchronise: the caller
/// waits before it reads the normals. The kernel set must be compiled and each normal table
/// must hold its count; anything else is an internal fault and fatal.
void device_compute_prp_normals(compute::Device& device, compute::Stream& stream, DeviceUntanglingData& untangling,
                                const DeviceMeshData& mesh, const DeviceSimulationData& sim, uint num_faces,
                                uint num_edges, uint num_verts, const DevicePRPPrecomputeShaders& shaders);

}  // namespace qrl
