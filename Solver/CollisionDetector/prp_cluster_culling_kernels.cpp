// Not built yet: the members stay empty until this group's kernels exist.
#include "Solver/CollisionDetector/prp_device_shaders.h"

namespace qrl {

void DevicePRPPrecomputeShaders::compile_cluster_culling(AsyncCompiler&) {}

}  // namespace qrl
