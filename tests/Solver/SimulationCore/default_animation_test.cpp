/*
 * Tests the default pin animation. animate_fixed_point moves a start point by a
 * FixedPointDefaultAnimation at time t, applying scale, then rotation, then translation, each
 * switched on by its own flag. WorldData keeps pinned vertices with such templates and turns them
 * into per-vertex targets, starting from mesh positions plus the world translation. It can also
 * produce one whole-body target driven by the first template. The tests cover each transform,
 * their combination, resizing of the output, and the runtime_error thrown when a pin lies past the
 * mesh or no template exists.
 */
#include "Solver/SimulationCore/default_animation.h"

#include "Solver/SimulationCore/world_data.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace qrl::Initializer {
namespace {

void expect_near3(const std::array<float, 3>& a, float3 b, float tol) {
    EXPECT_NEAR(a[0], b.x, tol);
    EXPECT_NEAR(a[1], b.y, tol);
    EXPECT_NEAR(a[2], b.z, tol);
}

struct AnimationCase {
    const char* label;
    FixedPointDefaultAnimation anim;
    float t;
    float3 start, expected;
};

// Each helper switches on one transform and leaves the others at their defaults.
FixedPointDefaultAnimation translating(float3 v) {
    FixedPointDefaultAnimation a;
    a.use_translate = true;
    a.translate = v;
    return a;
}

FixedPointDefaultAnimation rotating(float3 center, float3 axis, float deg_per_time) {
    FixedPointDefaultAnimation a;
    a.use_rotate = true;
    a.rotCenter = center;
    a.rotAxis = axis;
    a.rotAngVelDeg = deg_per_time;
    return a;
}

FixedPointDefaultAnimation scaling(float3 s) {
    FixedPointDefaultAnimation a;
    a.use_scale = true;
    a.scale = s;
    return a;
}

TEST(DefaultAnimationTest, TranslateRotateAndScaleCases) {
    // Traced on (1, 0, 0) at t = 1: scaling by (2, 1, 1) gives (2, 0, 0), a 90° turn about z gives
    // (0, 2, 0), and the translation gives (0, 2, 1). Rotating before scaling would instead give
    // (0, 1, 1).
    FixedPointDefaultAnimation combined = rotating(float3(0), float3(0, 0, 1), 90.0f);
    combined.use_scale = true;
    combined.scale = float3(2, 1, 1);
    combined.use_translate = true;
    combined.translate = float3(0, 0, 1);

    // Translation grows as start + t·translate. Rotation turns by rotAngVelDeg·t degrees,
    // right-handed, about rotAxis through rotCenter, and the axis length does not matter. Scale
    // moves from 1 toward the factor as 1 + (s - 1)·t, so a factor of 3 at t = 0.5 gives 2.
    const std::vector<AnimationCase> cases = {
        {"nothing switched on", FixedPointDefaultAnimation{}, 3.0f, float3(1, 2, 3), float3(1, 2, 3)},
        {"translate up at t = 0.5", translating(float3(0, 1, 0)), 0.5f, float3(1, 2, 3), float3(1, 2.5f, 3)},
        {"translate at t = 0", translating(float3(4, 5, 6)), 0.0f, float3(1, 2, 3), float3(1, 2, 3)},
        {"quarter turn about a long z axis", rotating(float3(0), float3(0, 0, 2), 90.0f), 1.0f, float3(1, 0, 0),
         float3(0, 1, 0)},
        {"half turn about an axis through (1, 0, 0)", rotating(float3(1, 0, 0), float3(0, 0, 1), 90.0f), 2.0f,
         float3(2, 0, 0), float3(0, 0, 0)},
        {"right-handed about x", rotating(float3(0), float3(1, 0, 0), 90.0f), 1.0f, float3(0, 1, 0),
         float3(0, 0, 1)},
        {"points on the axis stay", rotating(float3(0), float3(1, 1, 1), 45.0f), 1.0f, float3(2, 2, 2),
         float3(2, 2, 2)},
        {"scale at t = 1 reaches the factor", scaling(float3(2, 3, 1)), 1.0f, float3(1, 1, 1), float3(2, 3, 1)},
        {"scale halfway", scaling(float3(2, 3, 1)), 0.5f, float3(1, 1, 1), float3(1.5f, 2, 1)},
        {"scale at t = 0", scaling(float3(2, 3, 1)), 0.0f, float3(1, 1, 1), float3(1, 1, 1)},
        {"scale, then rotate, then translate", combined, 1.0f, float3(1, 0, 0), float3(0, 2, 1)},
    };
    // In the half-turn case, 90 degrees per unit time for t = 2 gives 180° about the vertical axis
    // through (1, 0, 0), taking (2, 0, 0) to the origin.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const float3 p = animate_fixed_point(c.anim, c.t, c.start);
        expect_near3({p.x, p.y, p.z}, c.expected, 1e-6f);
    }
}

TEST(DefaultAnimationTest, NoTurnAtTimeZeroEvenWithoutAnAxis) {
    // theta = 0 is the identity: the axis is not normalised, so a zero axis gives no NaN.
    const FixedPointDefaultAnimation a = rotating(float3(0), float3(0), 90.0f);
    const float3 p = animate_fixed_point(a, 0.0f, float3(1, 2, 3));
    EXPECT_EQ(p, float3(1, 2, 3));
}

// A unit square in the y = 0 plane, lifted by a world translation of (0, 1, 0) that the vertex
// targets include.
WorldData pinned_square() {
    WorldData w;
    w.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 2}, {0, 2, 3}});
    w.translation = float3(0, 1, 0);
    return w;
}

TEST(DefaultAnimationTest, VertexTargetsStartFromTheRestPositions) {
    WorldData w = pinned_square();
    const std::vector<uint> pinned = {2, 1};
    // Pins vertices 2 and 1, in that order, with a template that rises one unit per unit of time.
    w.set_pinned_verts_from_indices(pinned, 1e6f, translating(float3(0, 1, 0)));

    std::vector<Animation::PerVertexAnimation> out(5);  // resized, not appended to
    // At t = 0.5, vertex 2 at (1, 0, 1) becomes (1, 0, 1) + (0, 1, 0) + 0.5·(0, 1, 0) = (1, 1.5,
    // 1); the targets keep the pin order rather than vertex order.
    w.update_default_vertex_animations(0.5f, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].vid, 2u);
    expect_near3(out[0].position, float3(1, 1.5f, 1), 1e-6f);
    EXPECT_EQ(out[1].vid, 1u);
    expect_near3(out[1].position, float3(1, 1.5f, 0), 1e-6f);

    // At t = 0 the target is exactly the mesh position plus the world translation.
    w.update_default_vertex_animations(0.0f, out);
    expect_near3(out[0].position, float3(1, 1, 1), 0.0f);
}

TEST(DefaultAnimationTest, PinsWithoutTemplatesGiveNoTargets) {
    WorldData w = pinned_square();
    // Indices appended directly, as the Python call does, carry no template.
    w.fixed_point_indices = {0, 1};
    w.fixed_point_stiffness = {1.0f, 1.0f};
    std::vector<Animation::PerVertexAnimation> out(3);
    w.update_default_vertex_animations(1.0f, out);
    EXPECT_TRUE(out.empty());
}

TEST(DefaultAnimationTest, TemplatesOutsideAReplacedMeshAreRejected) {
    WorldData w = pinned_square();
    w.set_pinned_verts_from_indices({3}, 1.0f, FixedPointDefaultAnimation{});
    w.load_mesh_from_array({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
    std::vector<Animation::PerVertexAnimation> out(1);
    // Vertex 3 lies past the three-vertex replacement mesh, so the update throws before it resizes
    // out.
    EXPECT_THROW(w.update_default_vertex_animations(1.0f, out), std::runtime_error);
    EXPECT_EQ(out.size(), 1u) << "the targets are unchanged";
}

TEST(DefaultAnimationTest, BodyTargetMovesTheTranslationByTheFirstTemplate) {
    WorldData w = pinned_square();
    w.translation = float3(1, 2, 3);
    w.rotation = float3(0.1f, 0.2f, 0.3f);
    w.scale = float3(5.0f);
    w.registration_id = 7;
    w.set_pinned_verts_from_indices({0}, 1.0f, translating(float3(1, 0, 0)));
    w.set_pinned_verts_from_indices({1}, 1.0f, translating(float3(0, 100, 0)));  // not the first: ignored

    Animation::PerBodyAnimation body;
    // dof_index comes from registration_id, and the translation is (1, 2, 3) + 2·(1, 0, 0) = (3,
    // 2, 3), taken from the first template only. The rotation is copied unchanged, and the scale
    // comes out zero even though the world scale is 5.
    w.update_default_body_animations(2.0f, body);
    EXPECT_EQ(body.dof_index, 7u);
    expect_near3(body.translation, float3(3, 2, 3), 1e-6f);
    expect_near3(body.rotation, float3(0.1f, 0.2f, 0.3f), 0.0f);
    expect_near3(body.scale, float3(0.0f), 0.0f);

    WorldData no_pins = pinned_square();
    // With no pinned template there is nothing to drive the body, and the update throws.
    EXPECT_THROW(no_pins.update_default_body_animations(1.0f, body), std::runtime_error);
}

}  // namespace
}  // namespace qrl::Initializer
