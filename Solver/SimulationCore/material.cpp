/*
 * Maps each material family's constitutive model enum to and from its name through fixed tables,
 * and checks a material's numeric fields against closed or open ranges. validate_material visits
 * the material variant and collects each field with its range through the ranged_values overload
 * for that alternative: the common fields first, then the family's own. It then throws at the
 * first value that is not finite or lies outside its range. Parsing never fails, because an
 * unknown name yields the table's fallback model.
 */
#include "Solver/SimulationCore/material.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qrl::Material {

namespace {

// Each enum's (value, string) table is indexed by the value; out-of-range values and
// unknown strings fall back to the enum's default model.
template <typename Enum, std::size_t N>
struct ModelNames {
    // to_string indexes this array by the enum's numeric value, so each entry must sit at the
    // index equal to its enum value.
    std::array<std::pair<Enum, std::string_view>, N> entries;
    // Must itself be a value below N, since to_string also indexes the table with it.
    Enum fallback;

    std::string_view to_string(Enum value) const {
        const auto index = static_cast<std::size_t>(value);
        // An out-of-range value gives the fallback's name: a tet value of 7 is at least N = 6, so
        // "Spring" is returned.
        return index < N ? entries[index].second : entries[static_cast<std::size_t>(fallback)].second;
    }
    Enum parse(std::string_view text) const {
        // A linear scan with an exact, case-sensitive match, where the first match wins; "stvk" or
        // empty text falls through to the fallback.
        for (const auto& [value, name] : entries) {
            if (name == text) return value;
        }
        return fallback;
    }
};

using Stretch = ConstitutiveStretchModelCloth;
using Bending = ConstitutiveBendingModelCloth;
using Tet = ConstitutiveModelTet;
using Rigid = ConstitutiveModelRigid;
using Rod = ConstitutiveModelRod;

// The fallback here is FEM_BW98, not Empty, so an unrecognised stretch name selects a real model.
constexpr ModelNames<Stretch, 3> kStretchNames{
    {{{Stretch::Empty, "Empty"}, {Stretch::Spring, "Spring"}, {Stretch::FEM_BW98, "FEM_BW98"}}},
    Stretch::FEM_BW98};
constexpr ModelNames<Bending, 3> kBendingNames{
    {{{Bending::Empty, "Empty"},
      {Bending::QuadraticBending, "QuadraticBending"},
      {Bending::DihedralAngle, "DihedralAngle"}}},
    Bending::DihedralAngle};
// An unknown tet name selects Spring, which sits at index 1 rather than at the table's start.
constexpr ModelNames<Tet, 6> kTetNames{{{{Tet::Empty, "Empty"},
                                         {Tet::Spring, "Spring"},
                                         {Tet::StVK, "StVK"},
                                         {Tet::StableNeoHookean, "StableNeoHookean"},
                                         {Tet::Corotated, "Corotated"},
                                         {Tet::ARAP, "ARAP"}}},
                                       Tet::Spring};
constexpr ModelNames<Rigid, 5> kRigidNames{{{{Rigid::Empty, "Empty"},
                                             {Rigid::Spring, "Spring"},
                                             {Rigid::Orthogonality, "Orthogonality"},
                                             {Rigid::ARAP, "ARAP"},
                                             {Rigid::StableNeoHookean, "StableNeoHookean"}}},
                                           Rigid::Orthogonality};
constexpr ModelNames<Rod, 2> kRodNames{{{{Rod::Empty, "Empty"}, {Rod::Spring, "Spring"}}}, Rod::Spring};

}  // namespace

std::string_view cloth_stretch_model_to_string(ConstitutiveStretchModelCloth model) {
    return kStretchNames.to_string(model);
}
std::string_view cloth_bending_model_to_string(ConstitutiveBendingModelCloth model) {
    return kBendingNames.to_string(model);
}
std::string_view tet_model_to_string(ConstitutiveModelTet model) { return kTetNames.to_string(model); }
std::string_view rigid_model_to_string(ConstitutiveModelRigid model) { return kRigidNames.to_string(model); }
std::string_view rod_model_to_string(ConstitutiveModelRod model) { return kRodNames.to_string(model); }

ConstitutiveStretchModelCloth parse_cloth_stretch_model(std::string_view text) { return kStretchNames.parse(text); }
ConstitutiveBendingModelCloth parse_cloth_bending_model(std::string_view text) { return kBendingNames.parse(text); }
ConstitutiveModelTet parse_tet_model(std::string_view text) { return kTetNames.parse(text); }
ConstitutiveModelRigid parse_rigid_model(std::string_view text) { return kRigidNames.parse(text); }
ConstitutiveModelRod parse_rod_model(std::string_view text) { return kRodNames.parse(text); }

}  // namespace qrl::Material

namespace qrl {

namespace {

/// One numeric value of a material and its range: lo..hi, each end closed or open.
struct RangedValue {
    // Used only in the error message.
    std::string_view name;
    float value;
    float lo;
    float hi;
    // An open end excludes the bound itself, e.g. density 0 is refused while mass 0 is accepted.
    bool lo_open = false;
    bool hi_open = false;
};

void check_value(const RangedValue& r, std::string_view object_name) {
    const bool above = r.lo_open ? r.value > r.lo : r.value >= r.lo;
    const bool below = r.hi_open ? r.value < r.hi : r.value <= r.hi;
    // NaN fails every comparison, and infinity is refused by the explicit finiteness test whatever
    // the bounds are.
    if (std::isfinite(r.value) && above && below) return;
    // Density 0 against (0, 1e5] throws with the range printed as "(0, 100000]", since {:g} drops
    // the trailing zeros.
    throw std::runtime_error(fmt::format(
        "Material of object '{}': {} = {} is out of range: it must be a finite value in {}{:g}, {:g}{}.", object_name, r.name,
        r.value, r.lo_open ? "(" : "[", r.lo, r.hi, r.hi_open ? ")" : "]"));
}

// The ranges documented at the members in material.h.
std::vector<RangedValue> ranged_values(const MaterialCommon& m) {
    // Only density has an open lower end among the common fields, so mass, d_hat, contact_offset
    // and friction_mu may all be 0.
    return {{"contact_offset", m.contact_offset, 0.0f, 1.0f},
            {"mass", m.mass, 0.0f, 1e6f},
            {"density", m.density, 0.0f, 1e5f, true},
            {"d_hat", m.d_hat, 0.0f, 1.0f},
            {"friction_mu", m.friction_mu, 0.0f, 10.0f}};
}

void add_elastic(std::vector<RangedValue>& out, float youngs_modulus, float poisson_ratio) {
    out.push_back({"youngs_modulus", youngs_modulus, 0.0f, 1e12f, true});
    // Both ends are open, so exactly -1 and exactly 0.5 are refused.
    out.push_back({"poisson_ratio", poisson_ratio, -1.0f, 0.5f, true, true});
}

std::vector<RangedValue> ranged_values(const ClothMaterial& m) {
    // The common fields come first, so a bad common field is reported before any family field.
    std::vector<RangedValue> out = ranged_values(static_cast<const MaterialCommon&>(m));
    out.push_back({"thickness", m.thickness, 0.0f, 1.0f});
    add_elastic(out, m.youngs_modulus, m.poisson_ratio);
    out.push_back({"area_bending_stiffness", m.area_bending_stiffness, 0.0f, 1e6f});
    return out;
}

std::vector<RangedValue> ranged_values(const TetMaterial& m) {
    std::vector<RangedValue> out = ranged_values(static_cast<const MaterialCommon&>(m));
    add_elastic(out, m.youngs_modulus, m.poisson_ratio);
    return out;
}

std::vector<RangedValue> ranged_values(const RigidMaterial& m) {
    std::vector<RangedValue> out = ranged_values(static_cast<const MaterialCommon&>(m));
    out.push_back({"thickness", m.thickness, 0.0f, 1.0f});
    // A rigid stiffness of 0 is refused, while a rod's bending and twisting stiffnesses may be 0.
    out.push_back({"stiffness", m.stiffness, 0.0f, 1e12f, true});
    return out;
}

std::vector<RangedValue> ranged_values(const RodMaterial& m) {
    std::vector<RangedValue> out = ranged_values(static_cast<const MaterialCommon&>(m));
    out.push_back({"radius", m.radius, 0.0f, 1.0f});
    out.push_back({"bending_stiffness", m.bending_stiffness, 0.0f, 1e12f});
    out.push_back({"twisting_stiffness", m.twisting_stiffness, 0.0f, 1e12f});
    return out;
}

}  // namespace

void validate_material(const PhysicsMaterial& material, std::string_view object_name) {
    // The call resolves to the ranged_values overload for the variant's active alternative; an
    // alternative without an overload would not compile.
    const std::vector<RangedValue> values = std::visit([](const auto& m) { return ranged_values(m); }, material);
    // Stops at the first failing value in the collected order, so at most one error is reported
    // per call.
    for (const RangedValue& r : values) check_value(r, object_name);
}

}  // namespace qrl
