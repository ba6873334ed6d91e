// Not built yet: the members stay empty until this group's kernels exist.
#include "Solver/CollisionDetector/prp_device_shaders.h"

namespace qrl {

void DevicePRPPrecomputeShaders::compile_exact_filter_and_raycast(AsyncCompiler&) {}

}  // namespace qrl
