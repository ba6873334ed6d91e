#pragma once
// Central finite differences in double precision, the oracle for analytic gradients and
// Hessians. Functions under test usually compute in float; wrap them so they take and
// return doubles (the conversions below help), and choose a step that is large against the
// float rounding of the function values but small against the scale on which they bend.

#include "Solver/Core/float_n.h"

#include <Eigen/Dense>

#include <algorithm>
#include <functional>

namespace qrl::test {

using FdScalarFunction = std::function<double(const Eigen::VectorXd&)>;
using FdVectorFunction = std::function<Eigen::VectorXd(const Eigen::VectorXd&)>;

/// df/dx by central differences.
inline double fd_derivative(const std::function<double(double)>& f, double x, double h) {
    return (f(x + h) - f(x - h)) / (2.0 * h);
}

/// The gradient of a scalar function: entry k = (f(x + h e_k) − f(x − h e_k)) / 2h.
inline Eigen::VectorXd fd_gradient(const FdScalarFunction& f, const Eigen::VectorXd& x, double h) {
    Eigen::VectorXd g(x.size());
    Eigen::VectorXd xp = x;
    for (Eigen::Index k = 0; k < x.size(); ++k) {
        xp[k] = x[k] + h;
        const double fp = f(xp);
        xp[k] = x[k] - h;
        const double fm = f(xp);
        xp[k] = x[k];
        g[k] = (fp - fm) / (2.0 * h);
    }
    return g;
}

/// The Jacobian of a vector function: column k = (g(x + h e_k) − g(x − h e_k)) / 2h. Applied
/// to an analytic gradient it gives the Hessian that gradient implies.
inline Eigen::MatrixXd fd_jacobian(const FdVectorFunction& g, const Eigen::VectorXd& x, double h) {
    const Eigen::VectorXd g0 = g(x);
    Eigen::MatrixXd jac(g0.size(), x.size());
    Eigen::VectorXd xp = x;
    for (Eigen::Index k = 0; k < x.size(); ++k) {
        xp[k] = x[k] + h;
        const Eigen::VectorXd gp = g(xp);
        xp[k] = x[k] - h;
        const Eigen::VectorXd gm = g(xp);
        xp[k] = x[k];
        jac.col(k) = (gp - gm) / (2.0 * h);
    }
    return jac;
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
