/*
 * Checks the scene settings record: its defaults, how update_dt derives the step inverses, the
 * substep and bending helpers, the two validators with their exact messages, and the process-wide
 * pointer read by get_scene_params. Defaults are compared through a table of name, getter and
 * expected value, so a failing field reports its own name. Each validation case starts from a
 * fresh record and either expects no throw plus a follow-up check, or an exact runtime_error text
 * with the untangling switches left as they were. The last test publishes shared records with
 * set_scene_params_ptr and shows the published pointer does not keep them alive.
 */
#include "Solver/SimulationCore/scene_params.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qrl {
namespace {

// One row of the defaults table: a label for the failure message, a getter that widens the field
// to double, and the expected value widened the same way, so bools, unsigned counts and floats all
// compare in one EXPECT_EQ loop.
struct FieldCase {
    const char* name;
    std::function<double(const SceneParams&)> get;
    double expected;
};

#define QRL_FIELD(field, value) \
    FieldCase { #field, [](const SceneParams& p) { return static_cast<double>(p.field); }, static_cast<double>(value) }

// Comparisons are exact: dt and implicit_dt are expected as 0.016666668f, the float nearest 1/60,
// and inv_dt and inv_dt_squared as 59.999996f and 3599.9995f, the same values update_dt produces
// for 1/60 in the next test.
TEST(SceneParamsTest, DefaultsMatchTheTable) {
    const std::vector<FieldCase> cases = {
        QRL_FIELD(prp_debug, false),
        QRL_FIELD(use_gpu, true),
        QRL_FIELD(fix_scene, false),
        QRL_FIELD(use_energy_linesearch, false),
        QRL_FIELD(use_ccd_linesearch, true),
        QRL_FIELD(use_global_ccd, true),
        QRL_FIELD(use_quasi_static_mode, false),
        QRL_FIELD(use_static_mode, false),
        QRL_FIELD(print_system_energy, false),
        QRL_FIELD(print_pcg_info, true),
        QRL_FIELD(print_collision_info, true),
        QRL_FIELD(use_floor, true),
        QRL_FIELD(use_self_collision, true),
        QRL_FIELD(ignore_near_zero_dist_pairs, true),
        QRL_FIELD(use_untangling, false),
        QRL_FIELD(use_gpu_untangling, false),
        QRL_FIELD(use_untangling_ICM, false),
        QRL_FIELD(use_untangling_GIA, false),
        QRL_FIELD(use_untangling_PRP, false),
        QRL_FIELD(accumulate_ICM_correction, true),
        QRL_FIELD(GIA_use_EF_response, true),
        QRL_FIELD(PRP_direction_optimization_iterations, 0u),
        QRL_FIELD(untangling_response_depth, 0.003f),
        QRL_FIELD(untangling_process_contours_count, 256u),
        QRL_FIELD(PRP_cpu_contour_batch_size, 32u),
        QRL_FIELD(PRP_use_intrinsic_contour_side_candidates, true),
        QRL_FIELD(PRP_intrinsic_tau, 0.25f),
        QRL_FIELD(PRP_use_blended_intrinsic_coordinates, false),
        QRL_FIELD(PRP_intrinsic_blend_weight, 0.5f),
        QRL_FIELD(PRP_use_rest_geodesic_distance_for_intrinsic_candidates, true),
        QRL_FIELD(PRP_use_deformed_boundary_distance_for_intrinsic_candidates, true),
        QRL_FIELD(PRP_solid_interior_adjacency, true),
        QRL_FIELD(PRP_solid_interior_adjacency_all_meshes, false),
        QRL_FIELD(PRP_solid_interior_adjacency_normal_eps, 1e-4f),
        QRL_FIELD(PRP_solid_interior_adjacency_dist_eps, 1e-5f),
        QRL_FIELD(pcg_lm_adaptive, true),
        QRL_FIELD(pcg_lm_escalation_factor, 0.1f),
        QRL_FIELD(consistent_solve, false),
        QRL_FIELD(output_per_frame, false),
        QRL_FIELD(output_per_iteration, false),
        QRL_FIELD(scene_id, 0u),
        QRL_FIELD(load_state_frame, 0u),
        QRL_FIELD(num_substep, 1u),
        QRL_FIELD(nonlinear_iter_count, 1u),
        QRL_FIELD(pcg_iter_count, 100u),
        QRL_FIELD(current_frame, 0u),
        QRL_FIELD(current_nonlinear_iter, 0u),
        QRL_FIELD(current_pcg_it, 0u),
        QRL_FIELD(current_substep, 0u),
        QRL_FIELD(collect_iteration_debug, true),
        QRL_FIELD(collision_detection_frequece, 1u),
        QRL_FIELD(contact_energy_type, 1u),
        QRL_FIELD(implicit_dt, 0.016666668f),
        QRL_FIELD(explicit_dt, 1e-4f),
        QRL_FIELD(dt, 0.016666668f),
        QRL_FIELD(inv_dt, 59.999996f),
        QRL_FIELD(inv_dt_squared, 3599.9995f),
        QRL_FIELD(stiffness_bending_ui, 1.0f),
        QRL_FIELD(stiffness_collision, 1e8f),
        QRL_FIELD(stiffness_untangling, 1e8f),
        QRL_FIELD(stiffness_dirichlet, 1e9f),
        QRL_FIELD(damping_rate, 2.0f),
        QRL_FIELD(d_hat, 1e-3f),
    };
    // A const default-constructed record; each row reads it through its getter and streams the row
    // name, so a mismatch says which field broke.
    const SceneParams p;
    for (const auto& c : cases) EXPECT_EQ(c.get(p), c.expected) << c.name;

    // Fields that are not plain numbers are checked directly: the inertia mode enum, the float3
    // vectors, and the three debug statistics containers, which start empty.
    EXPECT_EQ(p.qs_inertia_mode, QuasiStaticInertiaMode::HessianOnly);
    EXPECT_EQ(p.gravity, float3(0.0f, -9.8f, 0.0f));
    EXPECT_EQ(p.floor, float3(0.0f));
    EXPECT_TRUE(p.prp_debug_info.bool_stats.empty());
    EXPECT_TRUE(p.prp_debug_info.uint_stats.empty());
    EXPECT_TRUE(p.prp_debug_info.float_stats.empty());
    // Fixes the numeric value of QuasiStaticInertiaMode::Full at 2, so a reordering of the
    // enumerators is caught.
    EXPECT_EQ(static_cast<std::uint32_t>(QuasiStaticInertiaMode::Full), 2u);
}

#undef QRL_FIELD

// For a step x, update_dt stores x as dt, 1/x as inv_dt and 1/x² as inv_dt_squared: 0.01 gives 100
// and 10000, 0.5 gives 2 and 4. A zero step does not throw; both inverses become infinity.
TEST(SceneParamsTest, UpdateDtStoresTheStepAndItsInverses) {
    struct Case {
        float x, dt, inv, inv2;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 1.0f / 60.0f rounds to 0.016666668f, and the expected inverses are the float results for
    // that step, so exact equality holds.
    for (const Case& c : {Case{0.01f, 0.01f, 100.0f, 10000.0f}, Case{0.5f, 0.5f, 2.0f, 4.0f},
                          Case{1.0f / 60.0f, 0.016666668f, 59.999996f, 3599.9995f}, Case{0.0f, 0.0f, inf, inf}}) {
        SceneParams p;
        p.update_dt(c.x);
        EXPECT_EQ(p.dt, c.dt) << c.x;
        EXPECT_EQ(p.inv_dt, c.inv) << c.x;
        EXPECT_EQ(p.inv_dt_squared, c.inv2) << c.x;
        // update_dt changes only dt and its inverses: implicit_dt keeps its default, so
        // get_substep_dt, implicit_dt over num_substep per the next test, stays at 0.016666668
        // with the default single substep.
        EXPECT_EQ(p.implicit_dt, 0.016666668f) << "implicit_dt is not the step update_dt writes";
        EXPECT_EQ(p.get_substep_dt(), 0.016666668f);
    }
}

// With the default stiffness_bending_ui of 1 the scaling is 1, and 3.5 gives 3.5. The substep step
// is implicit_dt divided by num_substep: 0.01 over 4 substeps gives 0.0025.
TEST(SceneParamsTest, SubstepAndBendingScaling) {
    SceneParams p;
    EXPECT_EQ(p.get_bending_stiffness_scaling(), 1.0f);
    p.stiffness_bending_ui = 3.5f;
    EXPECT_EQ(p.get_bending_stiffness_scaling(), 3.5f);
    p.implicit_dt = 0.01f;
    p.num_substep = 4;
    EXPECT_EQ(p.get_substep_dt(), 0.01f / 4.0f);
}

// One validation scenario: a label for SCOPED_TRACE, a setup applied to a fresh default record,
// the exact expected what() text, and an optional check that runs only when validation passes.
struct ValidationCase {
    const char* label;
    std::function<void(SceneParams&)> setup;
    std::string error;                             // empty: validation passes
    std::function<void(const SceneParams&)> check;  // after a passing validation
};

// The cases fix the rule order: rule 1 (deformed boundary distance needs intrinsic candidates)
// applies even with untangling off and before the tau rule; tau must be finite and within [0, 1]
// inclusive and is checked before any method switch; then, only with use_untangling on, no method
// selected picks PRP, several methods are refused, and GPU untangling is refused for ICM or GIA.
TEST(SceneParamsTest, ValidationRulesApplyInOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Rule 1 applies only while PRP_use_deformed_boundary_distance_for_intrinsic_candidates is
    // true, as it is by default, so turning off intrinsic candidates alone triggers it.
    const std::string deformed = "Deformed boundary distance requires PRP_use_intrinsic_contour_side_candidates=true.";
    // Builds the tau message from the printed bad value: NaN shows as nan, the infinities as inf
    // and -inf, and finite values without trailing zeros, such as -0.0001 and 2.
    const auto tau = [](const char* shown) {
        return std::string("PRP_intrinsic_tau must be finite and lie in [0, 1], got ") + shown + ".";
    };
    // Check for passing cases with untangling off by default: no method switch may have been
    // turned on.
    const auto untouched = [](const SceneParams& p) {
        EXPECT_FALSE(p.use_untangling_PRP);
        EXPECT_FALSE(p.use_untangling_ICM);
        EXPECT_FALSE(p.use_untangling_GIA);
    };
    const std::vector<ValidationCase> cases = {
        {"defaults pass and change nothing", [](SceneParams&) {}, "", untouched},
        {"rule 1 applies with untangling off",
         [](SceneParams& p) { p.PRP_use_intrinsic_contour_side_candidates = false; }, deformed, nullptr},
        {"rule 1 comes before rule 2",
         [&](SceneParams& p) {
             // Both rule 1 and a NaN tau are broken; only rule 1's message is expected, so the
             // deformed-boundary rule runs first.
             p.PRP_use_intrinsic_contour_side_candidates = false;
             p.PRP_intrinsic_tau = nan;
         },
         deformed, nullptr},
        {"rule 1 needs the deformed-boundary switch",
         [](SceneParams& p) {
             // With the deformed-boundary switch also off, rule 1 no longer applies and the rest
             // of the defaults pass.
             p.PRP_use_intrinsic_contour_side_candidates = false;
             p.PRP_use_deformed_boundary_distance_for_intrinsic_candidates = false;
         },
         "", untouched},
        {"tau 0 passes", [](SceneParams& p) { p.PRP_intrinsic_tau = 0.0f; }, "", untouched},
        {"tau 1 passes", [](SceneParams& p) { p.PRP_intrinsic_tau = 1.0f; }, "", untouched},
        {"tau NaN", [&](SceneParams& p) { p.PRP_intrinsic_tau = nan; }, tau("nan"), nullptr},
        {"tau +inf", [&](SceneParams& p) { p.PRP_intrinsic_tau = inf; }, tau("inf"), nullptr},
        {"tau -inf", [&](SceneParams& p) { p.PRP_intrinsic_tau = -inf; }, tau("-inf"), nullptr},
        {"tau below 0", [](SceneParams& p) { p.PRP_intrinsic_tau = -0.0001f; }, tau("-0.0001"), nullptr},
        {"tau above 1", [](SceneParams& p) { p.PRP_intrinsic_tau = 1.0001f; }, tau("1.0001"), nullptr},
        {"tau is checked before the methods",
         [](SceneParams& p) {
             // Tau is out of range and two methods are on at once; the tau message is expected, so
             // ranges are checked before method selection.
             p.PRP_intrinsic_tau = 2.0f;
             p.use_untangling = true;
             p.use_untangling_ICM = p.use_untangling_PRP = true;
         },
         tau("2"), nullptr},
        {"untangling off ignores the methods",
         [](SceneParams& p) { p.use_untangling_ICM = p.use_untangling_GIA = p.use_gpu_untangling = true; }, "",
         [](const SceneParams& p) { EXPECT_FALSE(p.use_untangling_PRP); }},
        {"no method chosen picks PRP", [](SceneParams& p) { p.use_untangling = true; }, "",
         [](const SceneParams& p) {
             // With use_untangling on and no method chosen, validation sets use_untangling_PRP
             // itself, so a passing validation may write to the record.
             EXPECT_TRUE(p.use_untangling_PRP);
             EXPECT_FALSE(p.use_untangling_ICM);
             EXPECT_FALSE(p.use_untangling_GIA);
         }},
        {"ICM and PRP together",
         [](SceneParams& p) {
             p.use_untangling = true;
             // The message echoes all three method switches as they were, PRP first.
             p.use_untangling_ICM = p.use_untangling_PRP = true;
         },
         "Invalid untangling configuration: multiple methods enabled (PRP=true, ICM=true, GIA=false). Only one "
         "method may be enabled at a time.",
         nullptr},
        {"ICM and GIA together, multiple methods before the GPU rule",
         [](SceneParams& p) {
             p.use_untangling = true;
             // use_gpu_untangling is also on, yet the multiple-methods message is expected, so
             // that rule comes before the GPU rule.
             p.use_untangling_ICM = p.use_untangling_GIA = p.use_gpu_untangling = true;
         },
         "Invalid untangling configuration: multiple methods enabled (PRP=false, ICM=true, GIA=true). Only one "
         "method may be enabled at a time.",
         nullptr},
        {"GIA on the GPU",
         [](SceneParams& p) {
             p.use_untangling = true;
             // A single non-PRP method with GPU untangling is refused, and the message echoes the
             // ICM and GIA switches.
             p.use_untangling_GIA = p.use_gpu_untangling = true;
         },
         "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM=false, GIA=true).",
         nullptr},
        {"ICM on the GPU",
         [](SceneParams& p) {
             p.use_untangling = true;
             p.use_untangling_ICM = p.use_gpu_untangling = true;
         },
         "Invalid untangling configuration: use_gpu_untangling is only supported for PRP (ICM=true, GIA=false).",
         nullptr},
        {"PRP on the GPU passes",
         [](SceneParams& p) {
             p.use_untangling = true;
             p.use_untangling_PRP = p.use_gpu_untangling = true;
         },
         "", [](const SceneParams& p) { EXPECT_TRUE(p.use_untangling_PRP); }},
        {"default PRP on the GPU passes",
         [](SceneParams& p) {
             p.use_untangling = true;
             // PRP is not set here; the case passes with PRP switched on by the default step.
             p.use_gpu_untangling = true;
         },
         "", [](const SceneParams& p) { EXPECT_TRUE(p.use_untangling_PRP); }},
    };
    // Each case starts from a fresh default record so setups do not carry over between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SceneParams p;
        c.setup(p);
        if (c.error.empty()) {
            EXPECT_NO_THROW(p.validate_untangling_configuration());
            if (c.check) c.check(p);
        } else {
            // Snapshot of the five untangling switches, taken before validating, so a refused
            // configuration can be shown not to have been partly applied.
            const auto switches = [](const SceneParams& q) {
                return std::array<bool, 5>{q.use_untangling, q.use_untangling_ICM, q.use_untangling_GIA,
                                           q.use_untangling_PRP, q.use_gpu_untangling};
            };
            const auto before = switches(p);
            try {
                p.validate_untangling_configuration();
                // Reached only if nothing was thrown; an exception of another type is not caught
                // here and fails the test.
                ADD_FAILURE() << "expected: " << c.error;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
            EXPECT_EQ(switches(p), before) << "a refused setting leaves the record unchanged";
        }
    }
}

// For each field, every refused value must make validate_step_settings throw a runtime_error that
// starts with SceneParams.<name> = and names the range, and must also be refused by the static
// check_setting; accepted values, bounds included, must pass both. The cases show closed ranges,
// for example implicit_dt in [1e-5, 1], gravity components in [-1000, 1000], floor components in
// [-1e4, 1e4] and d_hat in [1e-6, 1], and each field refuses a non-finite value.
TEST(SceneParamsTest, StepSettingsOutsideTheirRangesAreRefused) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const float nan = std::nanf("");
    struct Case {
        std::string name;  // the label the message names
        std::function<void(SceneParams&, float)> set;
        std::vector<float> refused;
        std::vector<float> accepted;  // the bounds themselves among them
    };
    const std::vector<Case> cases = {
        {"implicit_dt", [](SceneParams& p, float v) { p.implicit_dt = v; }, {0.0f, -0.01f, nan, inf, 1e30f, 1e-30f, 9e-6f, 1.01f}, {1e-5f, 1.0f}},
        {"gravity.y", [](SceneParams& p, float v) { p.gravity.y = v; }, {nan, -inf, 1e30f, -1001.0f}, {-1e3f, 1e3f, 0.0f}},
        {"gravity.z", [](SceneParams& p, float v) { p.gravity.z = v; }, {nan}, {1e3f}},
        {"floor.y", [](SceneParams& p, float v) { p.floor.y = v; }, {inf, 1e30f, -1.1e4f}, {-1e4f, 1e4f}},
        {"floor.x", [](SceneParams& p, float v) { p.floor.x = v; }, {nan}, {1e4f}},
        {"damping_rate", [](SceneParams& p, float v) { p.damping_rate = v; }, {nan, -1.0f, 1.1e3f}, {0.0f, 1e3f}},
        {"stiffness_bending_ui", [](SceneParams& p, float v) { p.stiffness_bending_ui = v; }, {nan, inf, -1.0f, 1.1e6f}, {0.0f, 1e6f}},
        {"stiffness_collision", [](SceneParams& p, float v) { p.stiffness_collision = v; }, {1e20f, 0.0f, -1.0f, nan}, {1e-3f, 1e12f}},
        {"d_hat", [](SceneParams& p, float v) { p.d_hat = v; }, {0.0f, -1e-3f, nan, inf, 2.0f}, {1e-6f, 1.0f}},
        {"pcg_lm_escalation_factor", [](SceneParams& p, float v) { p.pcg_lm_escalation_factor = v; }, {nan, -0.1f, 1e7f}, {0.0f, 1e6f}},
    };
    for (const Case& c : cases) {
        for (const float v : c.refused) {
            // std::to_string prints six decimals, so a value such as 1e-30 shows as 0.000000; the
            // trace only locates the case.
            SCOPED_TRACE(c.name + " = " + std::to_string(v));
            SceneParams p;
            c.set(p, v);
            try {
                p.validate_step_settings();
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                // rfind with start position 0 is a prefix test: it returns 0 only when the message
                // begins with SceneParams.<name> = .
                EXPECT_EQ(std::string(e.what()).rfind("SceneParams." + c.name + " = ", 0), 0u) << e.what();
                EXPECT_NE(std::string(e.what()).find("is out of range: it must be a finite value in"), std::string::npos);
            }
            // The setter's check by member name refuses the same values ("gravity" per component).
            const std::string member = c.name.substr(0, c.name.find('.'));
            // The member name is the text before the first dot, so gravity.y and gravity.z are
            // both checked as gravity; for plain names find returns npos and substr keeps the
            // whole string.
            EXPECT_THROW(SceneParams::check_setting(member, v), std::runtime_error);
        }
        for (const float v : c.accepted) {
            SCOPED_TRACE(c.name + " = " + std::to_string(v));
            SceneParams p;
            c.set(p, v);
            EXPECT_NO_THROW(p.validate_step_settings());
            EXPECT_NO_THROW(SceneParams::check_setting(c.name.substr(0, c.name.find('.')), v));
        }
    }
    EXPECT_NO_THROW(SceneParams{}.validate_step_settings());  // the defaults
    EXPECT_NO_THROW(SceneParams::check_setting("explicit_dt", nan));  // a setting no frame reads has no range
}

// get_scene_params_ptr returns the published shared_ptr or null, and get_scene_params throws the
// not-initialized message when nothing is published. The published reference does not count as an
// owner: once the last caller-held shared_ptr is reset, lookups report no record again.
TEST(SceneParamsTest, ProcessWideReferenceFollowsTheOwners) {
    const std::string not_initialized =
        "SceneParams is not initialized. Create a SolverInterface/NewtonSolver instance first.";
    const auto expect_no_record = [&] {
        EXPECT_EQ(get_scene_params_ptr(), nullptr);
        try {
            get_scene_params();
            ADD_FAILURE() << "get_scene_params without a record must throw";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), not_initialized);
        }
    };
    // Checked first, so a record left published before this point would fail here.
    expect_no_record();

    // The first owner creates and publishes; a second owner finds and shares it.
    auto first = std::make_shared<SceneParams>();
    set_scene_params_ptr(first);
    // The second owner gets a shared_ptr that co-owns the same record, which is why use_count
    // below is 2.
    std::shared_ptr<SceneParams> second = get_scene_params_ptr();
    ASSERT_EQ(second, first);
    // A write through one owner is seen through the other and through get_scene_params, which
    // returns a reference to the same object.
    first->implicit_dt = 0.005f;
    EXPECT_EQ(second->implicit_dt, 0.005f);
    EXPECT_EQ(get_scene_params().implicit_dt, 0.005f);
    EXPECT_EQ(&get_scene_params(), first.get());
    EXPECT_EQ(first.use_count(), 2) << "the process-wide pointer must not own the record";

    // Resetting one owner leaves the record alive through the other.
    first.reset();
    EXPECT_EQ(get_scene_params().implicit_dt, 0.005f) << "alive while one owner remains";
    // With the last owner gone, the published reference expires and both lookups report no record.
    second.reset();
    expect_no_record();

    // A new owner starts from the defaults again.
    auto fresh = std::make_shared<SceneParams>();
    // A newly published record carries the defaults; nothing of the old 0.005 step survives.
    set_scene_params_ptr(fresh);
    EXPECT_EQ(get_scene_params().implicit_dt, 0.016666668f);
    fresh.reset();
    expect_no_record();
}

}  // namespace
}  // namespace qrl
