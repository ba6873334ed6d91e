#pragma once
// Geometry for broad-phase tests and benchmarks: random triangle soups (uniform,
// clustered, or with many coincident triangles), a crumpled cloth (a grid folded by large
// sinusoidal displacements, so distant parts of the sheet lie close together), a cloth
// folded into three crumpled layers whose middle layer crosses the outer ones during a
// step, the unique edges of a face list, and a per-step motion of the vertices.

#include "Solver/Core/float_n.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace qrl::test {

struct TriangleScene {
    std::vector<float3> x;
    std::vector<uint3> faces;
    std::vector<uint2> edges;
};

/// The edges of a face list, each once as (lower, higher), in ascending order.
inline std::vector<uint2> unique_edges(const std::vector<uint3>& faces) {
    std::vector<std::uint64_t> keys;
    keys.reserve(3 * faces.size());
    for (const uint3& f : faces) {
        for (int k = 0; k < 3; ++k) {
            const uint a = f[k], b = f[(k + 1) % 3];
            keys.push_back((static_cast<std::uint64_t>(std::min(a, b)) << 32) | std::max(a, b));
        }
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<uint2> edges;
    edges.reserve(keys.size());
    for (const std::uint64_t k : keys) edges.emplace_back(static_cast<uint>(k >> 32), static_cast<uint>(k));
    return edges;
}

enum class SoupLayout { uniform, clustered, coincident };

/// n triangles of size about `size` in the unit cube. Clustered: most triangles in a box of
/// 1e-3 around one point, the rest spread out. Coincident: triangles repeat one of eight
/// shapes exactly, so many share their centre.
inline TriangleScene triangle_soup(uint n, SoupLayout layout, std::uint32_t seed, float size = 0.02f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    TriangleScene s;
    for (uint i = 0; i < n; ++i) {
        float3 c(u(rng), u(rng), u(rng));
        float scale = size;
        if (layout == SoupLayout::clustered && i % 8 != 0) {
            c = float3(0.5f) + 1e-3f * float3(u(rng), u(rng), u(rng));
            scale = 1e-4f;
        }
        if (layout == SoupLayout::coincident) {
            std::mt19937 shape_rng(i % 8);
            c = float3(u(shape_rng), u(shape_rng), u(shape_rng));
            for (int k = 0; k < 3; ++k) s.x.push_back(c + scale * float3(u(shape_rng), u(shape_rng), u(shape_rng)));
        } else {
            for (int k = 0; k < 3; ++k) s.x.push_back(c + scale * float3(u(rng), u(rng), u(rng)));
        }
        s.faces.emplace_back(3 * i, 3 * i + 1, 3 * i + 2);
    }
    s.edges = unique_edges(s.faces);
    return s;
}

/// An n x n vertex cloth of side 1 crumpled by folds whose amplitude exceeds their
/// wavelength: 2 (n - 1)^2 faces.
inline TriangleScene crumpled_cloth(uint n) {
    TriangleScene s;
    const float h = 1.0f / static_cast<float>(n - 1);
    for (uint i = 0; i < n; ++i) {
        for (uint j = 0; j < n; ++j) {
            const float a = h * static_cast<float>(j), b = h * static_cast<float>(i);
            const float y = 0.08f * std::sin(37.0f * a + 3.0f * b) + 0.05f * std::sin(23.0f * b - 11.0f * a) +
                            0.02f * std::sin(91.0f * a * b);
            const float dx = 0.04f * std::sin(29.0f * b + 5.0f * a);
            s.x.emplace_back(a + dx, y, b + 0.03f * std::cos(31.0f * a));
        }
    }
    for (uint i = 0; i + 1 < n; ++i) {
        for (uint j = 0; j + 1 < n; ++j) {
            const uint a = i * n + j, b = a + 1, c = a + n, d = c + 1;
            s.faces.emplace_back(a, c, b);
            s.faces.emplace_back(b, c, d);
        }
    }
    s.edges = unique_edges(s.faces);
    return s;
}

/// A cloth folded into three stacked layers, with its start and end positions.
struct LayeredCloth {
    TriangleScene mesh;
    std::vector<float3> x_end;
};

/// A cloth of about `target_faces` triangles with edges of length h, folded (zig-zag, along
/// x) into three layers `spacing` apart in y and crumpled by waves of amplitude 0.2 spacing.
/// During the step the middle layer bulges by 1.5 spacing up and down, so it passes through
/// both outer layers, the outer layers bulge back by half that, the top layer slides by half
/// an edge and every vertex jitters by up to 0.1 h.
inline LayeredCloth layered_cloth(uint target_faces, float h = 5e-3f, float spacing = 4e-3f,
                                  std::uint32_t seed = 1) {
    // 2 (3m - 1)(m - 1) faces, about 6 m^2.
    const uint m = std::max(2u, static_cast<uint>(std::lround(std::sqrt(target_faces / 6.0))));
    const uint nu = 3 * m, nw = m;
    const float wave = 2.0f * 3.14159265f / (24.0f * h);  // folds of 24 edges
    LayeredCloth c;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> jitter(-0.1f * h, 0.1f * h);
    for (uint i = 0; i < nu; ++i) {
        const uint layer = i / m, a = i % m;
        const float x = h * static_cast<float>(layer == 1 ? m - 1 - a : a);
        for (uint j = 0; j < nw; ++j) {
            const float z = h * static_cast<float>(j);
            const float phase = 1.7f * static_cast<float>(layer);
            const float crumple = 0.2f * spacing * std::sin(wave * x + phase) * std::cos(0.7f * wave * z - phase);
            const float3 p(x + 0.2f * h * std::sin(0.5f * wave * z + phase), spacing * static_cast<float>(layer) + crumple,
                           z + 0.2f * h * std::sin(0.6f * wave * x));
            const float bulge = 1.5f * spacing * std::sin(0.8f * wave * x) * std::sin(0.9f * wave * z + 0.3f);
            float3 d(jitter(rng), jitter(rng), jitter(rng));
            d.y += layer == 1 ? bulge : -0.5f * bulge;
            if (layer == 2) d.x += 0.5f * h;
            c.mesh.x.push_back(p);
            c.x_end.push_back(p + d);
        }
    }
    for (uint i = 0; i + 1 < nu; ++i) {
        for (uint j = 0; j + 1 < nw; ++j) {
            const uint a = i * nw + j, b = a + 1, cc = a + nw, d = cc + 1;
            c.mesh.faces.emplace_back(a, cc, b);
            c.mesh.faces.emplace_back(b, cc, d);
        }
    }
    c.mesh.edges = unique_edges(c.mesh.faces);
    return c;
}

/// The positions moved by a random displacement of at most `step` per axis.
inline std::vector<float3> moved(const std::vector<float3>& x, float step, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-step, step);
    std::vector<float3> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] + float3(u(rng), u(rng), u(rng));
    return y;
}

}  // namespace qrl::test
