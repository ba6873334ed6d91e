/*
 * Tests the range checks of SceneParams' untangling and PRP settings. For each setting,
 * expect_range requires that validate_untangling_configuration, validate_step_settings and the
 * static check_setting by name refuse the same values with identical messages and accept the same
 * values. error_of turns each call into its exception text, so the three results compare as
 * strings. A last test requires the defaults to pass both validations and the profile output
 * directory to be empty.
 */
#include "Solver/SimulationCore/scene_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrl {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

/// What `call` throws, or "" when it returns.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

/// Every check of a setting's range at once: the untangling validation, the check before a
/// frame and the setter's check by name refuse the same values with the same message, and a
/// refusal leaves the record as it was.
template <typename T>
void expect_range(const char* name, T SceneParams::*member, const std::vector<T>& refused,
                  const std::vector<T>& accepted, const std::string& range_text) {
    for (const T v : refused) {
        SCOPED_TRACE(std::string(name) + " = " + std::to_string(v));
        SceneParams p;
        // The refused value is set after use_untangling is switched on.
        p.use_untangling = true;  // checked whatever the switches; with untangling on too
        p.*member = v;
        const std::string error = error_of([&] { p.validate_untangling_configuration(); });
        // The message must begin with "SceneParams.<name> = " and contain " is out of range: it
        // must be <range_text>." ending in a full stop.
        EXPECT_EQ(error.rfind(std::string("SceneParams.") + name + " = ", 0), 0u) << error;
        EXPECT_NE(error.find(" is out of range: it must be " + range_text + "."), std::string::npos) << error;
        // use_untangling is on, so this requires that the throwing validation did not turn
        // use_untangling_PRP on.
        EXPECT_FALSE(p.use_untangling_PRP) << "a refused setting leaves the record unchanged";
        EXPECT_EQ(error_of([&] { p.validate_step_settings(); }), error);
        EXPECT_EQ(error_of([&] { SceneParams::check_setting(name, v); }), error);
    }
    for (const T v : accepted) {
        SCOPED_TRACE(std::string(name) + " = " + std::to_string(v));
        SceneParams p;
        // Accepted values are checked with every switch left at its default, so each one passes
        // whatever the untangling flags.
        p.*member = v;
        EXPECT_EQ(error_of([&] { p.validate_untangling_configuration(); }), "");
        EXPECT_EQ(error_of([&] { p.validate_step_settings(); }), "");
        EXPECT_EQ(error_of([&] { SceneParams::check_setting(name, v); }), "");
    }
}

TEST(SceneParamsPrpSettings, EveryUntanglingSettingHasItsRange) {
    using P = SceneParams;
    // The interval is open at 0 and closed at 1e12: 0 and -1 are refused, 1e12 is accepted and
    // 1.1e12 is refused.
    expect_range<float>("stiffness_untangling", &P::stiffness_untangling, {nan, inf, -inf, 0.0f, -1.0f, 1.1e12f},
                        {1e-3f, 1e8f, 1e12f}, "a finite value in (0, 1e+12]");
    expect_range<float>("untangling_response_depth", &P::untangling_response_depth,
                        {nan, inf, -inf, 0.0f, -0.003f, 1.01f, 1e30f}, {1e-6f, 0.003f, 1.0f},
                        "a finite value in (0, 1]");
    expect_range<float>("PRP_intrinsic_blend_weight", &P::PRP_intrinsic_blend_weight, {nan, -inf, -0.01f, 3.0f},
                        {0.0f, 0.5f, 1.0f}, "a finite value in [0, 1]");
    // -0.0f compares equal to 0, so it meets the closed lower bound and is accepted.
    expect_range<float>("PRP_solid_interior_adjacency_normal_eps", &P::PRP_solid_interior_adjacency_normal_eps,
                        {nan, -1e-4f, 1.5f, inf}, {0.0f, -0.0f, 1e-4f, 1.0f}, "a finite value in [0, 1]");
    expect_range<float>("PRP_solid_interior_adjacency_dist_eps", &P::PRP_solid_interior_adjacency_dist_eps,
                        {nan, -1e-5f, 2.0f}, {0.0f, -0.0f, 1e-5f, 1.0f}, "a finite value in [0, 1]");
    // Whole-number settings have no NaN or infinity to probe; 0xFFFFFFFF, the largest uint, stands
    // in for an overflowing input.
    expect_range<uint>("PRP_direction_optimization_iterations", &P::PRP_direction_optimization_iterations,
                       {101u, 0xFFFFFFFFu}, {0u, 100u}, "a whole number in [0, 100]");
    // 512·contour + 17 fits 32 bits for every contour id below 8388608.
    expect_range<uint>("untangling_process_contours_count", &P::untangling_process_contours_count,
                       {0u, 8388609u, 0xFFFFFFFFu}, {1u, 256u, 8388608u}, "a whole number in [1, 8388608]");
    expect_range<uint>("PRP_cpu_contour_batch_size", &P::PRP_cpu_contour_batch_size, {0u, 8388609u},
                       {1u, 8388608u}, "a whole number in [1, 8388608]");
    // The setter's check of tau names the range; the untangling validation keeps its own
    // message (SceneParamsTest.ValidationRulesApplyInOrder).
    EXPECT_EQ(error_of([] { SceneParams::check_setting("PRP_intrinsic_tau", nan); }),
              "SceneParams.PRP_intrinsic_tau = nan is out of range: it must be a finite value in [0, 1].");
    // 1.0 is tau's closed upper bound and passes the setter's check.
    EXPECT_EQ(error_of([] { SceneParams::check_setting("PRP_intrinsic_tau", 1.0f); }), "");
}

// The default-constructed record must pass both validations without any setting changed.
TEST(SceneParamsPrpSettings, DefaultsPassAndNoProfileReportByDefault) {
    SceneParams p;
    EXPECT_EQ(error_of([&] { p.validate_untangling_configuration(); }), "");
    EXPECT_EQ(error_of([&] { p.validate_step_settings(); }), "");
    EXPECT_TRUE(SceneParams{}.prp_profile_output_dir.empty()) << "no profile report by default";
}

}  // namespace
}  // namespace qrl
