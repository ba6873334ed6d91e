#pragma once
// The records of one PRP pass on the device over a tangled test scene (device mesh,
// positions, untangling and collision records, the two tree records and the kernel set) next
// to the host records of the same preprocessed pairs, so that the host and the device drivers
// run on equal inputs; and the host evaluator of candidate directions wrapped to the device
// evaluator's contract, so the device driver can be checked stage by stage against the host
// driver.

#include "Solver/CollisionDetector/prp_batched_evaluation.h"
#include "Solver/CollisionDetector/prp_device_driver.h"
#include "Solver/CollisionDetector/prp_host_driver.h"
#include "Solver/CollisionDetector/prp_host_normals.h"
#include "Solver/CollisionDetector/ray_casting_bvh.h"
#include "Solver/SimulationCore/upload_mesh_buffers.h"
#include "support/intersection_fixtures.h"
#include "support/kernel_test_device.h"

#include <memory>
#include <vector>

namespace qrl::test {

/// The host candidate-direction evaluation behind the device evaluator's contract: the
/// hierarchies, hit buckets and contour-side keys it needs are built from the context on
/// first use and kept for the wrapper's lifetime (one driver call).
inline PrpDeviceComboEvaluator host_evaluator_as_device() {
    struct State {
        bool ready = false;
        std::vector<std::vector<uint>> vert_adj_contours;
        PrpHitBuckets buckets;
        RayCasting::BVHCache target_faces, target_edges, source_faces;
        MeshElementIdCache face_ids, edge_ids;
    };
    auto state = std::make_shared<State>();
    return [state](DevicePRPEvalContext& ctx, const std::vector<PrpStandardContourRuntime>& runtimes,
                   const std::vector<uint>& ids, uint combo, bool use_level) {
        State& s = *state;
        const HostMeshData& mesh = *ctx.host_mesh;
        const HostSimulationData& sim = *ctx.host_sim;
        if (!s.ready) {
            prp_build_vertex_boundary_flags(*ctx.host_collision, *ctx.host_untangling, mesh, s.vert_adj_contours);
            s.buckets = PrpHitBuckets::for_mesh(mesh);
            s.ready = true;
        }
        // The host evaluation casts against per-object hierarchies held by the runtimes.
        std::vector<PrpStandardContourRuntime> with_hierarchies = runtimes;
        for (const uint c : ids) {
            PrpStandardContourRuntime& r = with_hierarchies[c];
            const uint o0 = r.object_ids[0], o1 = r.object_ids[1];
            r.bvh_target_faces = s.target_faces.get_or_build(s.face_ids.get_or_build(mesh.prefix_num_faces, o1),
                                                             sim.sa_x, mesh.sa_faces, o1);
            r.bvh_target_edges = s.target_edges.get_or_build(s.edge_ids.get_or_build(mesh.prefix_num_edges, o1),
                                                             sim.sa_x, mesh.sa_edges, o1);
            r.bvh_source_faces = s.source_faces.get_or_build(s.face_ids.get_or_build(mesh.prefix_num_faces, o0),
                                                             sim.sa_x, mesh.sa_faces, o0);
        }
        const PrpBatchedEvaluationContext context{ctx.contour_count,     mesh,
                                                  sim,                   s.vert_adj_contours,
                                                  s.buckets,             *ctx.face_normals,
                                                  *ctx.edge_normals,     *ctx.vert_normals,
                                                  *ctx.host_untangling,  *ctx.host_collision,
                                                  *ctx.rest_face_area,   *ctx.rest_edge_area,
                                                  *ctx.rest_vert_area,   *ctx.contour_raycast_ms};
        return evaluate_batched_contours_of_single_combo(context, with_hierarchies, ids, combo, use_level);
    };
}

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
                                         shaders, evaluate);
    }
    void run_host() {
        host_resolve_intersections_PRP(dev.device, dev.stream, &d_collision, &run.collision, &run.untangling, &mesh,
                                       &sim);
    }
};

}  // namespace qrl::test
