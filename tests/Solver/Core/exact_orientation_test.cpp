#include "Solver/Core/exact_orientation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>

namespace qrl {
namespace {

/// A signed 768-bit integer in two's complement (24 little-endian 32-bit words), enough for
/// orient3d of floats from 2^-150 (subnormals included) to 2^50 scaled to integers: the
/// oracle computes the determinant of the coordinate differences with no rounding at all.
struct BigInt {
    static constexpr int words = 24;
    std::array<std::uint32_t, words> w{};

    static BigInt from(std::int64_t v) {
        BigInt r;
        const std::uint64_t u = static_cast<std::uint64_t>(v);
        r.w[0] = static_cast<std::uint32_t>(u);
        r.w[1] = static_cast<std::uint32_t>(u >> 32);
        for (int k = 2; k < words; ++k) r.w[k] = v < 0 ? 0xFFFFFFFFu : 0u;
        return r;
    }
    bool negative() const { return (w[words - 1] >> 31) != 0; }
    int sign() const {
        if (negative()) return -1;
        return std::any_of(w.begin(), w.end(), [](std::uint32_t x) { return x != 0; }) ? 1 : 0;
    }
    BigInt operator+(const BigInt& o) const {
        BigInt r;
        std::uint64_t carry = 0;
        for (int k = 0; k < words; ++k) {
            const std::uint64_t s = std::uint64_t(w[k]) + o.w[k] + carry;
            r.w[k] = static_cast<std::uint32_t>(s);
            carry = s >> 32;
        }
        return r;
    }
    BigInt operator-() const {
        BigInt r;
        for (int k = 0; k < words; ++k) r.w[k] = ~w[k];
        return r + from(1);
    }
    BigInt operator-(const BigInt& o) const { return *this + (-o); }
    BigInt operator*(const BigInt& o) const {
        const BigInt a = negative() ? -*this : *this;
        const BigInt b = o.negative() ? -o : o;
        BigInt r;
        for (int i = 0; i < words; ++i) {
            std::uint64_t carry = 0;
            for (int j = 0; i + j < words; ++j) {
                const std::uint64_t s = std::uint64_t(a.w[i]) * b.w[j] + r.w[i + j] + carry;
                r.w[i + j] = static_cast<std::uint32_t>(s);
                carry = s >> 32;
            }
        }
        return negative() != o.negative() ? -r : r;
    }
    /// this · 2^k for k ≥ 0.
    BigInt shifted(int k) const {
        BigInt r;
        const int words_shift = k / 32, bits = k % 32;
        for (int i = words - 1; i >= 0; --i) {
            const int src = i - words_shift;
            if (src < 0) continue;
            std::uint64_t v = std::uint64_t(w[src]) << bits;
            if (bits != 0 && src > 0) v |= std::uint64_t(w[src - 1]) >> (32 - bits);
            r.w[i] = static_cast<std::uint32_t>(v);
        }
        return r;
    }
};

/// Exponent floor of the oracle: every coordinate is an integer multiple of 2^-kScale.
constexpr int kScale = 150;

/// f · 2^kScale as an integer (f must be a multiple of 2^-kScale).
BigInt scaled(float f) {
    if (f == 0.0f) return BigInt::from(0);
    int e = 0;
    const double m = std::frexp(static_cast<double>(f), &e);  // f = m · 2^e, 0.5 ≤ |m| < 1
    auto mantissa = static_cast<std::int64_t>(std::ldexp(m, 24));
    int shift = e - 24 + kScale;
    for (; shift < 0 && mantissa % 2 == 0; mantissa /= 2) ++shift;
    EXPECT_GE(shift, 0) << f;
    return BigInt::from(mantissa).shifted(shift);
}

/// The exact sign of orient3d(a, b, c, d) = (d − a)·((b − a) × (c − a)) in integers.
int oracle_orient3d(const float3& a, const float3& b, const float3& c, const float3& d) {
    BigInt u[3], v[3], t[3];
    for (int k = 0; k < 3; ++k) {
        u[k] = scaled(b[k]) - scaled(a[k]);
        v[k] = scaled(c[k]) - scaled(a[k]);
        t[k] = scaled(d[k]) - scaled(a[k]);
    }
    const BigInt nx = u[1] * v[2] - u[2] * v[1];
    const BigInt ny = u[2] * v[0] - u[0] * v[2];
    const BigInt nz = u[0] * v[1] - u[1] * v[0];
    return (t[0] * nx + t[1] * ny + t[2] * nz).sign();
}

TEST(ExactOrientation, OracleSelfCheck) {
    const float3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    EXPECT_EQ(oracle_orient3d(a, b, c, float3(0, 0, 1)), 1);
    EXPECT_EQ(oracle_orient3d(a, b, c, float3(0, 0, -0x1p-60f)), -1);
    EXPECT_EQ(oracle_orient3d(a, b, c, float3(3, 7, 0)), 0);
}

/// A float m · 2^e with a random 24-bit mantissa m and e in [lo, hi].
float random_float(std::mt19937& rng, int lo, int hi) {
    std::uniform_int_distribution<int> mantissa(-(1 << 24) + 1, (1 << 24) - 1);
    std::uniform_int_distribution<int> exponent(lo, hi);
    return std::ldexp(static_cast<float>(mantissa(rng)), exponent(rng) - 24);
}

// The exact sign against the integer oracle on generic points with exponents 80 bits apart
// (their differences are not exact in double), on points exactly in one plane (small
// integers, scaled and moved far from the origin), and on those points moved by one unit in
// the last place: zero, and a sign only exact arithmetic decides.
TEST(ExactOrientation, ExactSignAgreesWithIntegerArithmetic) {
    std::mt19937 rng(12345);
    int zeros = 0, undecided_by_filter = 0;
    const auto check = [&](const float3& a, const float3& b, const float3& c, const float3& d) {
        const int expected = oracle_orient3d(a, b, c, d);
        ASSERT_EQ(orient3d_exact_sign(a, b, c, d), expected)
            << a.x << " " << a.y << " " << a.z << " | " << b.x << " " << b.y << " " << b.z << " | " << c.x << " "
            << c.y << " " << c.z << " | " << d.x << " " << d.y << " " << d.z;
        // The estimate's bound holds: a decided estimate has the exact sign.
        const Orient3dEstimate e = orient3d_estimate(a, b, c, d);
        if (std::abs(e.value) > e.error_bound) {
            EXPECT_EQ(e.value > 0.0 ? 1 : -1, expected);
        } else {
            ++undecided_by_filter;
        }
        zeros += expected == 0 ? 1 : 0;
    };
    for (int i = 0; i < 3000; ++i) {
        const auto p = [&] {
            return float3(random_float(rng, -40, 40), random_float(rng, -40, 40), random_float(rng, -40, 40));
        };
        check(p(), p(), p(), p());
    }
    std::uniform_int_distribution<int> small(-300, 300), step(-3, 3), power(-30, 10);
    for (int i = 0; i < 3000; ++i) {
        const float scale = std::ldexp(1.0f, power(rng));
        const float3 offset = i % 2 == 0 ? float3(0.0f) : float3(1024.0f * scale, -2048.0f * scale, 512.0f * scale);
        const auto q = [&] { return float3(small(rng), small(rng), small(rng)); };
        const float3 a = q(), b = q(), c = q();
        const float3 d = a + static_cast<float>(step(rng)) * (b - a) + static_cast<float>(step(rng)) * (c - a);
        const float3 A = offset + scale * a, B = offset + scale * b, C = offset + scale * c, D = offset + scale * d;
        check(A, B, C, D);
        float3 nudged = D;
        nudged[i % 3] = std::nextafter(nudged[i % 3], i % 4 < 2 ? 1e30f : -1e30f);
        check(A, B, C, nudged);
        check(nudged, A, C, B);
    }
    // Points exactly on a plane αx + βy + z = k with full 24-bit mantissas: the products of
    // three coordinates do not fit a double, and the double estimate of the zero
    // determinant is rounding noise that only the error bound keeps from deciding a sign.
    std::uniform_real_distribution<float> unit(1.0f, 2.0f);
    const float slopes[] = {1.0f, -1.0f, 2.0f, -0.5f, 4.0f};
    int on_plane = 0, noisy_estimates = 0;
    for (int i = 0; i < 20000 && on_plane < 3000; ++i) {
        const double alpha = slopes[i % 5], beta = slopes[(i / 5) % 5], k = 1.0 + (i % 7);
        std::array<float3, 4> p;
        bool representable = true;
        for (float3& q : p) {
            q.x = unit(rng);
            q.y = unit(rng);
            const double z = k - alpha * q.x - beta * q.y;  // exact in double
            q.z = static_cast<float>(z);
            representable = representable && static_cast<double>(q.z) == z;
        }
        if (!representable) continue;
        ++on_plane;
        noisy_estimates += orient3d_estimate(p[0], p[1], p[2], p[3]).value != 0.0 ? 1 : 0;
        check(p[0], p[1], p[2], p[3]);
        p[3][i % 3] = std::nextafter(p[3][i % 3], 0.0f);
        check(p[0], p[1], p[2], p[3]);
    }
    EXPECT_GT(on_plane, 1000);
    EXPECT_GT(noisy_estimates, 100);
    EXPECT_GT(zeros, 2000);
    EXPECT_GT(undecided_by_filter, 3000);
}

// Wide magnitudes: a tiny tilt against coordinates 1e30 apart, which the double estimate
// alone would lose.
TEST(ExactOrientation, ExactSignAcrossMagnitudes) {
    const float big = 1e30f, tiny = 1e-30f;
    const float3 a(-big, -big, 0.0f), b(big, -big, 0.0f), c(0.0f, big, 0.0f);
    EXPECT_EQ(orient3d_exact_sign(a, b, c, float3(3.0f, -7.0f, tiny)), 1);
    EXPECT_EQ(orient3d_exact_sign(a, b, c, float3(3.0f, -7.0f, -tiny)), -1);
    EXPECT_EQ(orient3d_exact_sign(a, b, c, float3(big, 5.0f, 0.0f)), 0);
    EXPECT_EQ(oracle_orient3d(float3(-1, -1, 0), float3(1, -1, 0), float3(0, 1, 0), float3(3, -7, 1)), 1);
}

using Quad = std::array<std::pair<float3, uint>, 4>;

int symbolic(const Quad& q) {
    return orient3d_symbolic(q[0].first, q[0].second, q[1].first, q[1].second, q[2].first, q[2].second, q[3].first,
                             q[3].second)
        .sign;
}

// The symbolic sign is a perturbation of the exact one: never 0 for distinct ids, equal to
// the exact sign wherever that is not 0; it belongs to the vertices, not to their order in
// the call: every transposition of two arguments (point and id together) flips it, and
// renumbering the ids in the same order keeps it. Points on a lattice of 3 x 3 x 3 make
// many quadruples degenerate (coincident, collinear or coplanar points).
TEST(ExactOrientation, SymbolicSignIsAConsistentPerturbation) {
    std::mt19937 rng(777);
    std::uniform_int_distribution<int> lattice(-1, 1), id(0, 1000);
    int degenerate = 0;
    for (int i = 0; i < 20000; ++i) {
        Quad q;
        for (auto& [p, v] : q) p = float3(lattice(rng), lattice(rng), lattice(rng)) * 0.375f;
        for (int k = 0; k < 4; ++k) {
            uint v = 0;
            do {
                v = static_cast<uint>(id(rng));
            } while (std::any_of(q.begin(), q.begin() + k, [&](const auto& e) { return e.second == v; }));
            q[k].second = v;
        }
        const int s = symbolic(q);
        ASSERT_NE(s, 0);
        const int exact = orient3d_exact_sign(q[0].first, q[1].first, q[2].first, q[3].first);
        if (exact != 0) {
            EXPECT_EQ(s, exact);
        } else {
            ++degenerate;
        }
        for (int x = 0; x < 4; ++x) {
            for (int y = x + 1; y < 4; ++y) {
                Quad t = q;
                std::swap(t[x], t[y]);
                EXPECT_EQ(symbolic(t), -s) << "swap " << x << " " << y;
            }
        }
        Quad renumbered = q;
        for (auto& [p, v] : renumbered) v = 7u * v + 3u;
        EXPECT_EQ(symbolic(renumbered), s);
    }
    EXPECT_GT(degenerate, 5000);
}

// Hand-checked cases. Four points in the plane z = 0 with ids 0 to 3: vertex 0 moves most, by
// ε in x, ε² in y, ε⁴ in z. Its moves in x and y stay in the plane; the first term that
// leaves it is vertex 0's move in z with vertex 1's in x (the plane's own terms vanish as
// (1, 0, 0), (0, 1, 0), (0.5, 0.5, 0) are collinear): d ends below the plane tilted up at
// vertex 0, orient3d = −1. With vertex 3 at (0.25, 0.25, 0) instead vertex 0's move in z
// alone decides: a raised, d below, also −1; renumbered so that d moves most, d is raised: +1.
TEST(ExactOrientation, SymbolicSignHandCases) {
    const float3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    EXPECT_EQ(orient3d_symbolic(a, 0, b, 1, c, 2, float3(0.5f, 0.5f, 0), 3).sign, -1);
    EXPECT_EQ(orient3d_symbolic(a, 0, b, 1, c, 2, float3(0.25f, 0.25f, 0), 3).sign, -1);
    EXPECT_EQ(orient3d_symbolic(a, 1, b, 2, c, 3, float3(0.25f, 0.25f, 0), 0).sign, 1);
    // A generic configuration keeps its sign and reports its value.
    const SymbolicOrientation g = orient3d_symbolic(a, 0, b, 1, c, 2, float3(0, 0, 2), 3);
    EXPECT_EQ(g.sign, 1);
    EXPECT_DOUBLE_EQ(g.value, 2.0);
}

}  // namespace
}  // namespace qrl
