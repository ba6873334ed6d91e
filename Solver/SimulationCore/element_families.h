#pragma once
// Element families of the simulation data: which mesh primitives become elements (the
// active lists), and the per-element rest data of the spring, stretch-face, bending-hinge,
// tetrahedron and soft-inertia records.

#include "Solver/SimulationCore/material.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"
#include "Solver/SimulationCore/world_data.h"

#include <vector>

namespace qrl::Initializer {

/// The primitives that become elements, each list ascending. Element e of a family is the
/// e-th entry of its list.
struct ActiveElementLists {
    std::vector<uint> springs;        // mesh edges
    std::vector<uint> faces;          // mesh faces
    std::vector<uint> hinges;         // mesh dihedral edges
    std::vector<uint> tets;           // mesh tetrahedra
    std::vector<uint> affine_bodies;  // objects with a rigid material
    std::vector<uint> soft_verts;     // vertices of objects that are not rigid
};

/// Whether a dihedral edge (hinge i0-i1, wings i2, i3) can carry a bending element: four
/// different indices below rest_x.size(), a hinge longer than 1e-6 and two wing triangles
/// whose doubled areas exceed 1e-10. Any not-a-number makes it invalid.
bool is_valid_hinge(const std::vector<float3>& rest_x, const uint4& hinge);

/// Whether a rest triangle is too close to zero area for a membrane element: its doubled
/// area |n| is below 1e-10, or below 1e-6 times the square of its longest side (its
/// height over that side is under a millionth of it, as for points collinear up to
/// rounding). Such a triangle has no usable inverse rest edge matrix.
bool is_degenerate_rest_triangle(const float3& a, const float3& b, const float3& c);

/// Stiffness of the springs of an object: the material's shear modulus times its thickness,
/// evaluated in double precision. For cloth the shear modulus is E / (2 (1 + nu)) and the
/// thickness the cloth's. A rod has no Young's modulus: its springs take its
/// `twisting_stiffness` as the shear modulus (twisting is what the shear modulus resists)
/// and its diameter 2r, the rod's material thickness, as the thickness. 0 for materials
/// that get no springs.
float spring_stiffness(const PhysicsMaterial& material);

/// The six active lists. Logs "Skipped {} invalid dihedral edge(s) ..." when dihedral
/// edges of the scene fail the hinge test, and a warning with the count of stretch faces
/// left out because their rest triangle is degenerate.
ActiveElementLists select_active_elements(const std::vector<WorldData>& world_data, const HostMeshData& mesh);

/// Fills the element arrays of the spring, stretch-face, bending, tetrahedron and
/// soft-inertia records from the active lists (families without elements stay empty).
void fill_element_families(const std::vector<WorldData>& world_data, const HostMeshData& mesh,
                           const ActiveElementLists& active, HostSimulationData& sim);

}  // namespace qrl::Initializer
