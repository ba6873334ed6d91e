/*
 * Turns pin requests into entries of a WorldData's fixed-point arrays. add_fixed_point_info
 * dispatches on the request method to an explicit index list, a predicate over indices, or a
 * region of the object's normalised bounding box tested with fixed_region_contains. Each of these
 * three paths finishes selecting or validating before appending, and every append goes through
 * append_pin, so the index, stiffness and animation arrays grow together. Pins only accumulate: a
 * vertex chosen by two requests is listed twice.
 */
#include "Solver/SimulationCore/fixed_points.h"

#include "Solver/SimulationCore/world_data.h"
#include "Solver/Utils/cpu_parallel.h"

#include <array>
#include <fmt/format.h>
#include <stdexcept>
#include <utility>

namespace qrl::Initializer {

FixedPointsType parse_fixed_method_py(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, FixedPointsType>, 13> kNames{{
        {"None", FixedPointsType::None},
        {"FromIndices", FixedPointsType::FromIndices},
        {"FromFunction", FixedPointsType::FromFunction},
        {"Left", FixedPointsType::Left},
        {"Right", FixedPointsType::Right},
        {"Front", FixedPointsType::Front},
        {"Back", FixedPointsType::Back},
        {"Up", FixedPointsType::Up},
        {"Down", FixedPointsType::Down},
        {"LeftFront", FixedPointsType::LeftFront},
        {"LeftBack", FixedPointsType::LeftBack},
        {"RightFront", FixedPointsType::RightFront},
        {"RightBack", FixedPointsType::RightBack},
    }};
    // Exact, case-sensitive comparison: "Left" gives Left, but "left" falls through to All and
    // pins every vertex.
    for (const auto& [text, method] : kNames) {
        if (text == name) return method;
    }
    return FixedPointsType::All;
}

bool fixed_region_contains(FixedPointsType method, const float3& u, float r) {
    // E.g. r = 0.1: x = 0.05 is left, x = 0.95 is right, and x = 0.1 is neither, because the
    // comparisons are strict.
    const float hi = 1.0f - r;
    const bool left = u.x < r, right = u.x > hi;
    const bool down = u.y < r, up = u.y > hi;
    const bool z_low = u.z < r, z_high = u.z > hi;
    // The two-sided Left/Right selectors take the opposite z side from Front/Back:
    // LeftFront and RightFront select z > 1 - r, LeftBack and RightBack z < r.
    switch (method) {
        case FixedPointsType::Left: return left;
        case FixedPointsType::Right: return right;
        case FixedPointsType::Front: return z_low;
        case FixedPointsType::Back: return z_high;
        case FixedPointsType::Up: return up;
        case FixedPointsType::Down: return down;
        case FixedPointsType::LeftUp: return up && left;
        case FixedPointsType::LeftDown: return down && left;
        case FixedPointsType::LeftFront: return z_high && left;
        case FixedPointsType::LeftBack: return z_low && left;
        case FixedPointsType::RightUp: return up && right;
        case FixedPointsType::RightDown: return down && right;
        case FixedPointsType::RightFront: return z_high && right;
        case FixedPointsType::RightBack: return z_low && right;
        case FixedPointsType::FrontUp: return up && z_low;
        case FixedPointsType::FrontDown: return down && z_low;
        case FixedPointsType::BackUp: return up && z_high;
        case FixedPointsType::BackDown: return down && z_high;
        case FixedPointsType::All: return true;
        // None, FromIndices and FromFunction are not regions and select nothing here.
        default: return false;
    }
}

namespace {

void append_pin(WorldData& world, uint vid, float stiffness, const FixedPointDefaultAnimation& animation) {
    world.fixed_point_indices.push_back(vid);
    world.fixed_point_stiffness.push_back(stiffness);
    FixedPointDefaultAnimation pinned = animation;
    // Each entry carries its own vertex id in a copy of the shared motion template.
    pinned.vid = vid;
    world.fixed_point_animations.push_back(pinned);
}

struct Bounds {
    float3 lo;
    float3 hi;
};

}  // namespace

void WorldData::add_fixed_point_info(const MakeFixedPointsInterface& request, float stiffness) {
    // The numeric value serves both the region range test and the error message.
    const auto method = static_cast<uint>(request.method);
    if (request.method == FixedPointsType::FromIndices) {
        // A source holding the wrong alternative or a null pointer makes the request do nothing;
        // the list is copied before use.
        if (const auto* const* list = std::get_if<const std::vector<uint>*>(&request.source); list && *list) {
            const std::vector<uint> indices = **list;
            set_pinned_verts_from_indices(indices, stiffness, request.fixed_info);
        }
    } else if (request.method == FixedPointsType::FromFunction) {
        // An empty std::function is also skipped silently.
        if (const auto* const* fn = std::get_if<const std::function<bool(uint)>*>(&request.source);
            fn && *fn && **fn) {
            const std::function<bool(uint)> pred = **fn;
            set_pinned_verts_from_functions(pred, stiffness, request.fixed_info);
        }
    } else if (method >= static_cast<uint>(FixedPointsType::Left) && method <= static_cast<uint>(FixedPointsType::All)) {
        const FixedPointsType region = request.method;
        const float r = request.range;
        set_pinned_verts_from_norm_position([region, r](const float3& u) { return fixed_region_contains(region, u, r); },
                                            stiffness, request.fixed_info);
    } else {
        // None and any value above All end here.
        throw std::runtime_error(fmt::format("Unsupported FixedPointsType {} in provided fix point info.", method));
    }
}

void WorldData::set_pinned_verts_from_indices(const std::vector<uint>& indices, float stiffness,
                                              const FixedPointDefaultAnimation& animation) {
    const std::size_t num_vertices = mesh.positions.size();
    for (const uint vid : indices) {
        // All indices are checked first, so one out-of-range index throws with no pins added;
        // duplicate indices are each appended.
        if (vid >= num_vertices) {
            throw std::runtime_error(fmt::format("Cannot pin vertex {} of mesh '{}': it has only {} vertices.", vid,
                                                 name, num_vertices));
        }
    }
    for (const uint vid : indices) append_pin(*this, vid, stiffness, animation);
}

void WorldData::set_pinned_verts_from_functions(const std::function<bool(uint)>& pred, float stiffness,
                                                const FixedPointDefaultAnimation& animation) {
    // Selected first and appended together, so a predicate that throws leaves no pins behind.
    const auto n = static_cast<uint>(mesh.positions.size());
    std::vector<uint> selected;
    // The predicate is called on each vertex in ascending order.
    for (uint i = 0; i < n; ++i) {
        if (pred(i)) selected.push_back(i);
    }
    for (const uint i : selected) append_pin(*this, i, stiffness, animation);
}

void WorldData::set_pinned_verts_from_norm_position(const std::function<bool(const float3&)>& pred, float stiffness,
                                                    const FixedPointDefaultAnimation& animation) {
    const auto n = static_cast<uint>(mesh.positions.size());
    // Without this return the reduction would yield the empty box, whose lo exceeds its hi.
    if (n == 0) return;
    const auto& positions = mesh.positions;

    // One partial box per block of 256 positions, combined in block order on this thread.
    constexpr float kFloatMax = 3.4028235e38f;
    // The identity box: a min or max with any finite point replaces both corners.
    const Bounds empty{float3(kFloatMax), float3(-kFloatMax)};
    const Bounds box = CpuParallel::parallel_for_and_reduce<Bounds>(
        0, n,
        [&](uint i) {
            const float3 p(positions[i][0], positions[i][1], positions[i][2]);
            return Bounds{p, p};
        },
        [](const Bounds& a, const Bounds& b) { return Bounds{glm::min(a.lo, b.lo), glm::max(a.hi, b.hi)}; }, empty,
        256);

    // Each axis extent is floored at 1e-4, so a flat object stays finite. E.g. cloth with zero y
    // extent has u.y = 0 everywhere, so Down selects every vertex and Up none.
    const float3 extent = glm::max(box.hi - box.lo, float3(1e-4f));
    const float3 inv_extent = 1.0f / extent;
    std::vector<uint> selected;
    for (uint i = 0; i < n; ++i) {
        const float3 p(positions[i][0], positions[i][1], positions[i][2]);
        // u maps the box to [0, 1] per axis; e.g. lo = (-1,0,0), hi = (1,2,2) sends (0,1,1) to
        // (0.5, 0.5, 0.5).
        if (pred((p - box.lo) * inv_extent)) selected.push_back(i);
    }
    for (const uint i : selected) append_pin(*this, i, stiffness, animation);
}

}  // namespace qrl::Initializer
