#pragma once
// Per-family element records of the simulation data. Each is a template over the container
// kind (std::vector on the host, compute::Buffer on the device) and begins with the same
// five members; k is the family's stride, the number of DOFs an element touches:
//   offdiag_triplet_offsets  n*k*(k-1) triplet slots, element-major, ordered pairs (ii, jj),
//                            ii != jj, row-major
//   gradients                n*k: entry e*k + ii is the gradient for local DOF ii
//   hessians                 n*k*k: entry e*k*k + ii*k + jj is block (ii, jj)
//   vert_adj_elements        host only: per DOF, the family's elements touching it
//   vert_adj_elements_csr    the same lists as a CSR list

#include "Compute/buffer.h"
#include "Solver/Core/float_n.h"

#include <vector>

namespace qrl::Constitutions {

#define QRL_CONSTITUTION_HEAD                   \
    Container<uint> offdiag_triplet_offsets;    \
    Container<float3> gradients;                \
    Container<float3x3> hessians;               \
    std::vector<std::vector<uint>> vert_adj_elements; \
    Container<uint> vert_adj_elements_csr;

template <template <typename...> class Container>
struct SoftInertia {
    static constexpr uint stride = 1;
    static constexpr const char* log_name = "Soft Body Inertia";
    QRL_CONSTITUTION_HEAD
    Container<uint> vertices;
    Container<float> mass;
    Container<float> pin_stiffness;
};

template <template <typename...> class Container>
struct StretchSpring {
    static constexpr uint stride = 2;
    static constexpr const char* log_name = "Stretch Spring";
    QRL_CONSTITUTION_HEAD
    Container<uint2> edges;
    Container<float> rest_length;
    Container<float> stiffness;
};

template <template <typename...> class Container>
struct StretchFace {
    static constexpr uint stride = 3;
    static constexpr const char* log_name = "Stretch Face";
    QRL_CONSTITUTION_HEAD
    Container<uint3> faces;
    Container<float> rest_area;
    Container<float2> mu_lambda;       // Lame parameters times the thickness
    Container<float2x2> rest_inverse;  // inverse rest edge matrix in the triangle's frame
};

template <template <typename...> class Container>
struct BendingEdge {
    static constexpr uint stride = 4;
    static constexpr const char* log_name = "Bending Edge";
    QRL_CONSTITUTION_HEAD
    Container<uint4> edges;  // hinge i0, i1, then the wing vertices i2, i3
    Container<float> rest_angle;
    Container<float> bending_stiffness;
    Container<float4x4> quadratic_bending_matrix;
    Container<float> bending_weight;
};

template <template <typename...> class Container>
struct StressTet {
    static constexpr uint stride = 4;
    static constexpr const char* log_name = "Stress Tet";
    QRL_CONSTITUTION_HEAD
    Container<uint4> tets;
    Container<float> rest_volume;
    Container<float2> mu_lambda;
    Container<float3x3> rest_inverse;
};

template <template <typename...> class Container>
struct AbdInertia {
    static constexpr uint stride = 4;
    static constexpr const char* log_name = "Affine Body Inertia";
    QRL_CONSTITUTION_HEAD
    Container<uint4> dofs;  // translation DOF first, then the three matrix columns
    Container<float> pin_stiffness;
    Container<float4x4> mass_matrix;
};

template <template <typename...> class Container>
struct AbdOrthogonality {
    static constexpr uint stride = 3;
    static constexpr const char* log_name = "Affine Body Orthogonality";
    QRL_CONSTITUTION_HEAD
    Container<uint3> dofs;  // the body's three matrix-column DOFs
    Container<float> stiffness;
    Container<float> volume;
};

#undef QRL_CONSTITUTION_HEAD

}  // namespace qrl::Constitutions
