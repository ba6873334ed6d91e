#pragma once
// The compute layer: context, devices, streams, buffers, kernels, block and warp
// operations, atomics and logging, on a CPU backend that uses every core.

#include "atomic.h"
#include "block.h"
#include "buffer.h"
#include "command.h"
#include "context.h"
#include "device.h"
#include "log.h"
#include "scheduler.h"
#include "shader.h"
#include "stream.h"
#include "types.h"
#include "wait_group.h"
#include "warp.h"
