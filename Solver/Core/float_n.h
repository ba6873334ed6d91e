#pragma once
// The fixed-size vector and matrix types shared by host code and kernels, taken from the
// compute layer so that host vectors and device buffers hold the same bytes.

#include "Compute/types.h"

using namespace compute::types;  // NOLINT: the kernel-language types are the project's vocabulary
