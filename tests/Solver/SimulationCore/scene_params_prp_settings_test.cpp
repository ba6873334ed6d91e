#include "Solver/SimulationCore/scene_params.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace qrl {
namespace {

// The PRP values the validation refuses, whether or not untangling is on; a refusal leaves
// the record as it was.
TEST(SceneParamsPrpSettings, RefusedValuesAndTheirLimits) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* label;
        std::function<void(SceneParams&)> setup;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"defaults", [](SceneParams&) {}, ""},
        {"blend weight NaN", [&](SceneParams& p) { p.PRP_intrinsic_blend_weight = nan; },
         "PRP_intrinsic_blend_weight must be finite, got nan."},
        {"blend weight infinite", [&](SceneParams& p) { p.PRP_intrinsic_blend_weight = -inf; },
         "PRP_intrinsic_blend_weight must be finite, got -inf."},
        {"blend weight outside [0, 1] is clamped where used", [](SceneParams& p) { p.PRP_intrinsic_blend_weight = 3.0f; },
         ""},
        {"normal margin negative", [](SceneParams& p) { p.PRP_solid_interior_adjacency_normal_eps = -1e-4f; },
         "PRP_solid_interior_adjacency_normal_eps must not be negative, got -0.0001."},
        {"distance margin NaN", [&](SceneParams& p) { p.PRP_solid_interior_adjacency_dist_eps = nan; },
         "PRP_solid_interior_adjacency_dist_eps must not be negative, got nan."},
        {"zero margins", [](SceneParams& p) {
             p.PRP_solid_interior_adjacency_normal_eps = 0.0f;
             p.PRP_solid_interior_adjacency_dist_eps = -0.0f;
         }, ""},
        {"largest contour count whose keys fit", [](SceneParams& p) { p.untangling_process_contours_count = 8388608u; },
         ""},
        {"contour count whose keys wrap", [](SceneParams& p) { p.untangling_process_contours_count = 8388609u; },
         "untangling_process_contours_count must be at most 8388608, got 8388609."},
        {"checked with untangling on too", [&](SceneParams& p) {
             p.use_untangling = true;
             p.PRP_intrinsic_blend_weight = nan;
         }, "PRP_intrinsic_blend_weight must be finite, got nan."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SceneParams p;
        c.setup(p);
        if (c.error.empty()) {
            EXPECT_NO_THROW(p.validate_untangling_configuration());
            continue;
        }
        const bool prp_before = p.use_untangling_PRP;
        try {
            p.validate_untangling_configuration();
            ADD_FAILURE() << "expected: " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
        EXPECT_EQ(p.use_untangling_PRP, prp_before) << "a refused setting leaves the record unchanged";
    }
    EXPECT_TRUE(SceneParams{}.prp_profile_output_dir.empty()) << "no profile report by default";
}

}  // namespace
}  // namespace qrl
