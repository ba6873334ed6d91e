#pragma once
// Simulation types and materials of scene objects: the material type enum, the
// constitutive-model enums with their fixed string forms and parsers, and the four
// material records of which a scene object holds exactly one.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>

namespace qrl {

namespace Material {

/// How a scene object is simulated; equals the alternative index of its material.
enum class MaterialType : std::uint32_t { Cloth = 0, Tetrahedral = 1, Rigid = 2, Rod = 3 };

enum class ConstitutiveStretchModelCloth : std::uint32_t { Empty = 0, Spring = 1, FEM_BW98 = 2 };
enum class ConstitutiveBendingModelCloth : std::uint32_t { Empty = 0, QuadraticBending = 1, DihedralAngle = 2 };
enum class ConstitutiveModelTet : std::uint32_t {
    Empty = 0,
    Spring = 1,
    StVK = 2,
    StableNeoHookean = 3,
    Corotated = 4,
    ARAP = 5
};
enum class ConstitutiveModelRigid : std::uint32_t {
    Empty = 0,
    Spring = 1,
    Orthogonality = 2,
    ARAP = 3,
    StableNeoHookean = 4
};
enum class ConstitutiveModelRod : std::uint32_t { Empty = 0, Spring = 1 };

// Enum value -> its string form; a value outside the enum gives the default model's string.
std::string_view cloth_stretch_model_to_string(ConstitutiveStretchModelCloth model);
std::string_view cloth_bending_model_to_string(ConstitutiveBendingModelCloth model);
std::string_view tet_model_to_string(ConstitutiveModelTet model);
std::string_view rigid_model_to_string(ConstitutiveModelRigid model);
std::string_view rod_model_to_string(ConstitutiveModelRod model);

// String form -> enum value, exact and case-sensitive; any other text gives the default
// model (FEM_BW98, DihedralAngle, Spring, Orthogonality, Spring). Never fails.
ConstitutiveStretchModelCloth parse_cloth_stretch_model(std::string_view text);
ConstitutiveBendingModelCloth parse_cloth_bending_model(std::string_view text);
ConstitutiveModelTet parse_tet_model(std::string_view text);
ConstitutiveModelRigid parse_rigid_model(std::string_view text);
ConstitutiveModelRod parse_rod_model(std::string_view text);

}  // namespace Material

// Every numeric value carries a range, checked by validate_material: finite, physically
// meaningful, and small enough that masses, stiffnesses and their products with 1/h² stay
// in the float range.

/// The six fields every material begins with, in this order.
struct MaterialCommon {
    float contact_offset = 0.0f;  // m, in [0, 1]; contact thickness of the surface
    float mass = 0.0f;            // kg, in [0, 1e6]; total mass; 0 derives it from the density
    float density = 1000.0f;      // kg/m³, in (0, 1e5]
    float d_hat = 1e-3f;          // m, in [0, 1]; contact activation distance of this object (0: no contact)
    float friction_mu = 0.5f;     // in [0, 10]
    bool is_shell = true;         // thin shell rather than the boundary of a solid
};

struct ClothMaterial : MaterialCommon {
    Material::ConstitutiveStretchModelCloth stretch_model = Material::ConstitutiveStretchModelCloth::FEM_BW98;
    Material::ConstitutiveBendingModelCloth bending_model = Material::ConstitutiveBendingModelCloth::DihedralAngle;
    float thickness = 1e-3f;               // m, in [0, 1]
    float youngs_modulus = 1e6f;           // Pa, in (0, 1e12]
    float poisson_ratio = 0.35f;           // in (-1, 0.5)
    float area_bending_stiffness = 0.05f;  // in [0, 1e6]
};

struct TetMaterial : MaterialCommon {
    Material::ConstitutiveModelTet model = Material::ConstitutiveModelTet::Spring;
    float youngs_modulus = 1e6f;  // Pa, in (0, 1e12]
    float poisson_ratio = 0.35f;  // in (-1, 0.5)
};

struct RigidMaterial : MaterialCommon {
    Material::ConstitutiveModelRigid model = Material::ConstitutiveModelRigid::Orthogonality;
    bool is_solid = true;
    float thickness = 1e-3f;  // m, in [0, 1]
    float stiffness = 1e6f;   // in (0, 1e12]
};

struct RodMaterial : MaterialCommon {
    Material::ConstitutiveModelRod model = Material::ConstitutiveModelRod::Spring;
    float radius = 1e-3f;               // m, in [0, 1]
    float bending_stiffness = 1e4f;     // in [0, 1e12]
    float twisting_stiffness = 1e4f;    // in [0, 1e12]
};

/// The material of a scene object; the alternative index equals its Material::MaterialType.
using PhysicsMaterial = std::variant<ClothMaterial, TetMaterial, RigidMaterial, RodMaterial>;

/// The six fields every alternative begins with.
inline const MaterialCommon& material_common(const PhysicsMaterial& material) {
    return std::visit([](const auto& m) -> const MaterialCommon& { return m; }, material);
}

/// Throws std::runtime_error naming the object, the value and its range when a numeric value
/// of the material lies outside the range given at its member (NaN and infinities never
/// pass). The material is not changed.
void validate_material(const PhysicsMaterial& material, std::string_view object_name);

static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Material::MaterialType::Cloth),
                                                        PhysicsMaterial>,
                             ClothMaterial>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Material::MaterialType::Tetrahedral),
                                                        PhysicsMaterial>,
                             TetMaterial>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Material::MaterialType::Rigid),
                                                        PhysicsMaterial>,
                             RigidMaterial>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(Material::MaterialType::Rod),
                                                        PhysicsMaterial>,
                             RodMaterial>);

}  // namespace qrl
