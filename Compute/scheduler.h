#pragma once
// Block scheduling on the CPU: every kernel dispatch and every CPU parallel loop is a
// set of numbered blocks run by at most one task per worker thread, each task taking the
// next free block numbers (one, or a few consecutive ones in loops of many blocks) from a
// shared counter. The indices inside one block are always processed in ascending order by
// one thread.

#include "function_ref.h"
#include "types.h"

#include <cstddef>
#include <memory>

#include <tbb/task_arena.h>

namespace compute {

/// Number of worker threads a loop may use on the calling thread's scheduler (at least 1).
uint worker_count();
/// Number of hardware threads the platform reports (at least 1).
uint hardware_threads();

/// Serial mode: every loop runs its blocks in order on the calling thread. Starts on when
/// the environment variable QRL_COMPUTE_SERIAL is set to a value other than "0".
void set_serial_mode(bool serial);
bool serial_mode();

/// Shuffled serial order, for tests of order independence: with a seed other than 0,
/// serial mode runs the blocks of every loop of two or more blocks in a permutation drawn
/// from the seed and the block count (each block once; the same seed gives the same order)
/// instead of ascending. Work that appends through atomics then sees another append order.
/// 0, the default, restores ascending order.
void set_serial_block_shuffle(uint64 seed);
uint64 serial_block_shuffle();

/// Calls body(k) for every block k in [0, num_blocks) and returns when all have finished.
/// At most min(num_blocks, worker_count()) tasks run; blocks are handed out dynamically.
/// A body may itself run a loop (a kernel dispatch, say): the nested loop runs on the
/// scheduler its thread is in, with one worker or in serial mode inline, and its caller
/// takes the nested blocks while it waits, never a block of the enclosing loop.
void parallel_blocks(uint64 num_blocks, FunctionRef<void(uint64)> body);

/// memcpy / memmove / memset of large ranges split into chunks over the workers (plain
/// single calls below 1 MiB). Buffer creation, uploads, downloads and copies use them.
void parallel_copy_bytes(void* dst, const void* src, std::size_t bytes);
void parallel_fill_bytes(void* dst, int value, std::size_t bytes);

/// A pool of worker threads (a task arena over all cores by default) that can be bound to
/// the thread that owns it. Loops started on a thread with a bound scheduler run in its
/// arena; on any other thread they run in the process-wide default arena.
class Scheduler {
public:
    explicit Scheduler(uint threads = 0);  // 0: all hardware threads
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    /// Makes this scheduler the one used by loops started on the calling thread.
    void bind();
    /// Undoes bind() when this scheduler is the one bound to the calling thread.
    void unbind();
    /// Whether this scheduler is the one bound to the calling thread.
    bool is_bound() const;
    uint concurrency() const;

private:
    // Shared so that a thread still bound to a destroyed scheduler (destroyed on another
    // thread) falls back to the default arena instead of touching freed memory.
    std::shared_ptr<tbb::task_arena> arena_;
};

}  // namespace compute
