/*
 * Finds the boundary of a tetrahedral mesh by sorting one record per tetrahedron face, keyed by
 * its sorted corners. A shared face forms a run of two and a boundary face a run of one. Each
 * boundary face is wound away from its tetrahedron's fourth vertex and flags its corners, and the
 * flags yield the surface vertices and the surface/interior split.
 */
#include "Solver/MeshIO/tet_surface.h"

#include "Solver/Core/float_n.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

namespace SimMesh {

void extract_surface_face_and_vert_from_tets(const std::vector<std::array<float, 3>>& positions,
                                             const std::vector<std::array<std::uint32_t, 4>>& tets,
                                             std::vector<std::uint32_t>& interior_tets,
                                             std::vector<std::uint32_t>& surface_tets,
                                             std::vector<std::array<std::uint32_t, 3>>& surface_faces,
                                             std::vector<std::uint32_t>& surface_verts) {
    for (std::size_t t = 0; t < tets.size(); ++t) {
        for (const std::uint32_t v : tets[t]) {
            if (v >= positions.size()) {
                throw std::runtime_error(fmt::format("Tetrahedron {} uses vertex {} but the mesh has {} positions",
                                                     t, v, positions.size()));
            }
        }
    }
    // Outputs are cleared only after the index check, so a throw leaves them as they were.
    interior_tets.clear();
    surface_tets.clear();
    surface_faces.clear();
    surface_verts.clear();

    // (s_a, s_b, s_c, tet) for the four faces of every tetrahedron, corners sorted.
    std::vector<std::array<std::uint32_t, 4>> records;
    records.reserve(tets.size() * 4);
    for (std::uint32_t t = 0; t < tets.size(); ++t) {
        std::array<std::uint32_t, 4> s = tets[t];
        std::sort(s.begin(), s.end());
        records.push_back({s[0], s[1], s[2], t});
        records.push_back({s[0], s[1], s[3], t});
        records.push_back({s[0], s[2], s[3], t});
        records.push_back({s[1], s[2], s[3], t});
    }
    std::sort(records.begin(), records.end());

    const auto point = [&](std::uint32_t v) { return float3(positions[v][0], positions[v][1], positions[v][2]); };
    std::vector<char> on_surface(positions.size(), 0);
    for (std::size_t begin = 0; begin < records.size();) {
        std::size_t end = begin + 1;
        while (end < records.size() && records[end][0] == records[begin][0] &&
               records[end][1] == records[begin][1] && records[end][2] == records[begin][2]) {
            ++end;
        }
        // Only faces owned by a single tetrahedron are kept; runs of two are interior, and longer
        // runs are skipped too.
        if (end - begin == 1) {
            const auto [a, b, c, t] = records[begin];
            const auto& tet = tets[t];
            // The fourth corner is the sum of all four minus the face's three: for tet (3, 8, 1,
            // 6) and face (1, 3, 6), 18 - 10 = 8.
            const std::uint32_t o = tet[0] + tet[1] + tet[2] + tet[3] - a - b - c;
            const float3 pa = point(a);
            // The triple product is positive when the opposite vertex lies on the side of (b - a)
            // x (c - a); swapping b and c then turns the normal outward. A flat case (side 0)
            // keeps a, b, c.
            const float side = glm::dot(glm::cross(point(b) - pa, point(c) - pa), point(o) - pa);
            surface_faces.push_back(side > 0.0f ? std::array<std::uint32_t, 3>{a, c, b}
                                                : std::array<std::uint32_t, 3>{a, b, c});
            on_surface[a] = on_surface[b] = on_surface[c] = 1;
        }
        begin = end;
    }

    for (std::uint32_t v = 0; v < on_surface.size(); ++v) {
        if (on_surface[v]) surface_verts.push_back(v);
    }
    for (std::uint32_t t = 0; t < tets.size(); ++t) {
        const auto& tet = tets[t];
        // A tetrahedron counts as a surface one when any corner is a surface vertex, even if none
        // of its faces is on the boundary.
        const bool touches = on_surface[tet[0]] || on_surface[tet[1]] || on_surface[tet[2]] || on_surface[tet[3]];
        (touches ? surface_tets : interior_tets).push_back(t);
    }
}

}  // namespace SimMesh
