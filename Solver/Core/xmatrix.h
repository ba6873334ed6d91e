#pragma once
// XMatrix<R, C>: R column vectors of C floats, a C-row, R-column matrix for shapes the
// kernel types lack. XMatrix<2,3> is a 3x2 matrix (two float3 columns: an axis-aligned box
// as its minimum and maximum corner, the two spanning vectors of a distance routine, a
// triangle's deformation gradient); XMatrix<3,2> its 2x3 transpose (three float2 columns);
// XMatrix<4,3> a 3x4 matrix. Columns use the kernel vector layout (a float3 takes 16 bytes),
// so host vectors and device buffers of an XMatrix hold the same bytes.

#include "Solver/Core/float_n.h"

#include <cstddef>
#include <type_traits>

namespace qrl {

template <uint R, uint C>
struct XMatrix;

/// Sets every column to the zero vector.
template <uint R, uint C>
void xmatrix_set_zero(XMatrix<R, C>& m);

template <uint R, uint C>
struct XMatrix {
    static_assert(R >= 1 && C >= 2 && C <= 4, "XMatrix columns are float2, float3 or float4");
    using column_type = glm::vec<C, float, glm::aligned_highp>;
    static constexpr uint num_columns = R;
    static constexpr uint num_rows = C;

    column_type cols[R];

    /// A new XMatrix starts with every column zero.
    XMatrix() { xmatrix_set_zero(*this); }
};

template <uint R, uint C>
void xmatrix_set_zero(XMatrix<R, C>& m) {
    for (uint k = 0; k < R; ++k) m.cols[k] = typename XMatrix<R, C>::column_type(0.0f);
}

/// A·B with B a 2x2 matrix: column c = sum over j of A column j * B[c][j], each entry
/// accumulated from zero in j order.
template <uint C>
XMatrix<2, C> operator*(const XMatrix<2, C>& a, const float2x2& b) {
    XMatrix<2, C> r;
    for (uint c = 0; c < 2; ++c) {
        typename XMatrix<2, C>::column_type sum(0.0f);
        for (uint j = 0; j < 2; ++j) sum = sum + a.cols[j] * b[c][j];
        r.cols[c] = sum;
    }
    return r;
}

template <uint R, uint C>
XMatrix<R, C> operator+(const XMatrix<R, C>& a, const XMatrix<R, C>& b) {
    XMatrix<R, C> r;
    for (uint k = 0; k < R; ++k) r.cols[k] = a.cols[k] + b.cols[k];
    return r;
}

template <uint R, uint C>
XMatrix<R, C> operator*(float s, const XMatrix<R, C>& a) {
    XMatrix<R, C> r;
    for (uint k = 0; k < R; ++k) r.cols[k] = s * a.cols[k];
    return r;
}

/// The transpose: result column i, row c = argument column c, row i.
template <uint R, uint C>
XMatrix<C, R> transpose(const XMatrix<R, C>& a) {
    XMatrix<C, R> r;
    for (uint i = 0; i < C; ++i)
        for (uint c = 0; c < R; ++c) r.cols[i][c] = a.cols[c][i];
    return r;
}

// Element layouts of the instances kernels use; buffers of them are uploaded byte for byte.
static_assert(sizeof(XMatrix<2, 3>) == 32 && alignof(XMatrix<2, 3>) == 16);
static_assert(sizeof(XMatrix<4, 3>) == 64 && alignof(XMatrix<4, 3>) == 16);
static_assert(sizeof(XMatrix<3, 2>) == 24 && alignof(XMatrix<3, 2>) == 8);
using XMatrix23 = XMatrix<2, 3>;
static_assert(offsetof(XMatrix23, cols) == 0);
static_assert(std::is_trivially_copyable_v<XMatrix<2, 3>> && std::is_standard_layout_v<XMatrix<2, 3>>);
static_assert(std::is_trivially_copyable_v<XMatrix<4, 3>> && std::is_trivially_copyable_v<XMatrix<3, 2>>);

}  // namespace qrl
