#pragma once
// One-word flag records of every vertex and every degree of freedom (DOF), read by kernels
// and host loops alike. Each is a single 32-bit `value`; flags are tested against the static
// constants of the record (set when value AND flag is not 0).
//
// VertexProperty:  bit 0 pinned, bit 1 vertex of an affine body, bits 16-30 the index of the
//                  vertex's object in the sorted object order (masked to 15 bits).
// DofProperty:     bit 0 pinned, bit 1 DOF of an affine body, bit 2 translation DOF of its
//                  body, bits 16-17 the DOF's slot within its body (0 translation, 1-3).
// VertexToDofMap:  bits 0-30 the vertex's DOF (its own for a soft vertex, the body's
//                  translation DOF for a vertex of an affine body), bit 31 affine body.
// The pinned flag is spelled `flag_is_fixex`.

#include "Solver/Core/float_n.h"

#include <cstddef>
#include <type_traits>

namespace qrl {

struct VertexProperty {
    static constexpr uint flag_is_fixex = 1u;
    static constexpr uint flag_is_rigid_body = 2u;
    static constexpr uint shift_body_id = 16u;
    static constexpr uint mask_body_id = 0x7fffu;

    uint value = 0u;

    bool is_fixed() const { return (value & flag_is_fixex) != 0u; }
    bool is_rigid_body() const { return (value & flag_is_rigid_body) != 0u; }
    /// The 15-bit object index; equal ids mark vertices of the same body.
    uint body_id() const { return (value >> shift_body_id) & mask_body_id; }
};

struct DofProperty {
    static constexpr uint flag_is_fixex = 1u;
    static constexpr uint flag_is_rigid_body = 2u;
    static constexpr uint flag_is_translation_dof = 4u;
    static constexpr uint shift_body_slot = 16u;
    static constexpr uint mask_body_slot = 3u;

    uint value = 0u;

    bool is_fixed() const { return (value & flag_is_fixex) != 0u; }
    bool is_rigid_body() const { return (value & flag_is_rigid_body) != 0u; }
    bool is_translation_dof() const { return (value & flag_is_translation_dof) != 0u; }
    /// 0 for the translation DOF of a body and 1, 2, 3 for its further DOFs; 0 for soft DOFs.
    uint body_slot() const { return (value >> shift_body_slot) & mask_body_slot; }
};

struct VertexToDofMap {
    static constexpr uint mask_extract_dof_idx = 0x7fffffffu;
    static constexpr uint flag_is_rigid_body = 0x80000000u;

    uint value = 0u;

    uint dof_index() const { return value & mask_extract_dof_idx; }
    bool is_rigid_body() const { return (value & flag_is_rigid_body) != 0u; }
};

static_assert(sizeof(VertexProperty) == 4 && alignof(VertexProperty) == 4 && offsetof(VertexProperty, value) == 0);
static_assert(sizeof(DofProperty) == 4 && alignof(DofProperty) == 4 && offsetof(DofProperty, value) == 0);
static_assert(sizeof(VertexToDofMap) == 4 && alignof(VertexToDofMap) == 4 && offsetof(VertexToDofMap, value) == 0);
static_assert(std::is_trivially_copyable_v<VertexProperty> && std::is_standard_layout_v<VertexProperty>);
static_assert(std::is_trivially_copyable_v<DofProperty> && std::is_standard_layout_v<DofProperty>);
static_assert(std::is_trivially_copyable_v<VertexToDofMap> && std::is_standard_layout_v<VertexToDofMap>);

}  // namespace qrl
