#pragma once
// Block records for element Hessians up to 9x9 kept in kernel locals.
//
// LargeVector<N> (N = 6, 9): N/3 float3 pieces; entry i is vec[i / 3][i % 3].
// LargeMatrix<N, M> (N columns, M rows; <6,6>, <6,9>, <9,9>): 3x3 blocks indexed column
// first at both levels, like the kernel matrices: mat[I][J] is the block in block column I,
// block row J, and element (column i, row j) is mat[i / 3][j / 3][i % 3][j % 3].
//
// A new LargeVector is zero; a new LargeMatrix has every block the 3x3 identity (the default
// of a kernel 3x3 matrix). No operation relies on that: every operation writes its whole
// result, and zero or identity matrices are made with set_zero / set_identity. All loops run
// over compile-time bounds, so they unroll into straight-line code over blocks.

#include "Solver/Core/float_n.h"

#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace qrl {

template <uint N>
struct LargeVector {
    static_assert(N % 3 == 0 && N > 0);
    static constexpr uint num_pieces = N / 3;
    float3 vec[N / 3];

    LargeVector() {
        for (uint i = 0; i < N / 3; ++i) vec[i] = float3(0.0f);
    }
};

/// The block position of element (column i, row j) of a LargeMatrix, fixed at compile time.
template <uint i, uint j>
struct LargeMatrixIndex {
    static constexpr uint block_i = i / 3;
    static constexpr uint block_j = j / 3;
    static constexpr uint inner_i = i % 3;
    static constexpr uint inner_j = j % 3;
};

template <uint N, uint M>
struct LargeMatrix {
    static_assert(N % 3 == 0 && M % 3 == 0 && N > 0 && M > 0);
    static constexpr uint num_block_cols = N / 3;
    static constexpr uint num_block_rows = M / 3;
    float3x3 mat[N / 3][M / 3];

    LargeMatrix() {
        for (uint I = 0; I < N / 3; ++I)
            for (uint J = 0; J < M / 3; ++J) mat[I][J] = float3x3(1.0f);
    }

    /// Element (column i, row j).
    template <uint i, uint j>
    float& element() {
        static_assert(i < N && j < M, "element outside the matrix");
        using Ix = LargeMatrixIndex<i, j>;
        return mat[Ix::block_i][Ix::block_j][Ix::inner_i][Ix::inner_j];
    }
    template <uint i, uint j>
    float element() const {
        static_assert(i < N && j < M, "element outside the matrix");
        using Ix = LargeMatrixIndex<i, j>;
        return mat[Ix::block_i][Ix::block_j][Ix::inner_i][Ix::inner_j];
    }
};

// ---- Whole-matrix setters ----

template <uint N, uint M>
void set_zero(LargeMatrix<N, M>& m) {
    for (uint I = 0; I < N / 3; ++I)
        for (uint J = 0; J < M / 3; ++J) m.mat[I][J] = float3x3(0.0f);
}

/// Identity blocks on the diagonal, zero blocks elsewhere.
template <uint N>
void set_identity(LargeMatrix<N, N>& m) {
    for (uint I = 0; I < N / 3; ++I)
        for (uint J = 0; J < N / 3; ++J) m.mat[I][J] = float3x3(I == J ? 1.0f : 0.0f);
}

// ---- Block-wise arithmetic ----

template <uint N, uint M>
LargeMatrix<N, M> operator+(const LargeMatrix<N, M>& a, const LargeMatrix<N, M>& b) {
    LargeMatrix<N, M> r;
    for (uint I = 0; I < N / 3; ++I)
        for (uint J = 0; J < M / 3; ++J) r.mat[I][J] = a.mat[I][J] + b.mat[I][J];
    return r;
}

template <uint N, uint M>
LargeMatrix<N, M> operator-(const LargeMatrix<N, M>& a, const LargeMatrix<N, M>& b) {
    LargeMatrix<N, M> r;
    for (uint I = 0; I < N / 3; ++I)
        for (uint J = 0; J < M / 3; ++J) r.mat[I][J] = a.mat[I][J] - b.mat[I][J];
    return r;
}

template <uint N, uint M>
LargeMatrix<N, M> operator*(float s, const LargeMatrix<N, M>& a) {
    LargeMatrix<N, M> r;
    for (uint I = 0; I < N / 3; ++I)
        for (uint J = 0; J < M / 3; ++J) r.mat[I][J] = s * a.mat[I][J];
    return r;
}

/// Every entry divided by s (the kernels' form).
template <uint N, uint M>
LargeMatrix<N, M> operator/(const LargeMatrix<N, M>& a, float s) {
    LargeMatrix<N, M> r;
    for (uint I = 0; I < N / 3; ++I)
        for (uint J = 0; J < M / 3; ++J)
            for (uint c = 0; c < 3; ++c) r.mat[I][J][c] = a.mat[I][J][c] / s;
    return r;
}

/// Every entry multiplied by the float reciprocal 1/s: the host form of the division, which
/// may differ from operator/ (each entry divided by s) in the last bit.
template <uint N, uint M>
LargeMatrix<N, M> host_divide(const LargeMatrix<N, M>& a, float s) {
    const float inv = 1.0f / s;
    LargeMatrix<N, M> r;
    for (uint I = 0; I < N / 3; ++I)
        for (uint J = 0; J < M / 3; ++J) r.mat[I][J] = a.mat[I][J] * inv;
    return r;
}

/// u vᵀ: the block in block row I, block column J (mat[J][I]) is outer_product(u_I, v_J).
template <uint R, uint C>
LargeMatrix<C, R> outer_product(const LargeVector<R>& u, const LargeVector<C>& v) {
    LargeMatrix<C, R> r;
    for (uint J = 0; J < C / 3; ++J)
        for (uint I = 0; I < R / 3; ++I) r.mat[J][I] = outer_product(u.vec[I], v.vec[J]);
    return r;
}

/// A·v: result piece I = sum over J of mat[J][I] * v_J, in J order.
template <uint N, uint M>
LargeVector<M> operator*(const LargeMatrix<N, M>& a, const LargeVector<N>& v) {
    LargeVector<M> r;
    for (uint I = 0; I < M / 3; ++I) {
        float3 sum = a.mat[0][I] * v.vec[0];
        for (uint J = 1; J < N / 3; ++J) sum = sum + a.mat[J][I] * v.vec[J];
        r.vec[I] = sum;
    }
    return r;
}

/// Column c of the matrix as a vector of its M rows: piece k is column c % 3 of block
/// mat[c / 3][k].
template <uint c, uint N, uint M>
LargeVector<M> column(const LargeMatrix<N, M>& a) {
    static_assert(c < N, "column outside the matrix");
    LargeVector<M> r;
    for (uint k = 0; k < M / 3; ++k) r.vec[k] = a.mat[c / 3][k][c % 3];
    return r;
}

// ---- Vector arithmetic ----

template <uint N>
LargeVector<N> operator+(const LargeVector<N>& a, const LargeVector<N>& b) {
    LargeVector<N> r;
    for (uint i = 0; i < N / 3; ++i) r.vec[i] = a.vec[i] + b.vec[i];
    return r;
}

template <uint N>
LargeVector<N> operator*(float s, const LargeVector<N>& a) {
    LargeVector<N> r;
    for (uint i = 0; i < N / 3; ++i) r.vec[i] = s * a.vec[i];
    return r;
}

/// Sum of the squared pieces, accumulated from zero in piece order.
template <uint N>
float length_squared(const LargeVector<N>& v) {
    float sum = 0.0f;
    for (uint i = 0; i < N / 3; ++i) sum = sum + glm::dot(v.vec[i], v.vec[i]);
    return sum;
}

/// v / |v|, each piece divided by the same length. A zero vector gives non-finite entries.
template <uint N>
LargeVector<N> normalize(const LargeVector<N>& v) {
    const float len = std::sqrt(length_squared(v));
    LargeVector<N> r;
    for (uint i = 0; i < N / 3; ++i) r.vec[i] = v.vec[i] / len;
    return r;
}

/// J·H·Jᵀ for the 9x6 derivative J of the six deformation-gradient entries with respect to
/// a triangle's nine vertex coordinates, formed with 3x3 block products: first M = J·H
/// (block (V, D) = J(V, 0)·H(0, D) + J(V, 1)·H(1, D)), then block (V, W) of the result =
/// M(V, 0)·J(W, 0)ᵀ + M(V, 1)·J(W, 1)ᵀ. Thirty 3x3 products instead of the 36 outer
/// products of 9-vectors per entry pair of H that the definition spells out.
inline LargeMatrix<9, 9> jacobian_congruence(const LargeMatrix<6, 9>& jac, const LargeMatrix<6, 6>& h) {
    // Block (row V, column C) of J is jac.mat[C][V]; block (C, D) of H is h.mat[D][C].
    float3x3 m[3][2];
    for (uint V = 0; V < 3; ++V)
        for (uint D = 0; D < 2; ++D) m[V][D] = jac.mat[0][V] * h.mat[D][0] + jac.mat[1][V] * h.mat[D][1];
    LargeMatrix<9, 9> result;
    for (uint W = 0; W < 3; ++W) {
        const float3x3 jt0 = glm::transpose(jac.mat[0][W]);
        const float3x3 jt1 = glm::transpose(jac.mat[1][W]);
        for (uint V = 0; V < 3; ++V) result.mat[W][V] = m[V][0] * jt0 + m[V][1] * jt1;
    }
    return result;
}

// Element layouts: 3x3 blocks of 48 bytes and float3 pieces of 16 bytes, 16-byte aligned.
static_assert(sizeof(LargeVector<6>) == 32 && alignof(LargeVector<6>) == 16);
static_assert(sizeof(LargeVector<9>) == 48 && alignof(LargeVector<9>) == 16);
static_assert(sizeof(LargeMatrix<6, 6>) == 192 && alignof(LargeMatrix<6, 6>) == 16);
static_assert(sizeof(LargeMatrix<6, 9>) == 288 && alignof(LargeMatrix<6, 9>) == 16);
static_assert(sizeof(LargeMatrix<9, 9>) == 432 && alignof(LargeMatrix<9, 9>) == 16);
static_assert(std::is_trivially_copyable_v<LargeMatrix<9, 9>> && std::is_standard_layout_v<LargeMatrix<9, 9>>);
static_assert(std::is_trivially_copyable_v<LargeVector<9>> && std::is_standard_layout_v<LargeVector<9>>);

}  // namespace qrl
