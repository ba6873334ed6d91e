/*
 * Tests the blocked types LargeMatrix<N, M> and LargeVector<N> against Eigen dense references.
 * to_dense and from_dense map element (column i, row j) to block mat[i/3][j/3] and entry
 * [i%3][j%3], so a LargeMatrix<N, M> becomes an M-by-N dense matrix. Most tests build inputs
 * through from_dense or make_vector, run the blocked operation, and compare its dense copy with
 * the Eigen result. The layout tests pin down the byte offsets of blocks in memory. The rest cover
 * element access, zero and identity fill, arithmetic, outer products, matrix-vector products,
 * columns, normalization and the congruence J H Jᵀ.
 */
#include "Solver/Core/large_matrix.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace qrl {
namespace {

// Dense copy: M rows, N columns; element (column i, row j) at (j, i).
template <uint N, uint M>
Eigen::MatrixXd to_dense(const LargeMatrix<N, M>& a) {
    // For i = 3, j = 4 this reads mat[1][1][0][1] into dense (4, 3).
    Eigen::MatrixXd d(M, N);
    for (uint i = 0; i < N; ++i)
        for (uint j = 0; j < M; ++j) d(j, i) = a.mat[i / 3][j / 3][i % 3][j % 3];
    return d;
}

template <uint N, uint M>
LargeMatrix<N, M> from_dense(const Eigen::MatrixXd& d) {
    // Every entry of a is overwritten, so its initial identity blocks do not leak into the result.
    LargeMatrix<N, M> a;
    for (uint i = 0; i < N; ++i)
        for (uint j = 0; j < M; ++j) a.mat[i / 3][j / 3][i % 3][j % 3] = static_cast<float>(d(j, i));
    return a;
}

template <uint N>
Eigen::VectorXd to_dense(const LargeVector<N>& v) {
    Eigen::VectorXd d(N);
    // Entry i lives in block i/3 at component i%3: entry 4 is vec[1][1].
    for (uint i = 0; i < N; ++i) d[i] = v.vec[i / 3][i % 3];
    return d;
}

template <uint N>
LargeVector<N> make_vector(std::initializer_list<float> values) {
    // A fresh vector is zero, so entries past the given values stay 0; at most N values may be
    // passed.
    LargeVector<N> v;
    uint i = 0;
    for (float x : values) {
        v.vec[i / 3][i % 3] = x;
        ++i;
    }
    return v;
}

TEST(LargeMatrixLayout, BlocksAreColumnFirst) {
    LargeMatrix<6, 9> a;
    const char* base = reinterpret_cast<const char*>(&a);
    // Block column 1, block row 0 follows the three blocks of block column 0.
    EXPECT_EQ(reinterpret_cast<const char*>(&a.mat[1][0]) - base, 3 * 48);
    // Within block column 0, block row 2 sits two blocks in, at 96.
    EXPECT_EQ(reinterpret_cast<const char*>(&a.mat[0][2]) - base, 2 * 48);
    LargeVector<9> v;
    // vec[2] at 32 bytes means each float3 of a vector takes 16 bytes.
    EXPECT_EQ(reinterpret_cast<const char*>(&v.vec[2]) - reinterpret_cast<const char*>(&v), 32);
}

TEST(LargeMatrixLayout, FreshMatricesHoldIdentityBlocksAndFreshVectorsZero) {
    LargeMatrix<6, 9> a;
    for (uint I = 0; I < 2; ++I)
        for (uint J = 0; J < 3; ++J) EXPECT_EQ(a.mat[I][J], float3x3(1.0f));
    LargeVector<9> v;
    for (uint i = 0; i < 3; ++i) EXPECT_EQ(v.vec[i], float3(0.0f));
}

TEST(LargeMatrixElement, ResolvesToBlockAndInnerIndices) {
    LargeMatrix<6, 9> a;
    set_zero(a);
    // element<i, j> reaches mat[i/3][j/3][i%3][j%3]: for <3, 4> that is block [1][1], entry
    // [0][1].
    a.element<3, 4>() = 7.0f;
    EXPECT_EQ(a.mat[1][1][0][1], 7.0f);
    EXPECT_EQ(to_dense(a).sum(), 7.0);
    EXPECT_EQ(to_dense(a)(4, 3), 7.0);

    LargeMatrix<6, 6> b;
    set_zero(b);
    b.element<0, 3>() = 5.0f;
    EXPECT_EQ(b.mat[0][1][0][0], 5.0f);

    using Ix = LargeMatrixIndex<5, 7>;
    // 5 = 3·1 + 2 and 7 = 3·2 + 1 give blocks (1, 2) and inner indices (2, 1).
    static_assert(Ix::block_i == 1 && Ix::block_j == 2 && Ix::inner_i == 2 && Ix::inner_j == 1);
    // Reading through a const reference exercises the read-only element access.
    const LargeMatrix<6, 9>& ca = a;
    EXPECT_EQ((ca.element<3, 4>()), 7.0f);
}

TEST(LargeMatrixOps, SetZeroAndSetIdentityOverwriteEveryBlock) {
    LargeMatrix<9, 9> z;
    set_zero(z);
    EXPECT_TRUE(to_dense(z).isZero());
    LargeMatrix<6, 6> id;
    set_zero(id);
    // A nonzero off-diagonal block set before set_identity shows that it overwrites every block,
    // not just the diagonal ones.
    id.mat[0][1] = float3x3(3.0f);
    set_identity(id);
    EXPECT_TRUE(to_dense(id).isIdentity());
}

TEST(LargeMatrixOps, ArithmeticMatchesDense) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-2.0, 2.0);
    const Eigen::MatrixXd da = Eigen::MatrixXd::NullaryExpr(6, 6, [&] { return dist(rng); });
    const Eigen::MatrixXd db = Eigen::MatrixXd::NullaryExpr(6, 6, [&] { return dist(rng); });
    const LargeMatrix<6, 6> a = from_dense<6, 6>(da);
    const LargeMatrix<6, 6> b = from_dense<6, 6>(db);
    // fa and fb hold the float-rounded inputs, so the reference sees the same values as the
    // blocked operations.
    const Eigen::MatrixXd fa = to_dense(a);
    const Eigen::MatrixXd fb = to_dense(b);
    EXPECT_LT((to_dense(a + b) - (fa + fb)).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((to_dense(a - b) - (fa - fb)).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((to_dense(2.5f * a) - 2.5 * fa).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((to_dense(a / 3.0f) - fa / 3.0).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((to_dense(host_divide(a, 3.0f)) - fa / 3.0).cwiseAbs().maxCoeff(), 1e-6);

    const Eigen::MatrixXd d9 = Eigen::MatrixXd::NullaryExpr(9, 9, [&] { return dist(rng); });
    const LargeMatrix<9, 9> m9 = from_dense<9, 9>(d9);
    EXPECT_LT((to_dense(m9 + 0.5f * m9) - 1.5 * to_dense(m9)).cwiseAbs().maxCoeff(), 1e-5);

    // The kernel form divides each entry; the host form multiplies by the float reciprocal.
    // 1/3 is inexact, so some entries differ in the last bit, and by no more.
    const LargeMatrix<6, 6> k = a / 3.0f;
    const LargeMatrix<6, 6> h = host_divide(a, 3.0f);
    for (uint I = 0; I < 2; ++I)
        for (uint J = 0; J < 2; ++J)
            for (uint c = 0; c < 3; ++c)
                for (uint r = 0; r < 3; ++r) {
                    EXPECT_EQ(k.mat[I][J][c][r], a.mat[I][J][c][r] / 3.0f);
                    EXPECT_EQ(h.mat[I][J][c][r], a.mat[I][J][c][r] * (1.0f / 3.0f));
                    // Entries stay below 2/3 in size, where one unit in the last place is about
                    // 6e-8, well inside 1e-6.
                    EXPECT_NEAR(k.mat[I][J][c][r], h.mat[I][J][c][r], 1e-6);
                }
}

TEST(LargeMatrixOps, OuterProductBlocksAndSymmetry) {
    const LargeVector<6> u = make_vector<6>({1, 2, 3, 4, 5, 6});
    const LargeVector<6> v = make_vector<6>({-1, 0.5f, 2, 7, -3, 1});
    // u uᵀ is symmetric for any u.
    const Eigen::MatrixXd uu = to_dense(outer_product(u, u));
    EXPECT_TRUE(uu.isApprox(uu.transpose()));
    const LargeMatrix<6, 6> uv = outer_product(u, v);
    EXPECT_TRUE(to_dense(uv).isApprox(to_dense(u) * to_dense(v).transpose()));
    // Block row 1, block column 0 is u_1 v_0ᵀ.
    EXPECT_EQ(uv.mat[0][1], outer_product(u.vec[1], v.vec[0]));

    const LargeVector<9> a = make_vector<9>({1, 2, 3, 4, 5, 6, 7, 8, 9});
    const LargeVector<9> b = make_vector<9>({9, -8, 7, -6, 5, -4, 3, -2, 1});
    // N = 9 covers three blocks on each side.
    EXPECT_TRUE(to_dense(outer_product(a, b)).isApprox(to_dense(a) * to_dense(b).transpose()));
}

TEST(LargeMatrixOps, SwapMatrixExchangesThePieces) {
    LargeMatrix<6, 6> swap;
    set_zero(swap);
    swap.mat[0][1] = float3x3(1.0f);
    swap.mat[1][0] = float3x3(1.0f);
    const LargeVector<6> v = make_vector<6>({1, 2, 3, 4, 5, 6});
    // Identity blocks at [0][1] and [1][0] make block 0 of the product v's block 1, and block 1
    // v's block 0.
    const LargeVector<6> s = swap * v;
    EXPECT_EQ(s.vec[0], float3(4, 5, 6));
    EXPECT_EQ(s.vec[1], float3(1, 2, 3));

    // The same matrix through the compile-time element access (entries with i % 3 == j % 3).
    LargeMatrix<6, 6> swap2;
    set_zero(swap2);
    swap2.element<0, 3>() = 1.0f;
    swap2.element<1, 4>() = 1.0f;
    swap2.element<2, 5>() = 1.0f;
    swap2.element<3, 0>() = 1.0f;
    swap2.element<4, 1>() = 1.0f;
    swap2.element<5, 2>() = 1.0f;
    // Both matrices hold only exact 0s and 1s, so exact equality is expected.
    EXPECT_TRUE(to_dense(swap2) == to_dense(swap));
}

TEST(LargeMatrixOps, MatrixVectorProductMatchesDense) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    const LargeMatrix<6, 6> a = from_dense<6, 6>(Eigen::MatrixXd::NullaryExpr(6, 6, [&] { return dist(rng); }));
    const LargeVector<6> v = make_vector<6>({0.5f, -1, 2, 0.25f, 3, -0.75f});
    EXPECT_LT((to_dense(a * v) - to_dense(a) * to_dense(v)).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(LargeMatrixOps, ColumnOfTheJacobian) {
    Eigen::MatrixXd d(9, 6);
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 6; ++c) d(r, c) = 10 * r + c;
    const LargeMatrix<6, 9> jac = from_dense<6, 9>(d);
    // column<c> gives the 9 entries of dense column c: column 4 holds 4, 14, …, 84.
    EXPECT_TRUE(to_dense(column<0>(jac)) == d.col(0));
    EXPECT_TRUE(to_dense(column<4>(jac)) == d.col(4));
    EXPECT_TRUE(to_dense(column<5>(jac)) == d.col(5));
}

TEST(LargeVectorOps, AddScaleLengthAndNormalize) {
    const LargeVector<6> v = make_vector<6>({1, 2, 2, 0, 0, 4});
    // 1 + 4 + 4 + 0 + 0 + 16 = 25, so normalize divides by 5.
    EXPECT_EQ(length_squared(v), 25.0f);
    const LargeVector<6> n = normalize(v);
    EXPECT_FLOAT_EQ(length_squared(n), 1.0f);
    // Block 1 is (0, 0, 4), and (0, 0, 4) / 5 gives (0, 0, 0.8).
    EXPECT_EQ(n.vec[1], float3(0, 0, 0.8f));
    const LargeVector<6> w = v + 2.0f * v;
    EXPECT_EQ(w.vec[0], float3(3, 6, 6));
    EXPECT_EQ(w.vec[1], float3(0, 0, 12));
    // Nothing guards the zero vector: the division gives non-finite entries.
    const LargeVector<6> bad = normalize(LargeVector<6>());
    EXPECT_FALSE(std::isfinite(bad.vec[0].x));
}

TEST(LargeMatrixOps, JacobianCongruenceMatchesDenseReference) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    const LargeMatrix<6, 9> jac = from_dense<6, 9>(Eigen::MatrixXd::NullaryExpr(9, 6, [&] { return dist(rng); }));
    // A non-symmetric H catches a transposed read of H(i, j).
    const LargeMatrix<6, 6> h = from_dense<6, 6>(Eigen::MatrixXd::NullaryExpr(6, 6, [&] { return dist(rng); }));
    const Eigen::MatrixXd dj = to_dense(jac);
    // dj is 9 by 6, so the reference J H Jᵀ is 9 by 9.
    const Eigen::MatrixXd reference = dj * to_dense(h) * dj.transpose();
    const Eigen::MatrixXd result = to_dense(jacobian_congruence(jac, h));
    // The tolerance scales with the largest reference entry, so it stays relative to the size of
    // the result.
    EXPECT_LT((result - reference).cwiseAbs().maxCoeff(), 1e-5 * reference.cwiseAbs().maxCoeff());
}

}  // namespace
}  // namespace qrl
