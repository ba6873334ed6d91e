/*
 * Tests extract_surface_face_and_vert_from_tets, which finds the boundary of a tetrahedral mesh:
 * triangles that occur in only one tetrahedron, wound so their normal points away from it. It also
 * returns the vertices on those triangles in ascending order, and splits the tetrahedra into
 * surface and interior lists. The helpers run the extraction into fresh outputs and check the
 * winding geometrically on the five-point set kPoints. An out-of-range vertex index must throw
 * without touching any output.
 */
#include "Solver/MeshIO/tet_surface.h"

#include "Solver/Core/float_n.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace SimMesh {
namespace {

using Positions = std::vector<std::array<float, 3>>;
using Tets = std::vector<std::array<std::uint32_t, 4>>;
using Faces = std::vector<std::array<std::uint32_t, 3>>;
using Ids = std::vector<std::uint32_t>;

struct Surface {
    Ids interior, surface_tets;
    Faces faces;
    Ids verts;
};

Surface extract(const Positions& p, const Tets& t) {
    Surface s;
    // Seeded with 99 so each test also shows the interior list is cleared.
    s.interior = {99};
    extract_surface_face_and_vert_from_tets(p, t, s.interior, s.surface_tets, s.faces, s.verts);
    return s;
}

// Converts a stored position to float3 for glm vector math.
float3 at(const Positions& p, std::uint32_t v) { return float3(p[v][0], p[v][1], p[v][2]); }

// Every surface triangle's normal points away from the tetrahedron it belongs to.
void expect_outward(const Positions& p, const Tets& tets, const Faces& faces) {
    for (const auto& f : faces) {
        // Normal from the triangle's winding by the right-hand rule. Only its sign against the
        // fourth vertex matters, not its length.
        const float3 n = glm::cross(at(p, f[1]) - at(p, f[0]), at(p, f[2]) - at(p, f[0]));
        for (const auto& t : tets) {
            int shared = 0;
            std::uint32_t other = 0;
            for (std::uint32_t v : t) {
                if (std::find(f.begin(), f.end(), v) != f.end()) {
                    ++shared;
                } else {
                    other = v;
                }
            }
            // Only a tetrahedron holding all three face vertices owns the face; its remaining
            // vertex must lie behind the normal, giving a negative dot product.
            if (shared == 3) {
                EXPECT_LT(glm::dot(n, at(p, other) - at(p, f[0])), 0.0f);
            }
        }
    }
}

const Positions kPoints = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};

TEST(TetSurfaceTest, SingleTetrahedron) {
    // Swapping two vertices flips the tetrahedron's orientation; the output must be outward either
    // way.
    for (const Tets& tets : {Tets{{0, 1, 2, 3}}, Tets{{1, 0, 2, 3}}}) {  // both orientations
        const Surface s = extract(kPoints, tets);
        EXPECT_EQ(s.faces.size(), 4u);
        EXPECT_EQ(s.verts, (Ids{0, 1, 2, 3}));
        EXPECT_EQ(s.surface_tets, (Ids{0}));
        EXPECT_TRUE(s.interior.empty());
        expect_outward(kPoints, tets, s.faces);
        // Face (0,1,2) has normal (1,0,0)x(0,1,0) = (0,0,1), and vertex 3 at (0,0,1) gives a
        // positive dot product, so the winding is reversed to (0,2,1).
        EXPECT_EQ(s.faces[0], (std::array<std::uint32_t, 3>{0, 2, 1})) << "(0, 1, 2) would face the fourth vertex";
    }
}

TEST(TetSurfaceTest, TwoTetrahedraSharingAFace) {
    // Both tetrahedra contain vertices 1, 2 and 3, so that face is interior and 4+4-2 = 6 faces
    // remain.
    const Tets tets = {{0, 1, 2, 3}, {4, 1, 3, 2}};
    const Surface s = extract(kPoints, tets);
    ASSERT_EQ(s.faces.size(), 6u);
    for (auto f : s.faces) {
        std::sort(f.begin(), f.end());
        EXPECT_NE(f, (std::array<std::uint32_t, 3>{1, 2, 3})) << "the shared face is inside";
    }
    EXPECT_EQ(s.verts, (Ids{0, 1, 2, 3, 4}));
    EXPECT_EQ(s.surface_tets, (Ids{0, 1}));
    EXPECT_TRUE(s.interior.empty());
    expect_outward(kPoints, tets, s.faces);
}

TEST(TetSurfaceTest, TetrahedraWithoutSurfaceVerticesAreInterior) {
    // A doubled tetrahedron: every face occurs twice, so nothing is on the boundary.
    const Surface s = extract(kPoints, {{0, 1, 2, 3}, {3, 2, 1, 0}});
    EXPECT_TRUE(s.faces.empty());
    EXPECT_TRUE(s.verts.empty());
    EXPECT_TRUE(s.surface_tets.empty());
    // With no boundary, both tetrahedra go to the interior list, in index order.
    EXPECT_EQ(s.interior, (Ids{0, 1}));
}

TEST(TetSurfaceTest, OutOfRangeIndexIsRejected) {
    Surface s;
    s.verts = {42};
    // Index 5 is out of range for the five points.
    EXPECT_THROW(extract_surface_face_and_vert_from_tets(kPoints, {{0, 1, 2, 5}}, s.interior, s.surface_tets,
                                                         s.faces, s.verts),
                 std::runtime_error);
    // The vertex list keeps its sentinel, so the range check comes before any output is written.
    EXPECT_EQ(s.verts, (Ids{42})) << "outputs untouched";
}

}  // namespace
}  // namespace SimMesh
