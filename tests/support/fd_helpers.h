#pragma once
// Central finite differences in double precision, the oracle for analytic gradients and
// Hessians. Functions under test usually compute in float; wrap them so they take and
// return doubles (the conversions below help), and choose a step that is large against the
// float rounding of the function values but small against the scale on which they bend.

#include "Solver/Core/float_n.h"

#include <Eigen/Dense>

#include <algorithm>
#include <functional>
#include <vector>

namespace qrl::test {

using FdScalarFunction = std::function<double(const Eigen::VectorXd&)>;
using FdVectorFunction = std::function<Eigen::VectorXd(const Eigen::VectorXd&)>;

/// df/dx by central differences.
inline double fd_derivative(const std::function<double(double)>& f, double x, double h) {
    return (f(x + h) - f(x - h)) / (2.0 * h);
}

/// How a difference quotient measures its step: exactly 2h, or as the float-rounded span
/// float(x + h) − float(x − h), the step a function of float coordinates actually sees.
enum class FdStep { exact, float_rounded };

/// The Jacobian of a vector function with one step per coordinate: column k =
/// (g(x + h_k e_k) − g(x − h_k e_k)) / (the step span). Applied to an analytic gradient it
/// gives the Hessian that gradient implies.
inline Eigen::MatrixXd fd_jacobian(const FdVectorFunction& g, const Eigen::VectorXd& x, const std::vector<double>& h,
                                   FdStep step = FdStep::exact) {
    const Eigen::VectorXd g0 = g(x);
    Eigen::MatrixXd jac(g0.size(), x.size());
    Eigen::VectorXd xp = x;
    for (Eigen::Index k = 0; k < x.size(); ++k) {
        const double hk = h[static_cast<std::size_t>(k)];
        xp[k] = x[k] + hk;
        const Eigen::VectorXd gp = g(xp);
        xp[k] = x[k] - hk;
        const Eigen::VectorXd gm = g(xp);
        xp[k] = x[k];
        const double span = step == FdStep::exact
                                ? 2.0 * hk
                                : double(static_cast<float>(x[k] + hk)) - double(static_cast<float>(x[k] - hk));
        jac.col(k) = (gp - gm) / span;
    }
    return jac;
}

/// The same with one step h for every coordinate.
inline Eigen::MatrixXd fd_jacobian(const FdVectorFunction& g, const Eigen::VectorXd& x, double h) {
    return fd_jacobian(g, x, std::vector<double>(static_cast<std::size_t>(x.size()), h));
}

/// The gradient of a scalar function: entry k = (f(x + h_k e_k) − f(x − h_k e_k)) / span.
inline Eigen::VectorXd fd_gradient(const FdScalarFunction& f, const Eigen::VectorXd& x, const std::vector<double>& h,
                                   FdStep step = FdStep::exact) {
    const FdVectorFunction as_vector = [&](const Eigen::VectorXd& v) { return Eigen::VectorXd::Constant(1, f(v)); };
    return fd_jacobian(as_vector, x, h, step).row(0).transpose();
}

/// The same with one step h for every coordinate.
inline Eigen::VectorXd fd_gradient(const FdScalarFunction& f, const Eigen::VectorXd& x, double h) {
    return fd_gradient(f, x, std::vector<double>(static_cast<std::size_t>(x.size()), h));
}

/// |a − reference| / max(|reference|, floor), in the Frobenius norm: a relative error that
/// stays meaningful when the reference is (nearly) zero.
inline double fd_relative_error(const Eigen::MatrixXd& a, const Eigen::MatrixXd& reference, double floor = 1e-12) {
    return (a - reference).norm() / std::max(reference.norm(), floor);
}

inline Eigen::Vector3d to_eigen(const float3& v) { return {v.x, v.y, v.z}; }

inline Eigen::Matrix3d to_eigen(const float3x3& m) {
    Eigen::Matrix3d r;
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) r(row, c) = m[c][row];
    return r;
}

inline float3 to_float3(const Eigen::Vector3d& v) {
    return float3(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

}  // namespace qrl::test
