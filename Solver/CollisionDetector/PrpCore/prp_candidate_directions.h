#pragma once
// Candidate separation directions of a PRP contour, 6 to 10 unit vectors, in this order:
//   ±e0, ±e1, ±e2   principal axes (ascending eigenvalue) of the scatter matrix
//                   S = Σ w_v (x_v − b)(x_v − b)ᵀ over the anchors of both sides about the
//                   contour's weighted centre b (anchor weight max(rest vertex area, 1e-8));
//   b − c_0         from side 0's weighted anchor centroid toward b (fallback e1);
//   b − c_1         from side 1's centroid toward b (fallback e2);
//   ±(b − g)        from the area-weighted centroid g of the whole mesh, when defined;
//   ±n              the normal of the plane best fitting the intersection points, only
//                   when nothing else was appended.
// Degenerate or non-finite matrices fall back to the axes (0,1,0), (1,0,0), (0,0,1); a
// direction is appended only when finite with squared length above 1e-12.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/mesh_data.h"
#include "Solver/SimulationCore/simulation_data.h"

#include <Eigen/Dense>

#include <array>
#include <vector>

namespace qrl {

/// The candidate directions of a contour with intersection points `points` weighted by
/// `weights` and anchors side0 / side1 (positions from sim.sa_x, weights from the mesh's
/// rest vertex areas).
std::vector<float3> get_raycasting_direction(const std::vector<float3>& points, const std::vector<float>& weights,
                                             const std::vector<uint>& side0, const std::vector<uint>& side1,
                                             const HostSimulationData& sim, const HostMeshData& mesh);

/// Σ w_i v_i / Σ w_i, accumulated in float in index order; the plain mean without weights or
/// when the weights sum to exactly 0. No values or a weight count other than the value
/// count is fatal.
float3 get_weighted_mean(const std::vector<float3>& values, const std::vector<float>& weights);

/// The unit normal of the plane best fitting the weighted points (eigenvector of the
/// smallest eigenvalue of their weighted scatter), (0, 1, 0) when it is undefined. No
/// points is fatal.
float3 compute_inner_lda_direction(const std::vector<float3>& points, const std::vector<float>& weights);

/// Eigenvectors (columns) and ascending eigenvalues of the symmetric S. A non-finite entry
/// gives false silently; a solver failure logs a warning, prints the matrix to standard
/// output and gives false. On false the outputs are the identity and zeros.
bool eigen_decomposition_symmetric(const Eigen::Matrix3f& S, Eigen::Matrix3f& eigenvectors,
                                   Eigen::Vector3f& eigenvalues);

/// The three unit eigenvectors of M in ascending order of eigenvalue, falling back to
/// (0,1,0), (1,0,0), (0,0,1) (per position, or all three) when undefined.
std::array<float3, 3> compute_all_eigenvectors(const float3x3& M);

}  // namespace qrl
