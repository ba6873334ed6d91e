/*
 * Sets up the PRP working state of one contour from its EF-pair list and rebuilds level candidates
 * for a batch of contours. The first pair fixes both sides' object and topology. The objects'
 * prefix ranges give the base candidates, and each pair's vertices become anchors of its side.
 * Distance fields, the weighted candidate directions, a fresh result slot per direction and the
 * starting ring levels follow. Each step reads what the earlier ones wrote, so the set-up order
 * matters.
 */
#include "Solver/CollisionDetector/PrpCore/prp_contour_runtime.h"

#include "Compute/log.h"
#include "Compute/scheduler.h"
#include "Solver/CollisionDetector/PrpCore/prp_candidate_directions.h"
#include "Solver/CollisionDetector/PrpCore/prp_candidate_primitives.h"
#include "Solver/Utils/cpu_parallel.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace qrl {

void prp_initialize_runtime_identity_and_geometry(PrpStandardContourRuntime& r, uint c,
                                                  const std::vector<uint>& pairs, const HostCollisionData& collision,
                                                  const HostUntanglingData& untangling, const HostMeshData& mesh,
                                                  const HostSimulationData& sim,
                                                  const std::vector<std::uint8_t>* side_flip,
                                                  std::vector<uint2>* object_ids_out,
                                                  std::vector<uint2>* topology_ids_out) {
    r.contour_idx = c;
    r.ef_pairs = pairs;
    // An empty list returns before pairs[0] is read, leaving every other member at its default.
    if (pairs.empty()) return;

    // Only the first pair decides the identity of both sides, so the other pairs are assumed to
    // share its two objects.
    const uint first = pairs[0];
    const uint4 identity = prp_get_contour_side_identity(collision.narrow_phase_list_ef[first],
                                                         untangling.ef_pair_mesh_index[first], &mesh);
    r.object_ids = {identity.x, identity.y};
    r.topology_ids = {identity.z, identity.w};
    // Plain indexing: the caller must size each given output vector beyond c.
    if (object_ids_out != nullptr) (*object_ids_out)[c] = uint2(identity.x, identity.y);
    if (topology_ids_out != nullptr) (*topology_ids_out)[c] = uint2(identity.z, identity.w);

    // Order matters: ranges read object_ids, the distance fields grow from side_boundary_verts,
    // and the adaptive state later reads side_max_hop and base_candidates.
    prp_initialize_runtime_candidate_ranges(r, &mesh);
    prp_initialize_runtime_boundary_primitives(r, pairs, collision, untangling, side_flip);
    calculate_hop_dist_and_geom_dist_in_mesh(r.hop_dist, r.geom_dist, r.side_max_hop, r.min_boundary_separation,
                                             r.max_boundary_separation, mesh, r.side_boundary_verts, r.object_ids);
    // A contour without a contour_types entry counts as having no loop pairs.
    r.has_loop_pairs =
        c < untangling.contour_types.size() && !untangling.contour_types[c].loop_pair_boundary_flags.empty();

    std::vector<float3> points;
    std::vector<float> weights;
    prp_build_runtime_contour_points(pairs, untangling, points, weights);
    r.combo_dirs = get_raycasting_direction(points, weights, r.side_boundary_verts[0], r.side_boundary_verts[1], sim,
                                            mesh);
    prp_initialize_runtime_combo_state(r);
    prp_initialize_runtime_adaptive_state(r);
}

void prp_initialize_runtime_candidate_ranges(PrpStandardContourRuntime& r, const HostMeshData* mesh) {
    if (mesh == nullptr) compute::log_fatal("Mesh data is null while initializing PRP candidate ranges.");
    const std::array<const std::vector<uint>*, 3> prefixes = {&mesh->prefix_num_verts, &mesh->prefix_num_edges,
                                                              &mesh->prefix_num_faces};
    const std::array<uint, 3> families = {prp_family_verts, prp_family_edges, prp_family_faces};
    for (uint s = 0; s < 2; ++s) {
        const uint o = r.object_ids[s];
        for (uint k = 0; k < 3; ++k) {
            // Object o owns ids [prefix[o], prefix[o+1]); for example, prefixes 10 and 25 give the
            // range {10, 15} and candidates 10 to 24. The family slot is its base plus the side,
            // so side-1 edges land in slot 3.
            const uint begin = (*prefixes[k])[o], end = (*prefixes[k])[o + 1];
            const uint family = families[k] + s;
            r.candidate_ranges[family] = {begin, end - begin};
            std::vector<uint>& list = r.base_candidates[family];
            list.resize(end - begin);
            for (uint i = 0; i < end - begin; ++i) list[i] = begin + i;
        }
    }
}

void prp_initialize_runtime_boundary_primitives(PrpStandardContourRuntime& r, const std::vector<uint>& pairs,
                                                const HostCollisionData& collision,
                                                const HostUntanglingData& untangling,
                                                const std::vector<std::uint8_t>* side_flip) {
    std::array<std::set<uint>, 2> sides;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const uint p = pairs[i];
        uint a = untangling.ef_pair_mesh_index[p];
        // Pairs past the end of side_flip stay unflipped; the mask keeps only bit 0, so a flip
        // byte of 1 swaps the pair's side.
        if (side_flip != nullptr && i < side_flip->size()) a ^= (*side_flip)[i];
        a &= 1u;
        const CollisionPair::EfPair& pair = collision.narrow_phase_list_ef[p];
        // Indices 0 and 1 (edge vertices) go to the pair's side a, and indices 2 to 4 (face
        // vertices) go to the other side. The mask strips flag bits from the ids, and the set both
        // sorts them and removes duplicates.
        for (uint k = 0; k < 5; ++k) {
            sides[k < 2 ? a : a ^ 1u].insert(pair.indices[k] & CollisionPair::mask_vertex_index);
        }
    }
    for (uint s = 0; s < 2; ++s) r.side_boundary_verts[s].assign(sides[s].begin(), sides[s].end());
}

void prp_initialize_runtime_combo_state(PrpStandardContourRuntime& r) {
    const std::size_t m = r.combo_dirs.size();
    r.active_combos.resize(m);
    for (std::size_t i = 0; i < m; ++i) r.active_combos[i] = static_cast<uint>(i);
    r.combo_done.assign(m, 0);
    r.combo_pruned.assign(m, 0);
    r.combo_results.assign(m, PRPMinContourHitInfo{});
    r.combo_evaluated.assign(m, 0);
}

uint prp_initial_ring_level(uint kmax, uint anchors) {
    if (kmax == 0) return 3u;
    // Example: 20 anchors give ⌈√20⌉ = 5. kmax 4 then yields 4, and kmax 2 yields 3, because the
    // floor of 3 wins even above kmax.
    const uint root = static_cast<uint>(std::ceil(std::sqrt(static_cast<float>(anchors))));
    return std::max(3u, std::min(kmax, root));
}

void prp_initialize_runtime_adaptive_state(PrpStandardContourRuntime& r) {
    r.anchor_count_src = static_cast<uint>(r.side_boundary_verts[0].size());
    r.anchor_count_dst = static_cast<uint>(r.side_boundary_verts[1].size());
    uint total = 0;
    // Sums the six base lists, i.e. every vertex, edge and face of both side objects.
    for (const auto& list : r.base_candidates) total += static_cast<uint>(list.size());
    r.candidate_count = total;
    r.kmax_src = r.side_max_hop[0];
    r.kmax_dst = r.side_max_hop[1];
    r.k_src0 = prp_initial_ring_level(r.kmax_src, r.anchor_count_src);
    r.k_dst0 = prp_initial_ring_level(r.kmax_dst, r.anchor_count_dst);
    r.k_src = r.k_src0;
    r.k_dst = r.k_dst0;
}

void prp_build_runtime_contour_points(const std::vector<uint>& pairs, const HostUntanglingData& untangling,
                                      std::vector<float3>& points, std::vector<float>& weights) {
    points.resize(pairs.size());
    weights.resize(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        points[i] = untangling.ef_pair_pos_3D[pairs[i]];
        weights[i] = untangling.ef_pair_length[pairs[i]];
    }
}

void prp_build_candidates_for_contours(std::vector<PrpStandardContourRuntime>& runtimes,
                                       const std::vector<uint>& contour_ids, const HostMeshData& mesh,
                                       const HostSimulationData& sim) {
    // Look every id up before any task starts, so a bad id throws on the calling thread.
    std::vector<PrpStandardContourRuntime*> targets;
    targets.reserve(contour_ids.size());
    // at() throws std::out_of_range here, before any task exists.
    for (const uint c : contour_ids) targets.push_back(&runtimes.at(c));
    const PrpIntrinsicSideOptions options = PrpIntrinsicSideOptions::from(get_scene_params());
    // Each task rebuilds only the runtime its index points to; the last argument is 1.
    CpuParallel::parallel_for(
        0, static_cast<uint>(targets.size()),
        [&](uint i) {
            PrpStandardContourRuntime& r = *targets[i];
            build_standard_candidates_at_level(r, r.k_src, r.k_dst, mesh, &sim, options);
        },
        1);
}

}  // namespace qrl
