#pragma once
// Per-family element records of the simulation data. Each is a template over the container
// kind (std::vector on the host, compute::Buffer on the device, compute::BufferView in
// kernels) and derives from the same head; k is the family's stride, the number of DOFs an
// element touches:
//   offdiag_triplet_offsets  n*k*(k-1) bytes, element-major, ordered pairs (ii, jj), ii != jj,
//                            row-major: the position of the pair's triplet slot within the
//                            row of DOF v_ii, whose first slot is vert_adj_dofs_csr[v_ii] (a
//                            row holds at most 255 slots); read through offdiag_triplet_slot
//   gradients                n*k: entry e*k + ii is the gradient for local DOF ii
//   hessians                 n*m blocks, m = hessian_blocks_per_element(k, upper_hessian_blocks):
//                            k*k blocks (ii, jj) at e*k*k + ii*k + jj, or, for a family whose
//                            block (jj, ii) is exactly the transpose of (ii, jj), only the
//                            blocks ii <= jj (see element_hessian_blocks.h)
//   A family with `factored_hessian` (the stretch faces and the bending edges) leaves
//   `gradients` and `hessians` empty and keeps one entry of factors per element in
//   `hessian_factors` instead, from which its `factor_gradient` and `factor_block` form a
//   gradient or a block with the bits the element kernel once stored them with
//   (stretch_face_factors.h, rank_one_hessian.h): a fraction of the bytes. Readers take
//   gradients and blocks through element_gradient and element_block, which serve every
//   family.
//   vert_adj_elements        host only: per DOF, the family's elements touching it
//   vert_adj_elements_csr    the same lists as a CSR list
//
// Each family names its index array (one entry of k DOF indices per element) with the
// member pointer `element_indices`, and lists its own device members once, in
// `visit_members`; views, uploads and every walk over the members are written against
// `for_each_device_member`, so a new member is added in its record only.

#include "Compute/buffer.h"
#include "Solver/Core/element_hessian_blocks.h"
#include "Solver/Core/float_n.h"
#include "Solver/Core/rank_one_hessian.h"
#include "Solver/Core/stretch_face_factors.h"

#include <cstdint>
#include <type_traits>
#include <vector>

namespace qrl::Constitutions {

template <template <typename...> class Container>
struct ConstitutionHead {
    Container<std::uint8_t> offdiag_triplet_offsets;
    Container<float3> gradients;
    Container<float3x3> hessians;
    std::vector<std::vector<uint>> vert_adj_elements;
    Container<uint> vert_adj_elements_csr;

    /// Whether the family keeps only the blocks ii <= jj (a family sets it where its blocks
    /// (jj, ii) are exact transposes).
    static constexpr bool upper_hessian_blocks = false;
    /// Whether the family keeps its gradients and Hessian as factors in `hessian_factors`
    /// instead of `gradients` and `hessians`.
    static constexpr bool factored_hessian = false;

    /// Calls f(r.m...) for the members the Newton iteration writes and reads (the scratch
    /// the host frame sizes when it first runs): the family's gradients and Hessian.
    template <typename F, typename... Records>
    static void visit_newton_scratch(F&& f, Records&... r) {
        f(r.gradients...);
        f(r.hessians...);
    }

    /// Calls f(r.m...) for the head's device members m (vert_adj_elements is host-only).
    template <typename F, typename... Records>
    static void visit_members(F&& f, Records&... r) {
        f(r.offdiag_triplet_offsets...);
        f(r.gradients...);
        f(r.hessians...);
        f(r.vert_adj_elements_csr...);
    }
};

template <template <typename...> class Container>
struct SoftInertia : ConstitutionHead<Container> {
    static constexpr uint stride = 1;
    static constexpr const char* log_name = "Soft Body Inertia";
    Container<uint> vertices;
    Container<float> mass;
    Container<float> pin_stiffness;

    static constexpr auto element_indices = &SoftInertia::vertices;
    template <typename F, typename... Records>
    static void visit_members(F&& f, Records&... r) {
        f(r.vertices...);
        f(r.mass...);
        f(r.pin_stiffness...);
    }
};

template <template <typename...> class Container>
struct StretchSpring : ConstitutionHead<Container> {
    static constexpr uint stride = 2;
    static constexpr const char* log_name = "Stretch Spring";
    Container<uint2> edges;
    Container<float> rest_length;
    Container<float> stiffness;

    static constexpr auto element_indices = &StretchSpring::edges;
    template <typename F, typename... Records>
    static void visit_members(F&& f, Records&... r) {
        f(r.edges...);
        f(r.rest_length...);
        f(r.stiffness...);
    }
};

template <template <typename...> class Container>
struct StretchFace : ConstitutionHead<Container> {
    static constexpr uint stride = 3;
    static constexpr bool factored_hessian = true;
    static constexpr const char* log_name = "Stretch Face";
    Container<uint3> faces;
    Container<float> rest_area;
    Container<float2> mu_lambda;       // Lame parameters times the thickness
    Container<float2x2> rest_inverse;  // inverse rest edge matrix in the triangle's frame
    Container<StretchFaceFactors> hessian_factors;  // per face, its gradient and Hessian in F-space

    static constexpr auto element_indices = &StretchFace::faces;
    static float3 factor_gradient(const StretchFace& rec, uint e, uint ii) {
        return stretch_face_gradient(rec.hessian_factors[e], rec.rest_inverse[e], ii);
    }
    static float3x3 factor_block(const StretchFace& rec, uint e, uint ii, uint jj) {
        return stretch_face_block(rec.hessian_factors[e], rec.rest_inverse[e], rec.rest_area[e], ii, jj);
    }
    template <typename F, typename... Records>
    static void visit_newton_scratch(F&& f, Records&... r) {
        f(r.hessian_factors...);
    }
    template <typename F, typename... Records>
    static void visit_members(F&& f, Records&... r) {
        f(r.faces...);
        f(r.rest_area...);
        f(r.mu_lambda...);
        f(r.rest_inverse...);
        f(r.hessian_factors...);
    }
};

template <template <typename...> class Container>
struct BendingEdge : ConstitutionHead<Container> {
    static constexpr uint stride = 4;
    static constexpr bool factored_hessian = true;
    static constexpr const char* log_name = "Bending Edge";
    Container<uint4> edges;  // hinge i0, i1, then the wing vertices i2, i3
    Container<float> rest_angle;
    Container<float> bending_stiffness;
    // 3/(A1 + A2)·k kᵀ of the cotangent weights k, filled only where a hinge's material uses
    // the quadratic bending model (empty otherwise).
    Container<float4x4> quadratic_bending_matrix;
    Container<float> bending_weight;
    Container<float4x4> hessian_factors;  // per hinge, the rank-one factors of its Hessian

    static constexpr auto element_indices = &BendingEdge::edges;
    static float3 factor_gradient(const BendingEdge& rec, uint e, uint ii) {
        return rank_one_gradient(rec.hessian_factors[e], ii);
    }
    static float3x3 factor_block(const BendingEdge& rec, uint e, uint ii, uint jj) {
        return rank_one_block(rec.hessian_factors[e], ii, jj);
    }
    template <typename F, typename... Records>
    static void visit_newton_scratch(F&& f, Records&... r) {
        f(r.hessian_factors...);
    }
    template <typename F, typename... Records>
    static void visit_members(F&& f, Records&... r) {
        f(r.edges...);
        f(r.rest_angle...);
        f(r.bending_stiffness...);
        f(r.quadratic_bending_matrix...);
        f(r.bending_weight...);
        f(r.hessian_factors...);
    }
};

template <template <typename...> class Container>
struct StressTet : ConstitutionHead<Container> {
    static constexpr uint stride = 4;
    static constexpr const char* log_name = "Stress Tet";
    Container<uint4> tets;
    Container<float> rest_volume;
    Container<float2> mu_lambda;
    Container<float3x3> rest_inverse;

    static constexpr auto element_indices = &StressTet::tets;
    template <typename F, typename... Records>
    static void visit_members(F&& f, Records&... r) {
        f(r.tets...);
        f(r.rest_volume...);
        f(r.mu_lambda...);
        f(r.rest_inverse...);
    }
};

template <template <typename...> class Container>
struct AbdInertia : ConstitutionHead<Container> {
    static constexpr uint stride = 4;
    static constexpr const char* log_name = "Affine Body Inertia";
    Container<uint4> dofs;  // translation DOF first, then the three matrix columns
    Container<float> pin_stiffness;
    Container<float4x4> mass_matrix;

    static constexpr auto element_indices = &AbdInertia::dofs;
    template <typename F, typename... Records>
    static void visit_members(F&& f, Records&... r) {
        f(r.dofs...);
        f(r.pin_stiffness...);
        f(r.mass_matrix...);
    }
};

template <template <typename...> class Container>
struct AbdOrthogonality : ConstitutionHead<Container> {
    static constexpr uint stride = 3;
    static constexpr const char* log_name = "Affine Body Orthogonality";
    Container<uint3> dofs;  // the body's three matrix-column DOFs
    Container<float> stiffness;
    Container<float> volume;

    static constexpr auto element_indices = &AbdOrthogonality::dofs;
    template <typename F, typename... Records>
    static void visit_members(F&& f, Records&... r) {
        f(r.dofs...);
        f(r.stiffness...);
        f(r.volume...);
    }
};

/// The Hessian blocks one element of the family keeps in `hessians` (none for a factored
/// family).
template <typename Record>
inline constexpr uint hessian_blocks_of =
    Record::factored_hessian ? 0u : hessian_blocks_per_element(Record::stride, Record::upper_hessian_blocks);

/// The triplet slot of the q-th ordered off-diagonal pair of element e (pairs (ii, jj),
/// ii != jj, row-major), whose row DOF v_ii has its first slot at `row_start`.
template <typename Record>
uint offdiag_triplet_slot(const Record& rec, uint row_start, uint e, uint q) {
    constexpr uint k = Record::stride;
    return row_start + rec.offdiag_triplet_offsets[e * k * (k - 1) + q];
}

/// The gradient of local DOF ii of element e of a record (host record or kernel view).
template <typename Record>
float3 element_gradient(const Record& rec, uint e, uint ii) {
    if constexpr (Record::factored_hessian) {
        return Record::factor_gradient(rec, e, ii);
    } else {
        return rec.gradients[e * Record::stride + ii];
    }
}

/// Block (ii, jj) of element e of a record (host record or kernel view).
template <typename Record>
float3x3 element_block(const Record& rec, uint e, uint ii, uint jj) {
    if constexpr (Record::factored_hessian) {
        return Record::factor_block(rec, e, ii, jj);
    } else {
        return element_hessian_block<Record::stride, Record::upper_hessian_blocks>(rec.hessians, e, ii, jj);
    }
}

/// Calls f(r.m...) for every device member m of the records, which are one family over
/// any container kinds (e.g. a device record and its host twin): the head's members first,
/// then the family's own, in their order of declaration.
template <typename F, typename First, typename... Rest>
void for_each_device_member(F&& f, First& first, Rest&... rest) {
    using Record = std::remove_cvref_t<First>;
    Record::ConstitutionHead::visit_members(f, first, rest...);
    Record::visit_members(f, first, rest...);
}

}  // namespace qrl::Constitutions
