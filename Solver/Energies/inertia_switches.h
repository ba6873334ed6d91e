#pragma once
// Which parts of an inertia term act on one element (a soft vertex or an affine body),
// from the scene's quasi-static switches and the element's pinned state. Pinned elements
// always keep their full term; in quasi-static mode a free element keeps what
// `qs_inertia_mode` says (Off: nothing, HessianOnly: the Hessian, Full: everything), and
// the static mode drops every Hessian block while keeping energy and gradient.

#include "Solver/Core/float_n.h"
#include "Solver/SimulationCore/scene_params.h"

namespace qrl {

struct InertiaSwitches {
    bool energy;
    bool gradient;
    bool hessian;
};

/// `mode` is a QuasiStaticInertiaMode as its integer value, as kernels receive it.
inline InertiaSwitches inertia_switches(bool fixed, bool quasi_static, bool static_mode, uint mode) {
    const bool full = mode == static_cast<uint>(QuasiStaticInertiaMode::Full);
    const bool off = mode == static_cast<uint>(QuasiStaticInertiaMode::Off);
    const bool gradient = !quasi_static || fixed || full;
    const bool hessian = !static_mode && (!quasi_static || fixed || !off);
    return {gradient, gradient, hessian};  // the energy follows the gradient switch
}

}  // namespace qrl
