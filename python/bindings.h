#pragma once
// Registration of the module's Python types. Each function adds its types to the module in
// the order the module presents them; the module initialiser calls them in that order.

#include <pybind11/pybind11.h>

namespace qrl::python {

/// MaterialType (members also exported to module scope) and QuasiStaticInertiaMode.
void bind_enums(pybind11::module_& m);
/// MakeFixedPointsInterface, WorldData and ConstWorldData.
void bind_scene_classes(pybind11::module_& m);
/// PyPRPDebugInfo.
void bind_prp_debug_info(pybind11::module_& m);
/// Float3.
void bind_float3(pybind11::module_& m);
/// SceneParams (never constructed from Python).
void bind_scene_params(pybind11::module_& m);

}  // namespace qrl::python
