#pragma once
// Requests to pin vertices of a scene object: the selection methods (explicit indices, a
// predicate, or a named region of the object's bounding box) and the request record.

#include "Solver/SimulationCore/default_animation.h"

#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>
#include <vector>

namespace qrl::Initializer {

/// How a request selects vertices. The region methods compare the vertex's coordinates
/// normalised to the bounding box, (x, y, z) in [0, 1], with the request's range r.
enum class FixedPointsType : std::uint32_t {
    None = 0,          // rejected
    FromIndices = 1,   // the caller's index list
    FromFunction = 2,  // the caller's predicate over vertex indices
    Left = 3,          // x < r
    Right = 4,         // x > 1 - r
    Front = 5,         // z < r
    Back = 6,          // z > 1 - r
    Up = 7,            // y > 1 - r
    Down = 8,          // y < r
    LeftUp = 9,        // y > 1 - r and x < r
    LeftDown = 10,     // y < r and x < r
    LeftFront = 11,    // z > 1 - r and x < r
    LeftBack = 12,     // z < r and x < r
    RightUp = 13,      // y > 1 - r and x > 1 - r
    RightDown = 14,    // y < r and x > 1 - r
    RightFront = 15,   // z > 1 - r and x > 1 - r
    RightBack = 16,    // z < r and x > 1 - r
    FrontUp = 17,      // y > 1 - r and z < r
    FrontDown = 18,    // y < r and z < r
    BackUp = 19,       // y > 1 - r and z > 1 - r
    BackDown = 20,     // y < r and z > 1 - r
    All = 21,          // every vertex
};

/// The caller's index list (FromIndices) or predicate (FromFunction); not owned, and kept
/// alive by the caller while the request is applied. Empty for every other method.
using FixedPointsSource =
    std::variant<std::monostate, const std::vector<uint>*, const std::function<bool(uint)>*>;

/// A request to pin vertices of one object.
struct MakeFixedPointsInterface {
    FixedPointsType method = FixedPointsType::All;
    FixedPointDefaultAnimation fixed_info;  // motion template copied to every selected vertex
    float range = 0.001f;                   // region size r in normalised units
    FixedPointsSource source;
};

/// Method name -> method, exact and case-sensitive. Only None, FromIndices, FromFunction,
/// Left, Right, Front, Back, Up, Down, LeftFront, LeftBack, RightFront and RightBack have
/// names; any other text (including "All") gives All.
FixedPointsType parse_fixed_method_py(std::string_view name);

/// Whether normalised coordinates u lie in the region of a region method (Left .. All)
/// with range r. Comparisons are strict.
bool fixed_region_contains(FixedPointsType method, const float3& u, float r);

}  // namespace qrl::Initializer
