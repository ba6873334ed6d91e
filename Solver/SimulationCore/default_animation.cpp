/*
 * Evaluates scripted pinned-vertex motion. animate_fixed_point moves a point by one template at
 * time t. The two WorldData methods apply it to the object's rest-transformed positions: once per
 * pinned vertex, or, for a body target, once to the transformed origin using the first template.
 */
#include "Solver/SimulationCore/default_animation.h"

#include "Solver/SimulationCore/rest_transform.h"
#include "Solver/SimulationCore/world_data.h"

#include <cmath>
#include <fmt/format.h>
#include <stdexcept>

namespace qrl::Initializer {

float3 animate_fixed_point(const FixedPointDefaultAnimation& anim, float t, float3 p) {
    if (anim.use_scale) p = p * (1.0f + t * (anim.scale - 1.0f));
    if (anim.use_rotate) {
        // Degrees to radians; example: rotAngVelDeg 90 at t = 1 gives theta ≈ 1.5708.
        const float theta = t * anim.rotAngVelDeg / 180.0f * 3.1415927f;
        // A zero angle skips the rotation, so a zero axis is never normalised in that case.
        if (theta != 0.0f) {
            // Rodrigues: R v = c v + s (a x v) + (1 - c) a (a . v), a the unit axis.
            const float3 a = anim.rotAxis / glm::length(anim.rotAxis);
            const float c = std::cos(theta);
            const float s = std::sin(theta);
            // Rotating v = p - rotCenter and adding the centre back turns p about the axis through
            // rotCenter rather than through the origin.
            const float3 v = p - anim.rotCenter;
            p = c * v + s * glm::cross(a, v) + (1.0f - c) * glm::dot(a, v) * a + anim.rotCenter;
        }
    }
    if (anim.use_translate) p = p + t * anim.translate;
    return p;
}

void WorldData::update_default_vertex_animations(float t, std::vector<Animation::PerVertexAnimation>& out) const {
    for (const FixedPointDefaultAnimation& anim : fixed_point_animations) {
        // Every index is checked before out is resized, so a bad index throws with out unchanged.
        if (anim.vid >= mesh.positions.size()) {
            throw std::runtime_error(fmt::format("Pinned vertex {} of mesh '{}' lies outside its {} vertices.",
                                                 anim.vid, name, mesh.positions.size()));
        }
    }
    const float4x4 m = make_rest_transform(translation, rotation, scale);
    out.resize(fixed_point_animations.size());
    for (std::size_t k = 0; k < fixed_point_animations.size(); ++k) {
        const FixedPointDefaultAnimation& anim = fixed_point_animations[k];
        const auto& rest = mesh.positions[anim.vid];
        // The rest transform is applied first, so the scaling and the rotation centre act on the
        // transformed position.
        const float3 p = animate_fixed_point(anim, t, apply_rest_transform(m, float3(rest[0], rest[1], rest[2])));
        out[k] = Animation::PerVertexAnimation{anim.vid, {p.x, p.y, p.z}};
    }
}

void WorldData::update_default_body_animations(float t, Animation::PerBodyAnimation& out) const {
    if (fixed_point_animations.empty()) {
        throw std::runtime_error(fmt::format("Mesh '{}' has no scripted motion for its body target.", name));
    }
    const float4x4 m = make_rest_transform(translation, rotation, scale);
    // Only the first template drives the body.
    const float3 p = animate_fixed_point(fixed_point_animations.front(), t, apply_rest_transform(m, float3(0.0f)));
    out.dof_index = registration_id;
    out.translation = {p.x, p.y, p.z};
    out.rotation = {rotation.x, rotation.y, rotation.z};
    out.scale = {0.0f, 0.0f, 0.0f};
}

}  // namespace qrl::Initializer
