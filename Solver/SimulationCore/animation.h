#pragma once
// Animation targets of pinned vertices and pinned rigid bodies, as the solver front end
// keeps them between frames. Vectors are three packed floats.

#include "Solver/Core/float_n.h"

#include <array>

namespace qrl::Animation {

/// Target of one pinned vertex.
struct PerVertexAnimation {
    uint vid = 0;                                    // the vertex's index
    std::array<float, 3> position = {0.0f, 0.0f, 0.0f};  // target position in world space
};

/// Target pose of one pinned rigid body.
struct PerBodyAnimation {
    uint dof_index = 0;                                     // identifies the body
    std::array<float, 3> translation = {0.0f, 0.0f, 0.0f};  // target translation
    std::array<float, 3> rotation = {0.0f, 0.0f, 0.0f};     // Euler angles in radians about x, y, z
    std::array<float, 3> scale = {1.0f, 1.0f, 1.0f};        // target scale per axis
};

}  // namespace qrl::Animation
