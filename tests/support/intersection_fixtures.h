#pragma once
// Tangled scenes for the intersection tests and brute-force oracles of their edge-face (EF)
// crossings: every edge against every face it shares no vertex with, by a plain
// segment-triangle test in double precision. Most scenes keep every crossing well inside its
// edge and face, so no pair is near-degenerate; the layered sheets put every crossing
// exactly on an edge of the other mesh, and their oracle moves every vertex by a tiny
// pseudo-random offset first (perturbed_ef_crossing_count).

#include "Solver/CollisionDetector/Intersections/ef_intersection_detection_kernel.h"
#include "Solver/CollisionDetector/Intersections/ef_pair_preprocessing.h"
#include "Solver/SimulationCore/collision_data.h"
#include "Solver/SimulationCore/init_mesh_data.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/untangling_data.h"
#include "support/test_scenes.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace qrl::test {

struct EfCrossing {
    uint2 index;  // (edge id, face id)
    CollisionPair::EfPair pair;
};

/// Where the segment p0 → p1 crosses the triangle (a, b, c): the segment parameter s and the
/// weights (β, γ) of b and c, when it crosses strictly inside both.
struct SegmentTriangleHit {
    double s, beta, gamma;
};
inline std::optional<SegmentTriangleHit> segment_triangle(const glm::dvec3& p0, const glm::dvec3& p1,
                                                          const glm::dvec3& a, const glm::dvec3& b,
                                                          const glm::dvec3& c) {
    const glm::dvec3 d = p1 - p0;
    const glm::dvec3 e1 = b - a;
    const glm::dvec3 e2 = c - a;
    const glm::dvec3 h = glm::cross(d, e2);
    const double det = glm::dot(e1, h);
    if (std::abs(det) < 1e-14) return std::nullopt;
    const glm::dvec3 r = p0 - a;
    const double beta = glm::dot(r, h) / det;
    const glm::dvec3 q = glm::cross(r, e1);
    const double gamma = glm::dot(d, q) / det;
    const double s = glm::dot(e2, q) / det;
    if (s <= 0.0 || s >= 1.0 || beta <= 0.0 || gamma <= 0.0 || beta + gamma >= 1.0) return std::nullopt;
    return SegmentTriangleHit{s, beta, gamma};
}

/// Every crossing of an edge with a face that shares no vertex with it, in (edge, face)
/// order, as the detection would record it: vertex words (edge a, b, face p, q, r), t the
/// weight of a, u and v the weights of p and q.
inline std::vector<EfCrossing> brute_force_ef_crossings(const HostMeshData& mesh, const std::vector<float3>& x) {
    std::vector<EfCrossing> out;
    const auto dx = [&](uint v) { return glm::dvec3(x[v].x, x[v].y, x[v].z); };
    for (uint e = 0; e < mesh.num_edges; ++e) {
        const uint2 ab = mesh.sa_edges[e];
        for (uint f = 0; f < mesh.num_faces; ++f) {
            const uint3 pqr = mesh.sa_faces[f];
            const bool shared = ab.x == pqr.x || ab.x == pqr.y || ab.x == pqr.z || ab.y == pqr.x || ab.y == pqr.y ||
                                ab.y == pqr.z;
            if (shared) continue;
            const auto hit = segment_triangle(dx(ab.x), dx(ab.y), dx(pqr.x), dx(pqr.y), dx(pqr.z));
            if (!hit) continue;
            EfCrossing c;
            c.index = uint2(e, f);
            const uint words[5] = {ab.x, ab.y, pqr.x, pqr.y, pqr.z};
            std::copy(std::begin(words), std::end(words), c.pair.indices);
            c.pair.bary[0] = static_cast<float>(1.0 - hit->s);
            c.pair.bary[1] = static_cast<float>(1.0 - hit->beta - hit->gamma);
            c.pair.bary[2] = static_cast<float>(hit->beta);
            out.push_back(c);
        }
    }
    return out;
}

/// The crossings of `crossings` (brute_force_ef_crossings at positions x) that lie clear of
/// every degenerate configuration by `margin` in double precision, yet the detection's
/// crossing rule rejects at the float positions: each end at least margin · (largest
/// coordinate magnitude of the five points) off the face's plane, the crossing at least
/// margin inside the edge (segment parameter) and inside the face (every weight). An empty
/// result means the detection sees every crossing a float computation can decide.
inline std::vector<EfCrossing> clear_crossings_missed(const std::vector<EfCrossing>& crossings,
                                                      const std::vector<float3>& x, double margin) {
    std::vector<EfCrossing> missed;
    for (const EfCrossing& c : crossings) {
        const uint* v = c.pair.indices;
        glm::dvec3 p[5];
        double magnitude = 0.0;
        for (int k = 0; k < 5; ++k) {
            p[k] = glm::dvec3(x[v[k]].x, x[v[k]].y, x[v[k]].z);
            magnitude = std::max({magnitude, std::abs(p[k].x), std::abs(p[k].y), std::abs(p[k].z)});
        }
        const glm::dvec3 n = glm::normalize(glm::cross(p[3] - p[2], p[4] - p[2]));
        const double d0 = glm::dot(p[0] - p[2], n), d1 = glm::dot(p[1] - p[2], n);
        const double t = c.pair.bary[0], wp = c.pair.bary[1], wq = c.pair.bary[2];
        const bool clear = std::min(std::abs(d0), std::abs(d1)) >= margin * magnitude &&
                           std::min(t, 1.0 - t) >= margin && std::min({wp, wq, 1.0 - wp - wq}) >= margin;
        CollisionPair::EfPair record;
        if (clear && !ef_crossing_pair(x[v[0]], x[v[1]], x[v[2]], x[v[3]], x[v[4]], uint2(v[0], v[1]),
                                       uint3(v[2], v[3], v[4]), record)) {
            missed.push_back(c);
        }
    }
    return missed;
}

/// The number of edge-face crossings (edges against the faces they share no vertex with,
/// strict tests in double) once every vertex coordinate has moved by its own pseudo-random
/// offset of at most 1e-11 times the scene's largest coordinate magnitude: far below the
/// spacing of floats there (6e-8 times it) and far above double rounding, so the offsets
/// decide only what the float positions leave exactly degenerate. A segment through an edge
/// or a corner of a surface, or two edges that meet, then cross as under any consistent
/// perturbation of the vertices: the count is the one every such perturbation gives (which
/// face takes a crossing may differ). The scenes that use it keep every edge end well off
/// every face's plane, where the detection's margins would reject a pair.
inline uint perturbed_ef_crossing_count(const HostMeshData& mesh, const std::vector<float3>& x,
                                        std::uint64_t seed = 0x9E3779B97F4A7C15ull) {
    double magnitude = 0.0;
    for (const float3& v : x) magnitude = std::max(magnitude, double(max_abs_component(v)));
    const double offset = 1e-11 * std::max(magnitude, 1e-30);
    // splitmix64 of (seed, vertex, coordinate) mapped to [-1, 1).
    const auto unit = [&](std::uint64_t k) {
        std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (k + 1);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1p-52 - 1.0;
    };
    std::vector<glm::dvec3> p(x.size());
    for (std::size_t v = 0; v < x.size(); ++v) {
        for (int k = 0; k < 3; ++k) p[v][k] = double(x[v][k]) + offset * unit(3 * v + k);
    }
    std::vector<glm::dvec3> lo(mesh.num_faces), hi(mesh.num_faces);
    for (uint f = 0; f < mesh.num_faces; ++f) {
        const uint3 F = mesh.sa_faces[f];
        lo[f] = glm::min(p[F.x], glm::min(p[F.y], p[F.z]));
        hi[f] = glm::max(p[F.x], glm::max(p[F.y], p[F.z]));
    }
    uint count = 0;
    for (uint e = 0; e < mesh.num_edges; ++e) {
        const uint2 E = mesh.sa_edges[e];
        const glm::dvec3 elo = glm::min(p[E.x], p[E.y]), ehi = glm::max(p[E.x], p[E.y]);
        for (uint f = 0; f < mesh.num_faces; ++f) {
            if (glm::any(glm::lessThan(ehi, lo[f])) || glm::any(glm::greaterThan(elo, hi[f]))) continue;
            const uint3 F = mesh.sa_faces[f];
            if (vf_shares_vertex(E.x, F) || vf_shares_vertex(E.y, F)) continue;
            if (segment_triangle(p[E.x], p[E.y], p[F.x], p[F.y], p[F.z])) ++count;
        }
    }
    return count;
}

/// Every pair the detection's crossing rule (ef_crossing_pair) accepts, over every edge
/// against every face it shares no vertex with, in (edge, face) order: the records a
/// detection pass over all candidates appends, sorted.
inline std::vector<EfCrossing> detected_ef_crossings(const std::vector<uint2>& edges, const std::vector<uint3>& faces,
                                                     const std::vector<float3>& x) {
    std::vector<EfCrossing> out;
    for (uint e = 0; e < edges.size(); ++e) {
        const uint2 E = edges[e];
        for (uint f = 0; f < faces.size(); ++f) {
            const uint3 F = faces[f];
            if (vf_shares_vertex(E.x, F) || vf_shares_vertex(E.y, F)) continue;
            EfCrossing c;
            c.index = uint2(e, f);
            if (ef_crossing_pair(x[E.x], x[E.y], x[F.x], x[F.y], x[F.z], E, F, c.pair)) out.push_back(c);
        }
    }
    return out;
}

/// A vertical grid of nx × ny vertices in the plane z = z0, spacing h, its corner at (x0, y0).
inline WorldData vertical_grid(uint nx, uint ny, float h, float x0, float y0, float z0,
                               const std::string& name = "wall") {
    Positions p;
    Triangles t;
    for (uint i = 0; i < ny; ++i) {
        for (uint j = 0; j < nx; ++j) p.push_back({x0 + h * static_cast<float>(j), y0 + h * static_cast<float>(i), z0});
    }
    for (uint i = 0; i + 1 < ny; ++i) {
        for (uint j = 0; j + 1 < nx; ++j) {
            const uint a = i * nx + j, b = a + 1, c = a + nx, d = c + 1;
            t.push_back({a, b, c});
            t.push_back({b, d, c});
        }
    }
    return make_object(name, p, t);
}

/// Two n x n sheets of side 1 crossing at 90 degrees: a horizontal one (y = 0.5, x and z in
/// [0, 1]) and a vertical one (z = 0.53, x in [0.02, 1.02], y in [0.03, 1.03]) pushed through
/// it, one open intersection curve across both.
inline std::vector<WorldData> crossing_unit_sheets(uint n) {
    const float h = 1.0f / static_cast<float>(n - 1);
    WorldData floor = cloth_grid(n, h, "floor");
    for (auto& x : floor.mesh.positions) x[1] += 0.5f;
    return {floor, vertical_grid(n, n, h, 0.02f, 0.03f, 0.53f, "wall")};
}

/// Three n x n sheets of side 1, pairwise perpendicular and pushed through each other: the
/// two of crossing_unit_sheets and a third in the plane x = 0.51 (y in [0.05, 1.05], z in
/// [0.04, 1.04]). The three intersection curves meet near (0.51, 0.5, 0.53).
inline std::vector<WorldData> crossing_three_sheets(uint n) {
    std::vector<WorldData> sheets = crossing_unit_sheets(n);
    WorldData third = vertical_grid(n, n, 1.0f / static_cast<float>(n - 1), 0.04f, 0.05f, 0.51f, "side");
    for (auto& x : third.mesh.positions) std::swap(x[0], x[2]);
    sheets.push_back(third);
    return sheets;
}

/// An n x n cloth sheet (y = 0.11, x in [-0.8, 0.8] shifted by x_shift, z in [-0.8, 0.8])
/// through a rigid unit cube at the origin.
inline std::vector<WorldData> cloth_through_box(uint n, float x_shift = 0.0f) {
    WorldData cloth = cloth_grid(n, 1.6f / static_cast<float>(n - 1), "cloth");
    for (auto& x : cloth.mesh.positions) {
        x[0] += x_shift - 0.8f;
        x[1] += 0.11f;
        x[2] -= 0.8f;
    }
    return {cloth, rigid_cube("box")};
}

/// Two identical n x n cloth grids of width `width` (x and z in [0, width]): the lower one
/// at y = 0, the upper one at y = 0.02, with the vertices of the upper one within 4 cells of
/// the point (width / 2 + centre_shift, width / 2) in x and z pushed down through the lower
/// one, by 0.075 at that point to 0.025 at the rim of the disc (y from -0.055 to -0.005).
/// Every upper vertex has the x and z of a lower one, so every crossing lies exactly on an
/// edge of the other grid: an upper edge whose ends lie on both sides of the lower grid
/// meets the lower edge under it, and the two give two crossing pairs under any consistent
/// tie-break (layered_sheet_crossing_count).
inline std::vector<WorldData> layered_sheets_with_dent(uint n, float width = 0.4f, float centre_shift = 0.0f) {
    const float h = width / static_cast<float>(n - 1);
    WorldData lower = cloth_grid(n, h, "lower");
    WorldData upper = cloth_grid(n, h, "upper");
    const float cx = 0.5f * width + centre_shift, cz = 0.5f * width, radius = 4.0f * h;
    for (auto& v : upper.mesh.positions) {
        const float r = std::hypot(v[0] - cx, v[2] - cz);
        v[1] = r < radius ? 0.02f - (0.075f - 0.05f * r / radius) : 0.02f;
    }
    return {lower, upper};
}

/// The crossing pairs of layered_sheets_with_dent counted by parity: two per edge of the
/// scene whose ends lie strictly on both sides of y = 0 (only upper edges do).
inline uint layered_sheet_crossing_count(const HostMeshData& mesh, const std::vector<float3>& x) {
    uint count = 0;
    for (uint e = 0; e < mesh.num_edges; ++e) {
        const uint2 E = mesh.sa_edges[e];
        if ((x[E.x].y < 0.0f && x[E.y].y > 0.0f) || (x[E.x].y > 0.0f && x[E.y].y < 0.0f)) count += 2;
    }
    return count;
}

/// A closed box of side `side` centred at `centre`, as a cloth.
inline WorldData cloth_box(float side, const std::array<float, 3>& centre, const std::string& name = "box") {
    Positions p = cube_positions();
    for (auto& v : p) {
        for (int k = 0; k < 3; ++k) v[k] = centre[k] + side * v[k];
    }
    return make_object(name, p, cube_triangles());
}

/// Two triangles (0 1 2) and (0 3 4) joined at vertex 0, plus (0 4 5) when `fan` is set:
/// the edge 3-4 (and 4-5) pierces the face (0 1 2), so the intersection curve runs from the
/// crossing into the shared vertex 0.
inline WorldData bowtie(bool fan) {
    Positions p = {{0, 0, 0}, {2, -1, 0}, {2, 1, 0}, {1.5f, 0, 1}, {1.5f, 0, -1}, {1.5f, 0.3f, 1}};
    Triangles t = {{0, 1, 2}, {0, 3, 4}};
    if (fan) t.push_back({0, 4, 5});
    else p.pop_back();
    return make_object("bowtie", p, t);
}

/// A scene's host mesh and the current positions (the rest positions), with every vertex's
/// contact thickness set to `thickness`.
struct TangledScene {
    HostMeshData mesh;
    HostSimulationData sim;
    std::vector<EfCrossing> crossings;
    explicit TangledScene(std::vector<WorldData> objects, float thickness = 0.0f) {
        const auto registered_objects = registered(std::move(objects));
        Initializer::init_mesh_data(registered_objects, &mesh);
        sim.sa_x = mesh.sa_rest_x;
        sim.sa_vert_thickness.assign(mesh.num_verts, thickness);
        crossings = brute_force_ef_crossings(mesh, sim.sa_x);
    }

    /// The mesh (object) that owns edge e.
    uint edge_mesh(uint e) const { return mesh.sa_edge_mesh_index[e]; }

    /// A host collision record holding `list` as the EF pairs found this iteration.
    static HostCollisionData collision_with(const std::vector<EfCrossing>& list) {
        HostCollisionData c;
        c.narrow_phase_count.assign(narrow_phase_count_size, 0u);
        c.narrow_phase_count[narrow_phase_slot_ef] = static_cast<uint>(list.size());
        for (const EfCrossing& k : list) {
            c.narrow_phase_list_ef.push_back(k.pair);
            c.narrow_phase_list_ef_indices.push_back(k.index);
        }
        return c;
    }
};

/// Adjacency oracle: pairs i and j are adjacent when they lie on one pair of triangles, the
/// faces of i's edge with i's face and those of j's edge with j's face.
inline std::set<std::pair<uint, uint>> triangle_pairs_of(const HostMeshData& mesh, const uint2& index) {
    std::set<std::pair<uint, uint>> out;
    for (const uint T : mesh.edge_adj_faces[index.x]) out.insert({std::min(T, index.y), std::max(T, index.y)});
    return out;
}

/// The id of the edge a-b, all ones when there is none.
inline uint edge_id(const HostMeshData& mesh, uint a, uint b) {
    for (uint e = 0; e < mesh.num_edges; ++e) {
        const uint2 v = mesh.sa_edges[e];
        if ((v.x == a && v.y == b) || (v.x == b && v.y == a)) return e;
    }
    return absent_index;
}

/// A horizontal 5 x 5 grid over [0, 1]² at y = 0, pierced along z = 0.53 by a vertical
/// 5 x 4 wall whose x range starts at x0: inside the grid (x0 = 0.11) the curve ends on the
/// wall's two side edges; from x0 = 0.51 it leaves through the grid's edge x = 1.
inline TangledScene crossing_grids(float x0 = 0.11f) {
    return TangledScene({cloth_grid(5, 0.25f), vertical_grid(5, 4, 0.2f, x0, -0.3f, 0.53f)});
}

struct HostRun {
    HostCollisionData collision;
    HostUntanglingData untangling;
    EfPairPreprocessReport report;
};

/// One host preprocessing pass over `list` on a freshly sized untangling record.
inline HostRun preprocess(const TangledScene& s, const std::vector<EfCrossing>& list, const SceneParams& params) {
    HostRun r;
    r.collision = TangledScene::collision_with(list);
    init_untangling_data(r.untangling, s.mesh.num_verts, s.mesh.num_faces, s.mesh.num_edges);
    r.report = preprocess_ef_pairs(r.collision, r.untangling, s.mesh, s.sim, params);
    return r;
}

}  // namespace qrl::test
