#pragma once
// The context every kernel-building operation receives: the device the shaders are created
// on, the options they are created with, and a wait group the caller waits on after all
// compile operations have been called. Kernels are built synchronously, so nothing adds to
// the wait group and the wait returns at once.

#include "Compute/device.h"
#include "Compute/shader.h"
#include "Compute/wait_group.h"

namespace qrl {

struct AsyncCompiler {
    compute::WaitGroup wait_group{0};
    compute::Device device;        // shares the solver's device backend
    compute::ShaderOption option;  // cache and fast math requested; the CPU backend never applies fast math

    explicit AsyncCompiler(const compute::Device& d) : device(d) {}
};

}  // namespace qrl
