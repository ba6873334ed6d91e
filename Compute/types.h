/*
 * Defines the scalar, vector and matrix aliases of the kernel language over glm's aligned types,
 * and pins their sizes and alignments with static asserts. It adds make_ helpers that build
 * vectors and matrices, and fmt formatters that print them. The GLM_FORCE macros are defined
 * before glm is included, because they select the aligned types that the asserts check.
 */
#pragma once
// Vector and matrix types of the kernel language. They are glm's aligned types, so a
// float3 occupies 16 bytes and a float3x3 three 16-byte columns: host vectors and device
// buffers hold the same bytes. Matrices are column-major: m[i][j] is column i, row j.

#ifndef GLM_FORCE_SSE2
#define GLM_FORCE_SSE2
#endif
#ifndef GLM_FORCE_ALIGNED_GENTYPES
#define GLM_FORCE_ALIGNED_GENTYPES
#endif
#include <glm/glm.hpp>
#include <glm/gtc/type_aligned.hpp>

#include <cstdint>
#include <fmt/format.h>

namespace compute {
// The inline namespace makes compute::float3 and compute::types::float3 name the same type.
inline namespace types {

using uint = std::uint32_t;
using uint64 = std::uint64_t;
using int64 = std::int64_t;
using ushort = std::uint16_t;

using float2 = glm::aligned_vec2;
using float3 = glm::aligned_vec3;
using float4 = glm::aligned_vec4;
using int2 = glm::aligned_ivec2;
using int3 = glm::aligned_ivec3;
using int4 = glm::aligned_ivec4;
using uint2 = glm::aligned_uvec2;
using uint3 = glm::aligned_uvec3;
using uint4 = glm::aligned_uvec4;
using bool2 = glm::aligned_bvec2;
using bool3 = glm::aligned_bvec3;
using bool4 = glm::aligned_bvec4;
using float2x2 = glm::aligned_mat2;
using float3x3 = glm::aligned_mat3;
using float4x4 = glm::aligned_mat4;

// A glm configuration that changed any layout fails to compile here, instead of silently changing
// the bytes that host vectors and buffers share.
static_assert(sizeof(float2) == 8 && alignof(float2) == 8);
static_assert(sizeof(float3) == 16 && alignof(float3) == 16);
static_assert(sizeof(float4) == 16 && alignof(float4) == 16);
static_assert(sizeof(uint2) == 8 && alignof(uint2) == 8);
static_assert(sizeof(uint3) == 16 && alignof(uint3) == 16);
static_assert(sizeof(uint4) == 16 && alignof(uint4) == 16);
static_assert(sizeof(int3) == 16 && alignof(int3) == 16);
// Two 8-byte columns: 16 bytes with 8-byte alignment.
static_assert(sizeof(float2x2) == 16 && alignof(float2x2) == 8);
// Three float3 columns of 16 bytes each, padding included: 48 bytes.
static_assert(sizeof(float3x3) == 48 && alignof(float3x3) == 16);
static_assert(sizeof(float4x4) == 64 && alignof(float4x4) == 16);

// The single-scalar form fills every component, e.g. make_float3(2) is (2, 2, 2). With no argument
// the components are 0.
inline float2 make_float2(float s = 0.0f) { return float2(s); }
inline float2 make_float2(float x, float y) { return float2(x, y); }
inline float3 make_float3(float s = 0.0f) { return float3(s); }
inline float3 make_float3(float x, float y, float z) { return float3(x, y, z); }
inline float4 make_float4(float s = 0.0f) { return float4(s); }
inline float4 make_float4(float x, float y, float z, float w) { return float4(x, y, z, w); }
// Appends w to a float3, e.g. make_float4(make_float3(1, 2, 3), 1) is (1, 2, 3, 1).
inline float4 make_float4(const float3& v, float w) { return float4(v.x, v.y, v.z, w); }
inline uint2 make_uint2(uint s = 0u) { return uint2(s); }
inline uint2 make_uint2(uint x, uint y) { return uint2(x, y); }
inline uint3 make_uint3(uint s = 0u) { return uint3(s); }
inline uint3 make_uint3(uint x, uint y, uint z) { return uint3(x, y, z); }
inline uint4 make_uint4(uint s = 0u) { return uint4(s); }
inline uint4 make_uint4(uint x, uint y, uint z, uint w) { return uint4(x, y, z, w); }
inline int2 make_int2(int x, int y) { return int2(x, y); }
inline int3 make_int3(int x, int y, int z) { return int3(x, y, z); }
inline int4 make_int4(int x, int y, int z, int w) { return int4(x, y, z, w); }
/// Diagonal matrix with s on the diagonal (identity for s = 1).
inline float2x2 make_float2x2(float s = 1.0f) { return float2x2(s); }
// s goes on the diagonal and 0 elsewhere; the default s = 1 gives the identity.
inline float3x3 make_float3x3(float s = 1.0f) { return float3x3(s); }
inline float4x4 make_float4x4(float s = 1.0f) { return float4x4(s); }
/// 3x3 matrix from its three columns.
inline float3x3 make_float3x3(const float3& c0, const float3& c1, const float3& c2) {
    // c0, c1 and c2 become m[0], m[1] and m[2], in column-major order.
    return float3x3(c0, c1, c2);
}

}  // namespace types
}  // namespace compute

// fmt formatters: vectors print as "(x, y, z)", matrices as their columns "[(..), (..)]".
template <glm::length_t L, typename T, glm::qualifier Q>
struct fmt::formatter<glm::vec<L, T, Q>> : fmt::formatter<T> {
    // The format spec is parsed by the inherited formatter<T> and applied to each component. For
    // example, "{:.1f}" on (1, 2, 3) prints "(1.0, 2.0, 3.0)". advance_to hands the current output
    // position to the inherited formatter before each component.
    template <typename Ctx>
    auto format(const glm::vec<L, T, Q>& v, Ctx& ctx) const -> decltype(ctx.out()) {
        auto out = ctx.out();
        *out++ = '(';
        for (glm::length_t i = 0; i < L; ++i) {
            if (i) { *out++ = ','; *out++ = ' '; }
            ctx.advance_to(out);
            out = fmt::formatter<T>::format(v[i], ctx);
        }
        *out++ = ')';
        return out;
    }
};

// Each column is printed through the vector formatter, so one spec reaches every element. The 2x2
// identity prints "[(1, 0), (0, 1)]".
template <glm::length_t C, glm::length_t R, typename T, glm::qualifier Q>
struct fmt::formatter<glm::mat<C, R, T, Q>> : fmt::formatter<glm::vec<R, T, Q>> {
    template <typename Ctx>
    auto format(const glm::mat<C, R, T, Q>& m, Ctx& ctx) const -> decltype(ctx.out()) {
        auto out = ctx.out();
        *out++ = '[';
        for (glm::length_t i = 0; i < C; ++i) {
            if (i) { *out++ = ','; *out++ = ' '; }
            ctx.advance_to(out);
            out = fmt::formatter<glm::vec<R, T, Q>>::format(m[i], ctx);
        }
        *out++ = ']';
        return out;
    }
};
