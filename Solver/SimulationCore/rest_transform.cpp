#include "Solver/SimulationCore/rest_transform.h"

#include <cmath>

namespace qrl::Initializer {

float4x4 make_rest_transform(const float3& t, const float3& r, const float3& s) {
    // glm matrices are indexed m[column][row].
    float4x4 T(1.0f);
    T[3] = float4(t.x, t.y, t.z, 1.0f);

    const float ca = std::cos(r.x), sa = std::sin(r.x);
    float4x4 Rx(1.0f);  // rows [1, 0, 0; 0, c, s; 0, -s, c]
    Rx[1][1] = ca;
    Rx[2][1] = sa;
    Rx[1][2] = -sa;
    Rx[2][2] = ca;

    const float cb = std::cos(r.y), sb = std::sin(r.y);
    float4x4 Ry(1.0f);  // rows [c, 0, -s; 0, 1, 0; s, 0, c]
    Ry[0][0] = cb;
    Ry[2][0] = -sb;
    Ry[0][2] = sb;
    Ry[2][2] = cb;

    const float cc = std::cos(r.z), sc = std::sin(r.z);
    float4x4 Rz(1.0f);  // rows [c, -s, 0; s, c, 0; 0, 0, 1]
    Rz[0][0] = cc;
    Rz[1][0] = -sc;
    Rz[0][1] = sc;
    Rz[1][1] = cc;

    float4x4 S(1.0f);
    S[0][0] = s.x;
    S[1][1] = s.y;
    S[2][2] = s.z;

    return T * Rx * Ry * Rz * S;
}

}  // namespace qrl::Initializer
