#include "Solver/SimulationCore/material.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qrl {
namespace {

using namespace Material;

// One enum seen through its integer values: string conversion, parser and value count.
struct EnumCase {
    const char* label;
    std::function<std::string_view(std::uint32_t)> to_string;
    std::function<std::uint32_t(std::string_view)> parse;
    std::vector<std::string_view> names;  // in value order
    std::uint32_t fallback;
};

std::vector<EnumCase> enum_cases() {
    return {
        {"cloth stretch",
         [](std::uint32_t v) { return cloth_stretch_model_to_string(static_cast<ConstitutiveStretchModelCloth>(v)); },
         [](std::string_view s) { return static_cast<std::uint32_t>(parse_cloth_stretch_model(s)); },
         {"Empty", "Spring", "FEM_BW98"},
         2},
        {"cloth bending",
         [](std::uint32_t v) { return cloth_bending_model_to_string(static_cast<ConstitutiveBendingModelCloth>(v)); },
         [](std::string_view s) { return static_cast<std::uint32_t>(parse_cloth_bending_model(s)); },
         {"Empty", "QuadraticBending", "DihedralAngle"},
         2},
        {"tet", [](std::uint32_t v) { return tet_model_to_string(static_cast<ConstitutiveModelTet>(v)); },
         [](std::string_view s) { return static_cast<std::uint32_t>(parse_tet_model(s)); },
         {"Empty", "Spring", "StVK", "StableNeoHookean", "Corotated", "ARAP"},
         1},
        {"rigid", [](std::uint32_t v) { return rigid_model_to_string(static_cast<ConstitutiveModelRigid>(v)); },
         [](std::string_view s) { return static_cast<std::uint32_t>(parse_rigid_model(s)); },
         {"Empty", "Spring", "Orthogonality", "ARAP", "StableNeoHookean"},
         2},
        {"rod", [](std::uint32_t v) { return rod_model_to_string(static_cast<ConstitutiveModelRod>(v)); },
         [](std::string_view s) { return static_cast<std::uint32_t>(parse_rod_model(s)); },
         {"Empty", "Spring"},
         1},
    };
}

TEST(MaterialTest, EveryValuePrintsItsNameAndParsesBack) {
    for (const auto& c : enum_cases()) {
        SCOPED_TRACE(c.label);
        for (std::uint32_t v = 0; v < c.names.size(); ++v) {
            EXPECT_EQ(c.to_string(v), c.names[v]);
            EXPECT_EQ(c.parse(c.to_string(v)), v);
        }
    }
}

TEST(MaterialTest, UnknownTextAndOutOfRangeValuesFallBackToTheDefaultModel) {
    for (const auto& c : enum_cases()) {
        SCOPED_TRACE(c.label);
        const auto n = static_cast<std::uint32_t>(c.names.size());
        for (std::string_view text : {"", "empty", "EMPTY", "Spring ", "nonsense"}) {
            EXPECT_EQ(c.parse(text), c.fallback) << '"' << text << '"';
        }
        for (std::uint32_t v : {n, n + 1, 7u, 0xFFFFFFFFu}) {
            EXPECT_EQ(c.to_string(v), c.names[c.fallback]) << v;
        }
    }
    // The named cases.
    EXPECT_EQ(parse_tet_model("StVK"), ConstitutiveModelTet::StVK);
    EXPECT_EQ(parse_tet_model("stvk"), ConstitutiveModelTet::Spring);
    EXPECT_EQ(parse_cloth_bending_model(""), ConstitutiveBendingModelCloth::DihedralAngle);
    EXPECT_EQ(parse_cloth_bending_model("Empty"), ConstitutiveBendingModelCloth::Empty);
    EXPECT_EQ(rigid_model_to_string(static_cast<ConstitutiveModelRigid>(7)), "Orthogonality");
    EXPECT_EQ(rod_model_to_string(static_cast<ConstitutiveModelRod>(5)), "Spring");
}

TEST(MaterialTest, EachAlternativeStartsFromItsDefaults) {
    const auto expect_common = [](const MaterialCommon& m) {
        EXPECT_EQ(m.contact_offset, 0.0f);
        EXPECT_EQ(m.mass, 0.0f);
        EXPECT_EQ(m.density, 1000.0f);
        EXPECT_EQ(m.d_hat, 0.001f);
        EXPECT_EQ(m.friction_mu, 0.5f);
        EXPECT_TRUE(m.is_shell);
    };
    const ClothMaterial cloth;
    expect_common(cloth);
    EXPECT_EQ(cloth.stretch_model, ConstitutiveStretchModelCloth::FEM_BW98);
    EXPECT_EQ(cloth.bending_model, ConstitutiveBendingModelCloth::DihedralAngle);
    EXPECT_EQ(cloth.thickness, 0.001f);
    EXPECT_EQ(cloth.youngs_modulus, 1e6f);
    EXPECT_EQ(cloth.poisson_ratio, 0.35f);
    EXPECT_EQ(cloth.area_bending_stiffness, 0.05f);

    const TetMaterial tet;
    expect_common(tet);
    EXPECT_EQ(tet.model, ConstitutiveModelTet::Spring);
    EXPECT_EQ(tet.youngs_modulus, 1e6f);
    EXPECT_EQ(tet.poisson_ratio, 0.35f);

    const RigidMaterial rigid;
    expect_common(rigid);
    EXPECT_EQ(rigid.model, ConstitutiveModelRigid::Orthogonality);
    EXPECT_TRUE(rigid.is_solid);
    EXPECT_EQ(rigid.thickness, 0.001f);
    EXPECT_EQ(rigid.stiffness, 1e6f);

    const RodMaterial rod;
    expect_common(rod);
    EXPECT_EQ(rod.model, ConstitutiveModelRod::Spring);
    EXPECT_EQ(rod.radius, 0.001f);
    EXPECT_EQ(rod.bending_stiffness, 1e4f);
    EXPECT_EQ(rod.twisting_stiffness, 1e4f);

    // The alternative index of a material is its simulation type.
    EXPECT_EQ(PhysicsMaterial(ClothMaterial{}).index(), static_cast<std::size_t>(MaterialType::Cloth));
    EXPECT_EQ(PhysicsMaterial(TetMaterial{}).index(), static_cast<std::size_t>(MaterialType::Tetrahedral));
    EXPECT_EQ(PhysicsMaterial(RigidMaterial{}).index(), static_cast<std::size_t>(MaterialType::Rigid));
    EXPECT_EQ(PhysicsMaterial(RodMaterial{}).index(), static_cast<std::size_t>(MaterialType::Rod));
}

}  // namespace
}  // namespace qrl
