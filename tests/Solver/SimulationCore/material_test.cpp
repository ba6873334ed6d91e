/*
 * Tests the material module in three parts. For each of five constitutive-model enums, every value
 * must print its listed name and parse back, while unknown text and out-of-range integers map to
 * that enum's fallback model. Each of the four material alternatives must start from its expected
 * defaults, and a PhysicsMaterial's variant index must equal its MaterialType value.
 * validate_material is then driven with values outside each field's range and at its edges. The
 * enum_cases table feeds the first two tests; the validation test builds its own table of setters.
 */
#include "Solver/SimulationCore/material.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qrl {
namespace {

using namespace Material;

// One enum seen through its integer values: string conversion, parser and value count.
struct EnumCase {
    const char* label;
    // Casts the raw integer to the enum before converting it, so out-of-range integers reach the
    // conversion function too.
    std::function<std::string_view(std::uint32_t)> to_string;
    // Returns the parsed enum as its integer, so the result compares directly with an index into
    // names.
    std::function<std::uint32_t(std::string_view)> parse;
    // Its size n is the count of valid values; integers from n upward are the out-of-range cases
    // of the fallback test.
    std::vector<std::string_view> names;  // in value order
    // Index into names of the model given for unknown text or out-of-range values; it differs per
    // enum, e.g. 2 (FEM_BW98) for cloth stretch and 1 (Spring) for tet.
    std::uint32_t fallback;
};

// Builds a fresh table on each call, so each test iterates its own copy of the lambdas.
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

// For each v below names.size(), to_string(v) must equal names[v] and parsing that string must
// return v; e.g. tet value 2 prints "StVK", which parses back to 2.
TEST(MaterialTest, EveryValuePrintsItsNameAndParsesBack) {
    for (const auto& c : enum_cases()) {
        SCOPED_TRACE(c.label);
        for (std::uint32_t v = 0; v < c.names.size(); ++v) {
            EXPECT_EQ(c.to_string(v), c.names[v]);
            EXPECT_EQ(c.parse(c.to_string(v)), v);
        }
    }
}

// Parsing must match a name exactly and case-sensitively: empty text, other casings of "Empty" and
// a name with a trailing space all give the fallback. Any integer at or past the name count, up to
// 0xFFFFFFFF, prints the fallback's name; e.g. rigid value 7 prints names[2], "Orthogonality".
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
    // "stvk" differs from "StVK" only in case, yet it yields the tet fallback Spring, not StVK.
    EXPECT_EQ(parse_tet_model("stvk"), ConstitutiveModelTet::Spring);
    EXPECT_EQ(parse_cloth_bending_model(""), ConstitutiveBendingModelCloth::DihedralAngle);
    // "Empty" is a real name and parses to Empty, even though empty text gives DihedralAngle.
    EXPECT_EQ(parse_cloth_bending_model("Empty"), ConstitutiveBendingModelCloth::Empty);
    EXPECT_EQ(rigid_model_to_string(static_cast<ConstitutiveModelRigid>(7)), "Orthogonality");
    EXPECT_EQ(rod_model_to_string(static_cast<ConstitutiveModelRod>(5)), "Spring");
}

// Each alternative must carry the shared MaterialCommon defaults, checked once by expect_common,
// plus its own model and parameter defaults.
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

namespace qrl {
namespace {

// Every refused value must raise runtime_error whose message starts with "Material of object
// 'obj': <name> = " and contains the range phrase. Every accepted value, the bounds among them,
// must pass. Each check starts from a copy of the case's base alternative, so only the one field
// differs from the defaults.
TEST(MaterialValidation, ValuesOutsideTheirRangesAreRefusedWithTheObjectAndTheRange) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        std::function<void(PhysicsMaterial&, float)> set;
        PhysicsMaterial base;
        std::vector<float> refused;
        std::vector<float> accepted;  // the bounds themselves among them
    };
    // Makes one setter usable on any alternative: std::visit reaches the active alternative and
    // the static_cast selects its MaterialCommon base, so a single pointer-to-member serves all
    // four types.
    const auto common = [](float MaterialCommon::* member) {
        return [member](PhysicsMaterial& m, float v) {
            std::visit([&](auto& x) { static_cast<MaterialCommon&>(x).*member = v; }, m);
        };
    };
    // The cases fix edges such as these: poisson_ratio refuses 0.5 but accepts 0.49 and -0.99;
    // density refuses 0 but accepts 1e-3; youngs_modulus and stiffness refuse 0, while thickness,
    // radius and the other fields accept it.
    const std::vector<Case> cases = {
        {"contact_offset", common(&MaterialCommon::contact_offset), RodMaterial{}, {nan, inf, -1e-3f, 1e30f}, {0.0f, 1.0f}},
        {"d_hat", common(&MaterialCommon::d_hat), ClothMaterial{}, {nan, inf, -1e-3f, 1e30f}, {0.0f, 1.0f}},
        {"mass", common(&MaterialCommon::mass), RigidMaterial{}, {nan, -1.0f, 1e30f}, {0.0f, 1e6f}},
        {"density", common(&MaterialCommon::density), RodMaterial{}, {0.0f, -1.0f, 1e30f, nan}, {1e-3f, 1e5f}},
        {"friction_mu", common(&MaterialCommon::friction_mu), TetMaterial{}, {-0.1f, nan, 11.0f}, {0.0f, 10.0f}},
        {"thickness", [](PhysicsMaterial& m, float v) { std::get<ClothMaterial>(m).thickness = v; }, ClothMaterial{},
         {1e30f, -1e-3f, nan}, {0.0f, 1.0f}},
        {"youngs_modulus", [](PhysicsMaterial& m, float v) { std::get<ClothMaterial>(m).youngs_modulus = v; },
         ClothMaterial{}, {0.0f, -1.0f, 1e30f, inf}, {1.0f, 1e12f}},
        {"poisson_ratio", [](PhysicsMaterial& m, float v) { std::get<TetMaterial>(m).poisson_ratio = v; }, TetMaterial{},
         {0.5f, 0.6f, -1.0f, -2.0f, nan}, {0.49f, -0.99f, 0.0f}},
        {"area_bending_stiffness",
         [](PhysicsMaterial& m, float v) { std::get<ClothMaterial>(m).area_bending_stiffness = v; }, ClothMaterial{},
         {-1.0f, inf, 1e7f}, {0.0f, 1e6f}},
        {"stiffness", [](PhysicsMaterial& m, float v) { std::get<RigidMaterial>(m).stiffness = v; }, RigidMaterial{},
         {0.0f, 1e30f}, {1e12f}},
        {"radius", [](PhysicsMaterial& m, float v) { std::get<RodMaterial>(m).radius = v; }, RodMaterial{},
         {1e30f, -1.0f, nan}, {0.0f, 1.0f}},
        {"bending_stiffness", [](PhysicsMaterial& m, float v) { std::get<RodMaterial>(m).bending_stiffness = v; },
         RodMaterial{}, {-1.0f, 1e30f}, {0.0f, 1e12f}},
        {"twisting_stiffness", [](PhysicsMaterial& m, float v) { std::get<RodMaterial>(m).twisting_stiffness = v; },
         RodMaterial{}, {nan}, {1e12f}},
    };
    for (const Case& c : cases) {
        for (const float v : c.refused) {
            SCOPED_TRACE(c.name + " = " + std::to_string(v));
            // A fresh copy for each value keeps one refused value from carrying over into the next
            // check.
            PhysicsMaterial m = c.base;
            c.set(m, v);
            try {
                validate_material(m, "obj");
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                // rfind with position 0 returns 0 only when the message begins with the prefix, so
                // the prefix must lead the message, not merely appear in it.
                EXPECT_EQ(std::string(e.what()).rfind("Material of object 'obj': " + c.name + " = ", 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find("is out of range: it must be a finite value in"), std::string::npos);
            }
        }
        for (const float v : c.accepted) {
            SCOPED_TRACE(c.name + " = " + std::to_string(v));
            PhysicsMaterial m = c.base;
            c.set(m, v);
            EXPECT_NO_THROW(validate_material(m, "obj"));
        }
    }
    // Every alternative's defaults lie in range.
    for (const PhysicsMaterial& m : {PhysicsMaterial{ClothMaterial{}}, PhysicsMaterial{TetMaterial{}},
                                     PhysicsMaterial{RigidMaterial{}}, PhysicsMaterial{RodMaterial{}}}) {
        // All four default materials must validate, so the defaults checked in
        // EachAlternativeStartsFromItsDefaults lie inside the ranges tested above.
        EXPECT_NO_THROW(validate_material(m, "defaults"));
    }
}

}  // namespace
}  // namespace qrl
