/*
 * Turns the adjacency of the preprocessed EF pairs into intersection contours, labels every pair
 * with a side, classifies each contour, and builds display polylines.
 * intersection_contour_construction_from_ext_adjacent must run after preprocessing has filled
 * ef_pair_adj_pairs_ext. It derives per-link flips from the pairs' face words and floods them
 * through contour_flood_filling_template, which writes intersection_contours and
 * ef_pair_mesh_index. host_identify_contour_type then reads those two members and
 * loop_vertex_pairs, while classify_contour_type is a second classifier over an explicit pair
 * list. Both classifiers end in type_from_pairs, so their rules differ only in how loop and
 * boundary pairs are found.
 */
#include "Solver/CollisionDetector/Intersections/intersection_contours.h"

#include "Compute/log.h"
#include "Solver/Utils/cpu_parallel.h"

#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

namespace qrl {

using CollisionPair::EfPair;

namespace {

/// The type of a contour with boundary pairs, and its mesh_closed flags: the rules shared
/// by both classifications. s0, s1 are the sides of the first two boundary pairs.
ContourType type_with_boundary(std::size_t loop_pairs, std::size_t boundary_pairs, uint s0, uint s1,
                               std::array<bool, 2>& mesh_closed) {
    // The reset comes first so every return that does not set mesh_closed (BIBI, BLI, Undefined)
    // leaves it at (false, false).
    mesh_closed = {false, false};
    if (loop_pairs == 0 && boundary_pairs == 2) {
        // Example: boundary pairs on sides 0 and 1 give BIBI; sides 1 and 1 give BBII with
        // mesh_closed (false, true).
        if (s0 != s1) return ContourType::BIBI;
        mesh_closed = {s0 == 0, s0 != 0};
        return ContourType::BBII;
    }
    if (loop_pairs == 1 && boundary_pairs == 1) return ContourType::BLI;
    // For Cross only s0 decides mesh_closed; s1 is read but ignored here.
    if (loop_pairs == 1 && boundary_pairs == 2) {
        mesh_closed = {s0 == 0, s0 != 0};
        return ContourType::Cross;
    }
    // This covers, for example, three boundary pairs, or two loop pairs together with any boundary
    // pair.
    return ContourType::Undefined;
}

/// The type of a contour without boundary pairs: Closed, Eight or LL by its loop pairs.
ContourType type_without_boundary(std::size_t loop_pairs) {
    switch (loop_pairs) {
        case 0: return ContourType::Closed;
        case 1: return ContourType::Eight;
        case 2: return ContourType::LL;
        default: return ContourType::Undefined;
    }
}

/// The type of a contour from its loop pairs and boundary pairs (the sides of the first two
/// read from `sides`); the GIA and PRP classifications differ only in how they find them.
ContourType type_from_pairs(const std::vector<uint>& loop_pairs, const std::vector<uint>& boundary_pairs,
                            const std::vector<uint>& sides, std::array<bool, 2>& mesh_closed) {
    // Without boundary pairs both meshes count as closed exactly when the loop count gives a
    // defined type (0, 1 or 2).
    if (boundary_pairs.empty()) {
        const ContourType type = type_without_boundary(loop_pairs.size());
        const bool closed = type != ContourType::Undefined;
        mesh_closed = {closed, closed};
        return type;
    }
    const uint s0 = sides[boundary_pairs[0]];
    // With a single boundary pair s1 repeats s0; only the two-boundary-pair rules ever compare it.
    const uint s1 = boundary_pairs.size() > 1 ? sides[boundary_pairs[1]] : s0;
    return type_with_boundary(loop_pairs.size(), boundary_pairs.size(), s0, s1, mesh_closed);
}

std::array<float, 3> to_array(const float3& v) { return {v.x, v.y, v.z}; }

}  // namespace

std::vector<std::vector<uint>> contour_flood_filling_template(const std::vector<std::vector<uint>>& adjacency,
                                                              const std::vector<std::vector<uint>>& flips,
                                                              std::vector<uint>& sides) {
    const uint n = static_cast<uint>(adjacency.size());
    // absent_index is only a placeholder: the loop over all s visits every pair, so the final loop
    // overwrites every entry.
    sides.assign(n, absent_index);
    std::vector<std::uint8_t> visited(n, 0);
    std::vector<uint> side_sum(n, 0);
    std::vector<std::vector<uint>> components;
    std::vector<uint> stack;
    for (uint s = 0; s < n; ++s) {
        if (visited[s]) continue;
        std::vector<uint> component{s};
        visited[s] = 1;
        // Each component's first pair, its smallest id, is the side-0 reference.
        side_sum[s] = 0;
        stack.assign(1, s);
        // The explicit stack gives depth-first order without recursion depth limits. A pair is
        // marked when pushed, so it is reached once, through the first link found. Sides therefore
        // follow a spanning tree, and flips on the remaining links are never checked for
        // consistency.
        while (!stack.empty()) {
            const uint v = stack.back();
            stack.pop_back();
            for (std::size_t k = 0; k < adjacency[v].size(); ++k) {
                const uint w = adjacency[v][k];
                // Checked before indexing visited; flips[v] must have the same length as
                // adjacency[v], or flips[v][k] reads past it.
                if (w >= n) compute::log_fatal("Adj pair idx {} out of range {}", w, n);
                if (visited[w]) continue;
                visited[w] = 1;
                side_sum[w] = side_sum[v] + flips[v][k];
                stack.push_back(w);
                component.push_back(w);
            }
        }
        components.push_back(std::move(component));
    }
    // Example: links 0–1 with flip 1 and 1–2 with flip 0 give sums 0, 1, 1, so sides 0, 1, 1.
    for (uint i = 0; i < n; ++i) sides[i] = side_sum[i] % 2u;
    return components;
}

void intersection_contour_construction_from_ext_adjacent(HostUntanglingData& untangling,
                                                         const HostCollisionData& collision) {
    // The count is clamped to the adjacency list in case preprocessing stopped before writing it
    // in full; only the first n adjacency lists are copied.
    const uint n = std::min(host_ef_pair_count(collision), static_cast<uint>(untangling.ef_pair_adj_pairs_ext.size()));
    untangling.intersection_contours.clear();
    untangling.ef_pair_contour_index.clear();
    untangling.ef_pair_mesh_index.clear();

    const auto& pairs = collision.narrow_phase_list_ef;
    std::vector<std::vector<uint>> adjacency(untangling.ef_pair_adj_pairs_ext.begin(),
                                             untangling.ef_pair_adj_pairs_ext.begin() + n);
    std::vector<std::vector<uint>> flips(n);
    for (uint i = 0; i < n; ++i) {
        const auto vi = CollisionPair::mask_ef_pair_indices(pairs[i]);
        flips[i].reserve(adjacency[i].size());
        for (const uint j : adjacency[i]) {
            // The id is validated before pairs[j] is read.
            if (j >= n) compute::log_fatal("Adj pair idx {} out of range {}", j, n);
            const auto vj = CollisionPair::mask_ef_pair_indices(pairs[j]);
            // mask_ef_pair_indices clears bit 31, so a flag bit alone does not count as a
            // different face; words 2 to 4 are the face vertices, compared position by position.
            flips[i].push_back((vi[2] != vj[2] || vi[3] != vj[3] || vi[4] != vj[4]) ? 1u : 0u);
        }
    }
    untangling.intersection_contours = contour_flood_filling_template(adjacency, flips, untangling.ef_pair_mesh_index);
    // Flips are moved out only after the flood fill has used them.
    untangling.ef_pair_adj_pairs_ext_flip = std::move(flips);
    // Every pair lies in exactly one component, so each of the n slots is overwritten.
    untangling.ef_pair_contour_index.assign(n, absent_index);
    for (uint c = 0; c < untangling.intersection_contours.size(); ++c) {
        for (const uint p : untangling.intersection_contours[c]) untangling.ef_pair_contour_index[p] = c;
    }
}

std::vector<std::uint8_t> compute_ef_pair_boundary_flags(const HostCollisionData& collision,
                                                         const HostMeshData& mesh) {
    const uint n = host_ef_pair_count(collision);
    std::vector<std::uint8_t> flags(n, 0);
    // Each iteration writes only its own slot, so the parallel loop needs no locking. The edge id
    // is the x word of the index pair.
    CpuParallel::parallel_for(0, n, [&](uint k) {
        flags[k] = mesh.edge_adj_faces[collision.narrow_phase_list_ef_indices[k].x].size() < 2 ? 1 : 0;
    });
    return flags;
}

ContourTypeInfo identify_contour_type(const std::vector<std::uint8_t>& boundary_flags,
                                      const std::vector<uint>& ef_pair_mesh_index,
                                      const std::vector<std::vector<uint>>& intersection_contours,
                                      uint count_before_augmentation, uint contour) {
    const std::vector<uint>& S = intersection_contours[contour];
    ContourTypeInfo info;
    info.pair_count = static_cast<uint>(S.size());
    for (const uint p : S) {
        // A loop pair is recognised here by its id alone, and it is also listed as a boundary pair
        // when its flag is set.
        if (p >= count_before_augmentation) {
            info.loop_pairs.push_back(p);
            info.loop_pair_boundary_flags.push_back(boundary_flags[p]);
        }
        if (boundary_flags[p]) info.boundary_pairs.push_back(p);
    }
    info.type = type_from_pairs(info.loop_pairs, info.boundary_pairs, ef_pair_mesh_index, info.mesh_closed);
    return info;
}

void host_identify_contour_type(HostUntanglingData& untangling, const HostCollisionData& collision,
                                const HostMeshData& mesh) {
    const std::vector<std::uint8_t> flags = compute_ef_pair_boundary_flags(collision, mesh);
    const uint n = static_cast<uint>(flags.size());
    const uint loops = static_cast<uint>(untangling.loop_vertex_pairs.size());
    // Loop-vertex pairs are appended after the original pairs, so the first loop id is n − loops.
    // The clamp to 0 keeps the unsigned subtraction from wrapping when the loop list is longer
    // than the pair count.
    const uint before = n > loops ? n - loops : 0;
    const uint num_contours = static_cast<uint>(untangling.intersection_contours.size());
    // num_contours must hold element 0 before it is written.
    if (untangling.num_contours.empty()) untangling.num_contours.push_back(0);
    untangling.num_contours[0] = num_contours;
    untangling.contour_types.resize(num_contours);
    std::array<uint, contour_type_count> counts{};
    for (uint c = 0; c < num_contours; ++c) {
        untangling.contour_types[c] =
            identify_contour_type(flags, untangling.ef_pair_mesh_index, untangling.intersection_contours, before, c);
        // The counts array is indexed by the enum value, which relies on every ContourType being
        // below contour_type_count.
        ++counts[static_cast<uint>(untangling.contour_types[c].type)];
    }
    for (uint t = 0; t < contour_type_count; ++t) {
        // Types with no contours are not logged.
        if (counts[t] == 0) continue;
        compute::log_info("Contour type {:10} count: {}", contour_type_display_string(static_cast<ContourType>(t)),
                          counts[t]);
    }
}

ContourType classify_contour_type(const std::vector<EfPair>& pairs, const std::vector<uint>& ef_pair_mesh_index,
                                  const std::vector<std::vector<uint>>& adjacency,
                                  const std::vector<std::uint8_t>& boundary_flags,
                                  std::vector<std::uint8_t>& loop_boundary_flags, const std::vector<uint>& contour) {
    std::vector<uint> loop_pairs;
    std::vector<uint> boundary_pairs;
    bool single_neighbour = false;
    for (const uint p : contour) {
        // The raw words are compared (bit 31 not cleared); loop-vertex pairs store the same vertex
        // in every word.
        const bool loop = pairs[p].indices[0] == pairs[p].indices[1];
        if (loop) {
            loop_pairs.push_back(p);
            loop_boundary_flags.push_back(boundary_flags[p]);
        } else if (adjacency[p].size() == 1) {
            single_neighbour = true;
        }
        if (boundary_flags[p]) boundary_pairs.push_back(p);
    }
    // An open chain without boundary pairs does not close on either mesh.
    if (boundary_pairs.empty() && single_neighbour) return ContourType::Undefined;
    // This classifier reports only the type; the mesh_closed flags are computed and discarded.
    std::array<bool, 2> mesh_closed{};
    return type_from_pairs(loop_pairs, boundary_pairs, ef_pair_mesh_index, mesh_closed);
}

void get_intersection_curve_data(std::vector<std::array<float, 3>>& points, std::vector<std::array<uint, 2>>& segments,
                                 std::vector<std::array<float, 3>>& colours, const HostUntanglingData& untangling,
                                 const HostCollisionData& collision, const HostSimulationData& sim,
                                 uint process_contours_count) {
    points.clear();
    segments.clear();
    colours.clear();
    const auto& x = sim.sa_x;
    const auto& thickness = sim.sa_vert_thickness;

    // Responses are read only up to the shorter of the two parallel lists, since record r and
    // index r are read together.
    const std::size_t responses =
        std::min(untangling.target_point_template_pairs.size(), untangling.target_point_template_pairs_indices.size());
    for (std::size_t r = 0; r < responses; ++r) {
        const CollisionPair::CollisionPairTemplate& pair = untangling.target_point_template_pairs[r];
        const uint4 q = CollisionPair::mask_pair_indices(pair);
        const uint type = CollisionPair::pair_type_from_indices(pair);
        // Weights are taken as absolute values before blending vertex positions.
        const float4 w = glm::abs(CollisionPair::host_get_pair_vertex_weights(pair));
        float3 a(0.0f);
        float3 b(0.0f);
        // Any other pair type leaves both points at the origin.
        if (type == CollisionPair::pair_type_point_triangle) {
            a = x[q[0]];
            b = w[1] * x[q[1]] + w[2] * x[q[2]] + w[3] * x[q[3]];
        } else if (type == CollisionPair::pair_type_edge_edge) {
            a = w[0] * x[q[0]] + w[1] * x[q[1]];
            b = w[2] * x[q[2]] + w[3] * x[q[3]];
        }
        const uint first = static_cast<uint>(points.size());
        points.push_back(to_array(a));
        points.push_back(to_array(b));
        segments.push_back({first, first + 1});
        // The contact distance uses the thicknesses of vertex words 0 and 2 only.
        const bool touching = glm::length(a - b) < thickness[q[0]] + thickness[q[2]] + 1e-6f;
        const uint z = untangling.target_point_template_pairs_indices[r].z;
        colours.push_back(touching ? std::array<float, 3>{0.0f, 0.0f, 0.0f}
                                   : intersection_curve_palette[(z / 2 + 1) % intersection_curve_palette.size()]);
    }

    // A pass may have stopped before every per-pair array was rewritten: read only what all
    // of them hold.
    const uint n = static_cast<uint>(std::min<std::size_t>(
        {host_ef_pair_count(collision), untangling.ef_pair_pos_3D.size(), untangling.ef_pair_adj_pairs_ext.size()}));
    // H is the first index after the response points, so pair k's point lands at H + k.
    const uint H = static_cast<uint>(points.size());
    for (uint k = 0; k < n; ++k) points.push_back(to_array(untangling.ef_pair_pos_3D[k]));
    const auto& contour_index = untangling.ef_pair_contour_index;
    for (uint k = 0; k < n; ++k) {
        const bool has_contour = k < contour_index.size();
        // Without contour indices every pair is treated as contour 0, so it is drawn whenever
        // process_contours_count > 0.
        const uint c = has_contour ? contour_index[k] : 0u;
        if (c >= process_contours_count) continue;
        const std::array<float, 3> colour =
            has_contour ? intersection_curve_palette[c % intersection_curve_palette.size()]
                        : std::array<float, 3>{0.8f, 0.8f, 0.8f};
        const auto& adjacent = untangling.ef_pair_adj_pairs_ext[k];
        if (adjacent.empty()) {
            const EfPair& p = collision.narrow_phase_list_ef[k];
            const auto v = CollisionPair::mask_ef_pair_indices(p);
            // A pair with no neighbour becomes a degenerate segment from its own point to itself,
            // so it still appears in the output.
            segments.push_back({H + k, H + k});
            colours.push_back(colour);
            compute::log_info(
                "Pair idx {}: Contour idx = {}, is_loop_vertex = {}, EF = {} / {}, no adjacent pair", k, c,
                p.indices[0] == p.indices[1], std::array<uint, 2>{v[0], v[1]}, std::array<uint, 3>{v[2], v[3], v[4]});
            continue;
        }
        for (const uint j : adjacent) {
            // Ids are checked against the clamped n, so a link to a pair beyond the arrays read
            // here is also fatal.
            if (j >= n) compute::log_fatal("Adj pair idx {} out of range {}", j, n);
            segments.push_back({H + k, H + j});
            colours.push_back(colour);
        }
    }
}

}  // namespace qrl
