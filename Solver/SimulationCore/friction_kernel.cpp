/*
 * Out-of-line host wrapper forwarding to the inline friction_gradient_hessian, which takes p and
 * eps by value.
 */
#include "Solver/SimulationCore/friction_kernel.h"

namespace qrl {

FrictionGradientHessian host_friction_gradient_hessian(const float& p, const float3& n, const float3& dx,
                                                       const float& eps) {
    return friction_gradient_hessian(p, n, dx, eps);
}

}  // namespace qrl
