/*
 * Tests extract_edges_from_surface on small triangle lists. It must replace both output lists
 * rather than append to them, and return each undirected edge once, sorted with the smaller index
 * first. When asked, it also emits one dihedral record per pair of triangles sharing an edge: the
 * edge's two vertices, then the opposite vertex of each triangle.
 */
#include "Solver/MeshIO/surface_edges.h"

#include <gtest/gtest.h>

#include <vector>

namespace SimMesh {
namespace {

using Faces = std::vector<std::array<std::uint32_t, 3>>;
using Edges = std::vector<std::array<std::uint32_t, 2>>;
using Dihedrals = std::vector<std::array<std::uint32_t, 4>>;

TEST(SurfaceEdgesTest, EdgesAndDihedralRecords) {
    struct Case {
        const char* label;
        Faces faces;
        Edges edges;
        Dihedrals dihedrals;
    };
    // In the three-triangle case, edge (0,1) has opposite vertices 4, 2 and 3 in triangle order,
    // giving records for the pairs (4,2), (4,3) and (2,3).
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}},
        {"one triangle, any winding", {{2, 0, 1}}, {{0, 1}, {0, 2}, {1, 2}}, {}},
        {"two triangles", {{0, 1, 2}, {0, 2, 3}}, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}}, {{0, 2, 1, 3}}},
        {"closed tetrahedron",
         {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}},
         {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}},
         {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2}, {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}}},
        {"edge shared by three triangles, pairs in triangle order",
         {{0, 1, 4}, {1, 0, 2}, {3, 0, 1}},
         {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}},
         {{0, 1, 4, 2}, {0, 1, 4, 3}, {0, 1, 2, 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Outputs start with junk entries so the test can see they are cleared, not appended to.
        Edges edges{{9, 9}};
        Dihedrals dihedrals{{9, 9, 9, 9}};
        extract_edges_from_surface(c.faces, edges, dihedrals, true);
        EXPECT_EQ(edges, c.edges);
        EXPECT_EQ(dihedrals, c.dihedrals);

        // Without dihedrals the list is still cleared.
        dihedrals = {{9, 9, 9, 9}};
        // With the last argument false, no dihedral records are produced, yet the list is still
        // emptied.
        extract_edges_from_surface(c.faces, edges, dihedrals, false);
        EXPECT_EQ(edges, c.edges);
        EXPECT_TRUE(dihedrals.empty());
    }
}

}  // namespace
}  // namespace SimMesh
