#pragma once
// The records of one PRP pass on the device over a tangled test scene (device mesh,
// positions, untangling and collision records, the two tree records, the kernel set and the
// pass state) next to the host records of the same preprocessed pairs, so that the host and
// the device drivers run on equal inputs. With prp_host_combo_evaluator the device driver
// evaluates on the host, so it can be checked stage by stage against the host driver.

#include "Solver/CollisionDetector/PrpDevice/prp_device_driver.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_host_fallback.h"
#include "Solver/CollisionDetector/PrpHost/prp_host_driver.h"
#include "Solver/CollisionDetector/PrpCore/prp_host_normals.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_bvh.h"
#include "Solver/SimulationCore/upload_mesh_buffers.h"
#include "support/intersection_fixtures.h"
#include "support/kernel_test_device.h"

#include <memory>
#include <vector>

namespace qrl::test {

/// Host and device records of one pass over a scene's preprocessed crossing pairs.
struct PrpDeviceRecords {
    KernelTestDevice dev;
    HostMeshData mesh;
    HostSimulationData sim;
    HostRun run;
    DeviceMeshData d_mesh;
    DeviceSimulationData d_sim;
    DeviceUntanglingData d_untangling;
    DeviceCollisionData d_collision;
    DeviceLbvhData lbvh_face, lbvh_edge;
    DevicePRPPrecomputeShaders shaders;
    PrpDevicePassState state;

    explicit PrpDeviceRecords(const TangledScene& s, const SceneParams& params = SceneParams{})
        : mesh(s.mesh), sim(s.sim), run(preprocess(s, s.crossings, params)) {
        compute::Device& device = dev.device;
        Initializer::upload_mesh_buffers(device, dev.stream, &mesh, &d_mesh);
        d_sim.sa_x = device.create_buffer<float3>(std::max<std::size_t>(sim.sa_x.size(), 1));
        dev.stream << d_sim.sa_x.view(0, sim.sa_x.size()).copy_from(sim.sa_x.data());
        init_untangling_buffers(d_untangling, device, mesh.num_verts, mesh.num_faces, mesh.num_edges);
        AsyncCompiler compiler(device);
        shaders.compile(compiler, &d_mesh);
        d_collision.narrow_phase_count = device.create_buffer<uint>(narrow_phase_count_size);
        d_collision.narrow_phase_list = device.create_buffer<CollisionPair::CollisionPairTemplate>(1);
        d_collision.narrow_phase_list_indices = device.create_buffer<uint2>(1);
        std::vector<uint> counts = run.collision.narrow_phase_count;
        dev.stream << d_collision.narrow_phase_count.copy_from(counts.data()) << compute::synchronize();
    }

    void run_device(const PrpDeviceComboEvaluator& evaluate) {
        device_resolve_intersections_PRP(dev.device, dev.stream, &d_collision, &run.collision, &d_untangling,
                                         &run.untangling, &d_mesh, &mesh, &d_sim, &sim, &lbvh_face, &lbvh_edge,
                                         shaders, state, evaluate);
    }
    void run_host() {
        host_resolve_intersections_PRP(dev.device, dev.stream, &d_collision, &run.collision, &run.untangling, &mesh,
                                       &sim);
    }
};

}  // namespace qrl::test
