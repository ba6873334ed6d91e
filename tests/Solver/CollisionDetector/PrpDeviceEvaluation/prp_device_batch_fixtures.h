#pragma once
// A device PRP pass over a tangled test scene: the host pass (runtimes with their level
// candidates), the scene's device mesh, positions, untangling tables, face and edge trees
// and the compiled device PRP kernels, with the evaluation context over them. pack() fills
// and uploads the candidate and request tables of one chunk and combo through the packing
// step, so a test can run the device stages on them.

#include "Solver/CollisionDetector/BroadPhase/lbvh.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_candidate_upload.h"
#include "Solver/CollisionDetector/PrpDeviceEvaluation/prp_device_eval_context.h"
#include "Solver/CollisionDetector/PrpDeviceKernels/prp_device_shaders.h"
#include "Solver/SimulationCore/upload_mesh_buffers.h"
#include "Solver/Utils/csr_list.h"
#include "support/kernel_test_device.h"
#include "support/prp_fixtures.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

namespace qrl::test {

struct PrpDevicePass {
    KernelTestDevice kd;
    PrpPass host;
    HostMeshData host_mesh;  // the scene's mesh, uploaded
    HostSimulationData host_sim;
    DeviceMeshData mesh;
    DeviceSimulationData sim;
    DeviceUntanglingData untangling;
    DeviceLbvhData face_data, edge_data;
    LBVH face_tree, edge_tree;
    DevicePRPPrecomputeShaders shaders;
    DevicePRPEvalContext ctx;
    std::vector<uint> vert_adj_contours_csr;

    explicit PrpDevicePass(const TangledScene& s) : host(s), host_mesh(s.mesh), host_sim(s.sim) {
        prp_build_candidates_for_contours(host.runtimes, host.all_contours(), s.mesh, s.sim);
        Initializer::upload_mesh_buffers(kd.device, kd.stream, &host_mesh, &mesh);
        sim.sa_x = kd.device.create_buffer<float3>(s.sim.sa_x.size());
        kd.stream << sim.sa_x.copy_from(s.sim.sa_x.data());
        init_untangling_buffers(untangling, kd.device, s.mesh.num_verts, s.mesh.num_faces, s.mesh.num_edges);
        allocate_lbvh_data(face_data, kd.device, s.mesh.num_faces, lbvh_tree_kind_face);
        allocate_lbvh_data(edge_data, kd.device, s.mesh.num_edges, lbvh_tree_kind_edge);
        kd.stream << face_data.device_num_leaves.copy_from(&face_data.num_leaves)
                  << edge_data.device_num_leaves.copy_from(&edge_data.num_leaves);
        AsyncCompiler compiler(kd.device);
        face_tree.lbvh_data = &face_data;
        edge_tree.lbvh_data = &edge_data;
        face_tree.compile(compiler);
        edge_tree.compile(compiler);
        face_tree.reduce_face_tree_aabb(kd.stream, sim.sa_x, mesh.sa_faces);
        edge_tree.reduce_edge_tree_aabb(kd.stream, sim.sa_x, mesh.sa_edges);
        face_tree.construct_tree(kd.stream);
        edge_tree.construct_tree(kd.stream);
        // Leaf boxes at the current positions (no offset), then the inner boxes.
        const compute::Buffer<float> no_offsets = kd.device.create_buffer<float>(s.mesh.num_verts);
        face_tree.update_face_tree_leave_aabb(kd.stream, no_offsets, sim.sa_x, sim.sa_x, mesh.sa_faces);
        face_tree.refit(kd.stream);
        edge_tree.update_edge_tree_leave_aabb(kd.stream, no_offsets, sim.sa_x, sim.sa_x, mesh.sa_edges);
        edge_tree.refit(kd.stream);
        shaders.compile(compiler, &mesh);

        // What the driver leaves on the device before any evaluation: the normals and the
        // per-vertex contour-side keys (the host pass's, which the device's equal).
        const auto upload_to = [&](auto& table, const auto& host_list) {
            table = kd.device.create_buffer<typename std::decay_t<decltype(host_list)>::value_type>(
                std::max<std::size_t>(host_list.size(), 1));
            if (!host_list.empty()) kd.stream << table.view(0, host_list.size()).copy_from(host_list.data());
        };
        upload_to(untangling.prp_face_normals, host.face_normals);
        upload_to(untangling.prp_edge_normals, host.edge_normals);
        upload_to(untangling.prp_vert_normals, host.vert_normals);
        flatten_to_csr(vert_adj_contours_csr, host.vert_adj_contours);
        upload_to(untangling.prp_vert_adj_contours_csr, vert_adj_contours_csr);
        kd.stream.synchronize();

        ctx.contour_count = static_cast<uint>(host.runtimes.size());
        ctx.device = &kd.device;
        ctx.stream = &kd.stream;
        ctx.untangling = &untangling;
        ctx.mesh = &mesh;
        ctx.sim = &sim;
        ctx.lbvh_face = &face_data;
        ctx.lbvh_edge = &edge_data;
        ctx.shaders = &shaders;
        ctx.host_untangling = &host.run.untangling;
        ctx.host_mesh = &host_mesh;
        ctx.host_sim = &host_sim;
        ctx.host_collision = &host.run.collision;
        ctx.narrow_phase_list_ef = &host.run.collision.narrow_phase_list_ef;
        ctx.num_verts = s.mesh.num_verts;
        ctx.num_edges = s.mesh.num_edges;
        ctx.num_faces = s.mesh.num_faces;
        ctx.rest_face_area = &host_mesh.sa_rest_face_area;
        ctx.rest_edge_area = &host_mesh.sa_rest_edge_area;
        ctx.rest_vert_area = &host_mesh.sa_rest_vert_area;
        ctx.face_normals = &host.face_normals;
        ctx.edge_normals = &host.edge_normals;
        ctx.vert_normals = &host.vert_normals;
        ctx.contour_raycast_ms = &host.eval_time_ms;
    }

    /// Every combo index with the contours (ascending) whose runtime has it active, for each
    /// combo that some contour has.
    std::vector<std::pair<uint, std::vector<uint>>> chunks_by_combo() const {
        uint combos = 0;
        for (const PrpStandardContourRuntime& r : host.runtimes) {
            combos = std::max(combos, static_cast<uint>(r.combo_dirs.size()));
        }
        std::vector<std::pair<uint, std::vector<uint>>> out;
        for (uint combo = 0; combo < combos; ++combo) {
            std::vector<uint> tasks;
            for (uint c = 0; c < host.runtimes.size(); ++c) {
                const auto& active = host.runtimes[c].active_combos;
                if (std::binary_search(active.begin(), active.end(), combo)) tasks.push_back(c);
            }
            if (!tasks.empty()) out.emplace_back(combo, std::move(tasks));
        }
        return out;
    }

    /// Packs and uploads the tables of one chunk (runtime indices in task order) and combo.
    void pack(const std::vector<uint>& chunk, uint combo) {
        update_runtime_candidates_pack_upload(ctx, host.runtimes, chunk, combo, true);
    }
};

}  // namespace qrl::test
