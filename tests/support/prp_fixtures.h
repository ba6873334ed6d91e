#pragma once
// Host PRP set-ups over the tangled test scenes: the preprocessed pairs with their contours
// and classification, and a pass state holding what the host PRP driver shares between the
// contours of one pass (normals, contour-side keys, hit buckets, hierarchy caches, set-up
// runtimes) with the batched evaluation context over it.

#include "Solver/CollisionDetector/Intersections/intersection_contours.h"
#include "Solver/CollisionDetector/PrpHost/prp_batched_evaluation.h"
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"
#include "Solver/CollisionDetector/PrpCore/prp_host_normals.h"
#include "Solver/CollisionDetector/PrpCore/ray_casting_bvh.h"
#include "support/intersection_fixtures.h"

#include <memory>
#include <vector>

namespace qrl::test {

/// Preprocessed pairs, their contours and the PRP classification's loop flags.
inline HostRun contours_of(const TangledScene& s) {
    HostRun r = preprocess(s, s.crossings, SceneParams{});
    intersection_contour_construction_from_ext_adjacent(r.untangling, r.collision);
    const std::vector<std::uint8_t> boundary = compute_ef_pair_boundary_flags(r.collision, s.mesh);
    const auto& contours = r.untangling.intersection_contours;
    r.untangling.contour_types.assign(contours.size(), ContourTypeInfo{});
    for (std::size_t c = 0; c < contours.size(); ++c) {
        ContourTypeInfo& info = r.untangling.contour_types[c];
        info.type = classify_contour_type(r.collision.narrow_phase_list_ef, r.untangling.ef_pair_mesh_index,
                                          r.untangling.ef_pair_adj_pairs_ext, boundary,
                                          info.loop_pair_boundary_flags, contours[c]);
    }
    return r;
}

/// The shared state of one host PRP pass over a scene, every contour's runtime set up with
/// its hierarchies (one per role and object, as the driver caches them).
struct PrpPass {
    const TangledScene& scene;
    HostRun run;
    std::vector<float3> face_normals, edge_normals, vert_normals;
    std::vector<std::vector<uint>> vert_adj_contours;
    PrpHitBuckets buckets;
    std::unique_ptr<RayCasting::BVHCache> target_faces = std::make_unique<RayCasting::BVHCache>();
    std::unique_ptr<RayCasting::BVHCache> target_edges = std::make_unique<RayCasting::BVHCache>();
    std::unique_ptr<RayCasting::BVHCache> source_faces = std::make_unique<RayCasting::BVHCache>();
    std::vector<PrpStandardContourRuntime> runtimes;
    std::vector<double> eval_time_ms;

    explicit PrpPass(const TangledScene& s) : scene(s), run(contours_of(s)) {
        const HostMeshData& mesh = s.mesh;
        prp_compute_host_normals(mesh, s.sim, face_normals, edge_normals, vert_normals);
        prp_build_vertex_boundary_flags(run.collision, run.untangling, mesh, vert_adj_contours);
        buckets = PrpHitBuckets::for_mesh(mesh);
        const auto& contours = run.untangling.intersection_contours;
        runtimes.resize(contours.size());
        eval_time_ms.assign(contours.size(), 0.0);
        for (uint c = 0; c < contours.size(); ++c) {
            PrpStandardContourRuntime& r = runtimes[c];
            prp_initialize_runtime_identity_and_geometry(r, c, contours[c], run.collision, run.untangling, mesh,
                                                         s.sim);
            const uint o0 = r.object_ids[0], o1 = r.object_ids[1];
            r.bvh_target_faces = target_faces->get_or_build(object_range(mesh.prefix_num_faces, o1), s.sim.sa_x,
                                                            mesh.sa_faces, static_cast<uint>(o1));
            r.bvh_target_edges = target_edges->get_or_build(object_range(mesh.prefix_num_edges, o1), s.sim.sa_x,
                                                            mesh.sa_edges, static_cast<uint>(o1));
            r.bvh_source_faces = source_faces->get_or_build(object_range(mesh.prefix_num_faces, o0), s.sim.sa_x,
                                                            mesh.sa_faces, static_cast<uint>(o0));
        }
    }

    static std::vector<uint> object_range(const std::vector<uint>& prefix, uint o) {
        std::vector<uint> ids;
        for (uint i = prefix[o]; i < prefix[o + 1]; ++i) ids.push_back(i);
        return ids;
    }

    PrpBatchedEvaluationContext context() {
        const HostMeshData& mesh = scene.mesh;
        return PrpBatchedEvaluationContext{static_cast<uint>(runtimes.size()),
                                           mesh,
                                           scene.sim,
                                           vert_adj_contours,
                                           buckets,
                                           face_normals,
                                           edge_normals,
                                           vert_normals,
                                           run.untangling,
                                           run.collision,
                                           mesh.sa_rest_face_area,
                                           mesh.sa_rest_edge_area,
                                           mesh.sa_rest_vert_area,
                                           eval_time_ms};
    }

    std::vector<uint> all_contours() const {
        std::vector<uint> ids;
        for (uint c = 0; c < runtimes.size(); ++c) ids.push_back(c);
        return ids;
    }
};

/// Two cloth boxes pierced by a grid: two contours on different objects.
inline TangledScene grid_through_two_boxes() {
    return TangledScene({cloth_grid(10, 0.25f), cloth_box(0.6f, {0.62f, 0.03f, 0.66f}, "box0"),
                         cloth_box(0.6f, {1.62f, 0.03f, 1.66f}, "box1")});
}

}  // namespace qrl::test
