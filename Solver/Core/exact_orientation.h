#pragma once
// The orientation of four points with float coordinates, decided exactly, and its sign under
// a symbolic perturbation of every vertex that never leaves a tie. Kernels and host code call
// these same functions: plain values in, a sign out, no buffers.
//
//   orient3d(a, b, c, d) = (d − a)·((b − a) × (c − a)) = −det L(a, b, c, d),
//   L(a, b, c, d) = the 4×4 matrix with rows (a, 1), (b, 1), (c, 1), (d, 1),
// positive when d lies on the side of the plane abc that (b − a) × (c − a) points to.
//
// Exact sign. The determinant is first evaluated in double from the coordinate differences,
// with a forward error bound (7 + 56ε)ε · (the permanent of the absolute values), ε = 2^-53;
// outside the bound the sign is certain, which is the generic case. Only inside it is the
// determinant expanded over the coordinates themselves: 24 products of three floats, each
// exact as a two-term double expansion (the product of two floats is exact in double, the
// third factor is applied with an fma), summed into a nonoverlapping expansion whose largest
// component carries the sign of the exact sum. Float inputs can neither overflow (|product|
// < 2^385) nor underflow (every product is a multiple of 2^-447) a double.
//
// Symbolic perturbation. A configuration that is exactly degenerate (a segment through an
// edge or a corner of a triangle, two edges that meet) has orientation 0, and a test that
// must put such a crossing on exactly one of the faces around that edge needs a tie-break
// that every face applies the same way. Coordinate c of vertex i (its global id) moves by
// ε^(2^(3i + c)) for an infinitesimal ε > 0: a vertex with a smaller id moves more, x more than
// y more than z. Every orientation of four distinct vertices is then a nonzero polynomial
// in ε; its sign is that of the lowest-order nonzero term. With the rows of L sorted by id
// (rank r = 0..3, tracking the permutation's parity), the term of the slot set S (at most one
// slot (r, c) per row and per coordinate) has exponent Σ_S 2^(3·id_r + c), ordered like the
// 12-bit mask Σ_S 2^(3r + c), and its coefficient is det L with every row r of S replaced by
// the unit row (e_c, 0). A set of three slots leaves one row (x, y, z, 1) beside three unit
// rows: coefficient ±1. So the walk over the masks in increasing order ends at the latest at
// {(0, z), (1, y), (2, x)} (mask 84). Because the perturbation belongs to the vertices, not
// to one test, every predicate built from these signs (the crossing test of an edge and a
// face, and the same test on the neighbouring faces) sees one consistent generic
// configuration: a crossing at a shared edge or corner is counted on exactly one face.

#include "Solver/Core/float_n.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace qrl {

namespace exact_detail {

/// a + b = s + e exactly (s the rounded sum).
inline void two_sum(double a, double b, double& s, double& e) {
    s = a + b;
    const double bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

/// A sum of doubles kept exactly as a nonoverlapping expansion, components in increasing
/// magnitude with zeros dropped; at most Capacity additions.
template <int Capacity>
struct ExactSum {
    std::array<double, Capacity> e{};
    int n = 0;

    void add(double b) {
        if (b == 0.0) return;
        double q = b;
        int k = 0;
        for (int i = 0; i < n; ++i) {
            double s, err;
            two_sum(q, e[i], s, err);
            if (err != 0.0) e[k++] = err;
            q = s;
        }
        if (q != 0.0) e[k++] = q;
        n = k;
    }
    /// Adds ±a·b·c (floats, or 0 and 1) exactly: a·b is exact in double, the third factor
    /// leaves a rounded product and its exact remainder.
    void add_product(double a, double b, double c, bool negate) {
        const double ab = a * b;
        const double hi = ab * c;
        if (hi == 0.0) return;
        const double lo = std::fma(ab, c, -hi);
        add(negate ? -hi : hi);
        add(negate ? -lo : lo);
    }
    /// The sign of the exact sum: that of its largest component.
    int sign() const { return n == 0 ? 0 : (e[n - 1] > 0.0 ? 1 : -1); }
};

/// One row of a lifted matrix: coordinates and the lifting entry (1 for a point, 0 for a
/// unit row of the perturbation).
struct LiftedRow {
    double x, y, z, w;
};

/// Adds the 3×3 determinant of three coordinate rows (negated with `negate`) exactly into
/// `sum`: six products of three entries.
template <int Capacity>
void add_det3(ExactSum<Capacity>& sum, const LiftedRow& r0, const LiftedRow& r1, const LiftedRow& r2, bool negate) {
    sum.add_product(r0.x, r1.y, r2.z, negate);
    sum.add_product(r0.x, r1.z, r2.y, !negate);
    sum.add_product(r0.y, r1.x, r2.z, !negate);
    sum.add_product(r0.y, r1.z, r2.x, negate);
    sum.add_product(r0.z, r1.x, r2.y, negate);
    sum.add_product(r0.z, r1.y, r2.x, !negate);
}

/// The exact sign of det of the lifted 4×4 matrix (rows (x, y, z, w)), expanded along the
/// lifting column: Σ_i (−1)^(i+3) w_i det3(the other rows); w is 0 or 1.
inline int lifted_det_sign(const std::array<LiftedRow, 4>& rows) {
    ExactSum<48> sum;
    for (int i = 0; i < 4; ++i) {
        if (rows[i].w == 0.0) continue;
        const LiftedRow* other[3];
        int k = 0;
        for (int j = 0; j < 4; ++j) {
            if (j != i) other[k++] = &rows[j];
        }
        add_det3(sum, *other[0], *other[1], *other[2], /*negate=*/(i % 2) == 0);
    }
    return sum.sign();
}

/// Whether a 12-bit slot mask (bit 3r + c: row r, coordinate c) takes at most one slot per
/// row and per coordinate.
constexpr bool is_slot_set(uint m) {
    uint columns = 0;
    for (uint r = 0; r < 4; ++r) {
        const uint row = (m >> (3 * r)) & 7u;
        if (row != 0 && row != 1 && row != 2 && row != 4) return false;
        if (columns & row) return false;
        columns |= row;
    }
    return true;
}

/// The number of nonempty slot sets up to and including the first one with three slots.
constexpr int count_slot_sets() {
    int k = 0;
    for (uint m = 1; m < 4096; ++m) {
        if (!is_slot_set(m)) continue;
        ++k;
        if (std::popcount(m) == 3) break;
    }
    return k;
}

/// The slot sets of the perturbation terms in increasing order of their exponent, ending
/// with the first three-slot set, whose coefficient is never zero.
inline constexpr auto perturbation_slot_sets = [] {
    std::array<std::uint16_t, count_slot_sets()> out{};
    int k = 0;
    for (uint m = 1; k < count_slot_sets(); ++m) {
        if (is_slot_set(m)) out[k++] = static_cast<std::uint16_t>(m);
    }
    return out;
}();

inline LiftedRow lift(const float3& p) {
    return {static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.z), 1.0};
}

}  // namespace exact_detail

/// orient3d(a, b, c, d) in double and a bound on its error: the exact value lies within
/// error_bound of value, so |value| > error_bound decides the sign.
struct Orient3dEstimate {
    double value;
    double error_bound;
};

inline Orient3dEstimate orient3d_estimate(const float3& a, const float3& b, const float3& c, const float3& d) {
    // det[a − d; b − d; c − d] = det L(a, b, c, d) = −orient3d(a, b, c, d).
    const double adx = double(a.x) - double(d.x), ady = double(a.y) - double(d.y), adz = double(a.z) - double(d.z);
    const double bdx = double(b.x) - double(d.x), bdy = double(b.y) - double(d.y), bdz = double(b.z) - double(d.z);
    const double cdx = double(c.x) - double(d.x), cdy = double(c.y) - double(d.y), cdz = double(c.z) - double(d.z);
    const double bc = bdx * cdy - bdy * cdx;
    const double ca = cdx * ady - cdy * adx;
    const double ab = adx * bdy - ady * bdx;
    const double det = adz * bc + bdz * ca + cdz * ab;
    const double permanent = (std::abs(bdx * cdy) + std::abs(bdy * cdx)) * std::abs(adz) +
                             (std::abs(cdx * ady) + std::abs(cdy * adx)) * std::abs(bdz) +
                             (std::abs(adx * bdy) + std::abs(ady * bdx)) * std::abs(cdz);
    constexpr double eps = 0x1p-53;
    constexpr double bound_scale = (7.0 + 56.0 * eps) * eps;
    return {-det, bound_scale * permanent};
}

/// The exact sign of orient3d(a, b, c, d) for finite coordinates: 1, −1, or 0 when the four
/// points lie in one plane.
inline int orient3d_exact_sign(const float3& a, const float3& b, const float3& c, const float3& d) {
    const Orient3dEstimate e = orient3d_estimate(a, b, c, d);
    if (e.value > e.error_bound) return 1;
    if (e.value < -e.error_bound) return -1;
    return -exact_detail::lifted_det_sign({exact_detail::lift(a), exact_detail::lift(b), exact_detail::lift(c),
                                           exact_detail::lift(d)});
}

/// orient3d of four vertices: the double estimate (value, for weights and parameters
/// derived from it) and the sign under the symbolic perturbation (sign, ±1 for four
/// distinct ids, equal to the exact sign whenever that is not 0).
struct SymbolicOrientation {
    double value;
    int sign;
};

/// orient3d(a, b, c, d) of the vertices with global ids ia, ib, ic, id (all distinct) under
/// the symbolic perturbation of the header comment; finite coordinates.
inline SymbolicOrientation orient3d_symbolic(const float3& a, uint ia, const float3& b, uint ib, const float3& c,
                                             uint ic, const float3& d, uint id) {
    using namespace exact_detail;
    const Orient3dEstimate e = orient3d_estimate(a, b, c, d);
    if (e.value > e.error_bound) return {e.value, 1};
    if (e.value < -e.error_bound) return {e.value, -1};

    // Rows sorted by id (insertion sort of four), parity tracked.
    std::array<LiftedRow, 4> rows = {lift(a), lift(b), lift(c), lift(d)};
    std::array<uint, 4> ids = {ia, ib, ic, id};
    int parity = 1;
    for (int i = 1; i < 4; ++i) {
        for (int j = i; j > 0 && ids[j - 1] > ids[j]; --j) {
            std::swap(ids[j - 1], ids[j]);
            std::swap(rows[j - 1], rows[j]);
            parity = -parity;
        }
    }
    // orient3d = −det L(a, b, c, d) = −parity · det L(sorted).
    const int exact = lifted_det_sign(rows);
    if (exact != 0) return {e.value, -parity * exact};
    for (const std::uint16_t mask : perturbation_slot_sets) {
        std::array<LiftedRow, 4> perturbed = rows;
        for (int r = 0; r < 4; ++r) {
            const uint slot = (mask >> (3 * r)) & 7u;
            if (slot != 0) perturbed[r] = {slot == 1 ? 1.0 : 0.0, slot == 2 ? 1.0 : 0.0, slot == 4 ? 1.0 : 0.0, 0.0};
        }
        const int s = lifted_det_sign(perturbed);
        if (s != 0) return {0.0, -parity * s};
    }
    return {0.0, 0};  // not reached for distinct ids: the last set's coefficient is ±1
}

}  // namespace qrl
