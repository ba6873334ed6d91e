#pragma once
// Mass matrix of an affine body, indexed (1, x, y, z): M = [[m, c^T], [c, J]] with the
// body's mass m = integral of rho, first moment c = integral of rho X and second moment
// J = integral of rho X X^T over body-frame coordinates X (the scaled model positions).
// Column 0 pairs with the translation DOF, columns 1-3 with the affine matrix columns.

#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/world_data.h"

namespace qrl::Initializer {

/// The mass matrix of scene object `object` of the host mesh data, in float arithmetic.
/// A shell, or an object with tetrahedra, sums its lumped vertex masses; a solid given by
/// its closed surface is integrated exactly over the signed tetrahedra that its triangles
/// form with the body origin, at the density that gives the object's body mass (the
/// material's density when its mass is 0, else mass / volume). m, J11, J22 and J33 are
/// raised to at least 1.1920929e-7.
float4x4 affine_body_mass_matrix(const WorldData& world, const HostMeshData& mesh, uint object);

}  // namespace qrl::Initializer
