#include "Solver/SimulationCore/material.h"

#include <array>
#include <utility>

namespace qrl::Material {

namespace {

// Each enum's (value, string) table is indexed by the value; out-of-range values and
// unknown strings fall back to the enum's default model.
template <typename Enum, std::size_t N>
struct ModelNames {
    std::array<std::pair<Enum, std::string_view>, N> entries;
    Enum fallback;

    std::string_view to_string(Enum value) const {
        const auto index = static_cast<std::size_t>(value);
        return index < N ? entries[index].second : entries[static_cast<std::size_t>(fallback)].second;
    }
    Enum parse(std::string_view text) const {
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

constexpr ModelNames<Stretch, 3> kStretchNames{
    {{{Stretch::Empty, "Empty"}, {Stretch::Spring, "Spring"}, {Stretch::FEM_BW98, "FEM_BW98"}}},
    Stretch::FEM_BW98};
constexpr ModelNames<Bending, 3> kBendingNames{
    {{{Bending::Empty, "Empty"},
      {Bending::QuadraticBending, "QuadraticBending"},
      {Bending::DihedralAngle, "DihedralAngle"}}},
    Bending::DihedralAngle};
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
