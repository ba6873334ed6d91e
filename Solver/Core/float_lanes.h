#pragma once
// Four floats worked on side by side, one per lane, so a formula written once over a
// number type T runs on one value (T = float) or on four independent values at once
// (T = FloatLanes). Every operation is the lane-wise IEEE operation of its scalar form
// (+, −, ×, ÷, √ are correctly rounded either way), so each lane gives the same bits as
// the float form of the same formula. Branches are written as select(condition, a, b):
// both sides are computed and one is kept per lane.
//
// On x86-64 a FloatLanes is one SSE register (SSE2 is part of the base architecture);
// elsewhere it is four floats and a loop.

#include "Solver/Core/float_n.h"

#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QRL_FLOAT_LANES_SSE 1
#else
#define QRL_FLOAT_LANES_SSE 0
#endif

namespace qrl {

inline constexpr int float_lane_count = 4;

#if QRL_FLOAT_LANES_SSE

struct FloatLanes {
    __m128 v;

    FloatLanes() = default;
    explicit FloatLanes(__m128 lanes) : v(lanes) {}
    /// The same value in every lane.
    FloatLanes(float x) : v(_mm_set1_ps(x)) {}  // NOLINT: broadcasting constants keeps formulas readable
};

/// Per lane whether a comparison held.
struct LaneMask {
    __m128 v;
};

inline FloatLanes operator+(FloatLanes a, FloatLanes b) { return FloatLanes(_mm_add_ps(a.v, b.v)); }
inline FloatLanes operator-(FloatLanes a, FloatLanes b) { return FloatLanes(_mm_sub_ps(a.v, b.v)); }
inline FloatLanes operator*(FloatLanes a, FloatLanes b) { return FloatLanes(_mm_mul_ps(a.v, b.v)); }
inline FloatLanes operator/(FloatLanes a, FloatLanes b) { return FloatLanes(_mm_div_ps(a.v, b.v)); }
inline FloatLanes lane_sqrt(FloatLanes a) { return FloatLanes(_mm_sqrt_ps(a.v)); }
inline LaneMask operator<(FloatLanes a, FloatLanes b) { return {_mm_cmplt_ps(a.v, b.v)}; }
inline LaneMask operator!(LaneMask m) { return {_mm_xor_ps(m.v, _mm_castsi128_ps(_mm_set1_epi32(-1)))}; }
/// Per lane a where m holds, b elsewhere.
inline FloatLanes select(LaneMask m, FloatLanes a, FloatLanes b) {
    return FloatLanes(_mm_or_ps(_mm_and_ps(m.v, a.v), _mm_andnot_ps(m.v, b.v)));
}

/// Four consecutive floats from memory (any alignment), and back.
inline FloatLanes load_lanes(const float* p) { return FloatLanes(_mm_loadu_ps(p)); }
inline void store_lanes(float* p, FloatLanes a) { _mm_storeu_ps(p, a.v); }

/// Lane i of rows[j] becomes lane j of lanes[i]: four records of four floats (one per
/// row) turn into four values per lane, and back with the other overload.
inline void transpose_lanes(const float4 (&rows)[4], FloatLanes (&lanes)[4]) {
    __m128 r0 = _mm_load_ps(&rows[0].x), r1 = _mm_load_ps(&rows[1].x);
    __m128 r2 = _mm_load_ps(&rows[2].x), r3 = _mm_load_ps(&rows[3].x);
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    lanes[0] = FloatLanes(r0);
    lanes[1] = FloatLanes(r1);
    lanes[2] = FloatLanes(r2);
    lanes[3] = FloatLanes(r3);
}
inline void transpose_lanes(const FloatLanes (&lanes)[4], float4 (&rows)[4]) {
    __m128 r0 = lanes[0].v, r1 = lanes[1].v, r2 = lanes[2].v, r3 = lanes[3].v;
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    _mm_store_ps(&rows[0].x, r0);
    _mm_store_ps(&rows[1].x, r1);
    _mm_store_ps(&rows[2].x, r2);
    _mm_store_ps(&rows[3].x, r3);
}

#else

struct FloatLanes {
    float v[float_lane_count];

    FloatLanes() = default;
    FloatLanes(float x) : v{x, x, x, x} {}  // NOLINT: broadcasting constants keeps formulas readable
};

struct LaneMask {
    bool v[float_lane_count];
};

template <typename Op>
FloatLanes lane_wise(FloatLanes a, FloatLanes b, Op op) {
    FloatLanes r;
    for (int i = 0; i < float_lane_count; ++i) r.v[i] = op(a.v[i], b.v[i]);
    return r;
}
inline FloatLanes operator+(FloatLanes a, FloatLanes b) {
    return lane_wise(a, b, [](float x, float y) { return x + y; });
}
inline FloatLanes operator-(FloatLanes a, FloatLanes b) {
    return lane_wise(a, b, [](float x, float y) { return x - y; });
}
inline FloatLanes operator*(FloatLanes a, FloatLanes b) {
    return lane_wise(a, b, [](float x, float y) { return x * y; });
}
inline FloatLanes operator/(FloatLanes a, FloatLanes b) {
    return lane_wise(a, b, [](float x, float y) { return x / y; });
}
inline FloatLanes lane_sqrt(FloatLanes a) {
    for (float& x : a.v) x = std::sqrt(x);
    return a;
}
inline LaneMask operator<(FloatLanes a, FloatLanes b) {
    LaneMask m;
    for (int i = 0; i < float_lane_count; ++i) m.v[i] = a.v[i] < b.v[i];
    return m;
}
inline LaneMask operator!(LaneMask m) {
    for (bool& x : m.v) x = !x;
    return m;
}
inline FloatLanes select(LaneMask m, FloatLanes a, FloatLanes b) {
    for (int i = 0; i < float_lane_count; ++i) a.v[i] = m.v[i] ? a.v[i] : b.v[i];
    return a;
}

inline FloatLanes load_lanes(const float* p) {
    FloatLanes r;
    for (int i = 0; i < float_lane_count; ++i) r.v[i] = p[i];
    return r;
}
inline void store_lanes(float* p, FloatLanes a) {
    for (int i = 0; i < float_lane_count; ++i) p[i] = a.v[i];
}

inline void transpose_lanes(const float4 (&rows)[4], FloatLanes (&lanes)[4]) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) lanes[i].v[j] = rows[j][i];
    }
}
inline void transpose_lanes(const FloatLanes (&lanes)[4], float4 (&rows)[4]) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) rows[j][i] = lanes[i].v[j];
    }
}

#endif

/// The float forms, so formulas over T read the same for one value and for four.
inline float lane_sqrt(float a) { return std::sqrt(a); }
inline float select(bool m, float a, float b) { return m ? a : b; }

/// a() where m holds, b() elsewhere. For one value only the chosen side is computed; for
/// lanes both are, and select (found for the result type) keeps one per lane.
template <typename A, typename B>
auto choose(bool m, A&& a, B&& b) -> decltype(a()) {
    return m ? a() : b();
}
template <typename A, typename B>
auto choose(LaneMask m, A&& a, B&& b) -> decltype(a()) {
    return select(m, a(), b());
}

}  // namespace qrl
