#include "scheduler.h"

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace compute {

namespace {

std::atomic<bool>& serial_flag() {
    static std::atomic<bool> flag = [] {
        const char* env = std::getenv("QRL_COMPUTE_SERIAL");
        return env != nullptr && env[0] != '\0' && std::strcmp(env, "0") != 0;
    }();
    return flag;
}

thread_local std::weak_ptr<tbb::task_arena> t_bound;

std::atomic<uint64> g_block_shuffle_seed{0};

/// The serial loop: blocks in ascending order, or in the shuffled order when one is set.
void run_serial(uint64 num_blocks, FunctionRef<void(uint64)> body) {
    const uint64 seed = g_block_shuffle_seed.load(std::memory_order_relaxed);
    if (seed == 0 || num_blocks < 2) {
        for (uint64 k = 0; k < num_blocks; ++k) body(k);
        return;
    }
    std::vector<uint64> order(num_blocks);
    std::iota(order.begin(), order.end(), uint64{0});
    std::mt19937_64 rng(seed ^ (num_blocks * 0x9E3779B97F4A7C15ull));
    std::shuffle(order.begin(), order.end(), rng);
    for (const uint64 k : order) body(k);
}

void run_tasks(uint64 num_blocks, uint workers, FunctionRef<void(uint64)> body) {
    // The shared counter sits on a cache line of its own: every claim takes the line away
    // from the other workers, which must not lose the loop's bounds and body with it.
    struct alignas(64) Counter {
        std::atomic<uint64> next{0};
    } counter;
    // A claim takes `grain` consecutive blocks. Many small blocks (a dispatch over millions
    // of elements) would otherwise pass the counter's line between the cores once per block;
    // a claim stays at most 1/32 of a worker's share, so the last claims still even out.
    const uint64 grain = std::clamp<uint64>(num_blocks / (uint64{workers} * 32u), 1u, 64u);
    auto worker = [&counter, num_blocks, grain, body] {
        for (;;) {
            uint64 k = counter.next.fetch_add(grain, std::memory_order_relaxed);
            if (k >= num_blocks) break;
            for (const uint64 end = std::min(num_blocks, k + grain); k < end; ++k) body(k);
        }
    };
    // Isolated: while this thread waits for the loop's tasks it runs only tasks of this
    // loop, never a block of an enclosing loop (which could re-enter code the enclosing
    // block is in the middle of, or wait for a lock that block holds). A loop started from
    // a block of another loop therefore always completes: its caller takes its blocks.
    tbb::this_task_arena::isolate([&] {
        tbb::task_group group;
        for (uint w = 1; w < workers; ++w) group.run(worker);
        worker();  // the calling thread takes blocks too instead of idling in the wait
        group.wait();
    });
}

}  // namespace

uint hardware_threads() {
    static const uint n = std::max(1u, std::thread::hardware_concurrency());
    return n;
}

uint worker_count() {
    if (auto arena = t_bound.lock()) return static_cast<uint>(std::max(1, arena->max_concurrency()));
    return static_cast<uint>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

void set_serial_mode(bool serial) { serial_flag().store(serial); }
bool serial_mode() { return serial_flag().load(std::memory_order_relaxed); }

void set_serial_block_shuffle(uint64 seed) { g_block_shuffle_seed.store(seed); }
uint64 serial_block_shuffle() { return g_block_shuffle_seed.load(std::memory_order_relaxed); }

void parallel_blocks(uint64 num_blocks, FunctionRef<void(uint64)> body) {
    if (num_blocks == 0) return;
    if (num_blocks == 1 || serial_mode()) {
        run_serial(num_blocks, body);
        return;
    }
    // A non-empty loop always gets at least one worker.
    const uint workers = static_cast<uint>(std::max<uint64>(1, std::min<uint64>(num_blocks, worker_count())));
    if (workers == 1) {
        for (uint64 k = 0; k < num_blocks; ++k) body(k);
        return;
    }
    if (auto arena = t_bound.lock()) {
        arena->execute([&] { run_tasks(num_blocks, workers, body); });
    } else {
        run_tasks(num_blocks, workers, body);
    }
}

namespace {
constexpr std::size_t kByteChunk = std::size_t(1) << 20;
}

void parallel_copy_bytes(void* dst, const void* src, std::size_t bytes) {
    // An empty copy may come with null pointers (an empty host vector), which memmove must
    // never see.
    // A copy onto itself (an upload into a buffer sharing the host storage) has nothing to do.
    if (bytes == 0 || dst == src) return;
    auto* d = static_cast<char*>(dst);
    const auto* s = static_cast<const char*>(src);
    // Overlapping ranges (a copy within one buffer) keep memmove's single-call semantics.
    const bool overlap = d < s + bytes && s < d + bytes;
    if (bytes < kByteChunk || overlap) {
        std::memmove(d, s, bytes);
        return;
    }
    parallel_blocks((bytes + kByteChunk - 1) / kByteChunk, [&](uint64 k) {
        const std::size_t offset = k * kByteChunk;
        std::memcpy(d + offset, s + offset, std::min(kByteChunk, bytes - offset));
    });
}

void parallel_fill_bytes(void* dst, int value, std::size_t bytes) {
    if (bytes == 0) return;
    auto* d = static_cast<char*>(dst);
    if (bytes < kByteChunk) {
        std::memset(d, value, bytes);
        return;
    }
    parallel_blocks((bytes + kByteChunk - 1) / kByteChunk, [&](uint64 k) {
        const std::size_t offset = k * kByteChunk;
        std::memset(d + offset, value, std::min(kByteChunk, bytes - offset));
    });
}

Scheduler::Scheduler(uint threads)
    : arena_(std::make_shared<tbb::task_arena>(static_cast<int>(threads == 0 ? hardware_threads() : threads))) {}

Scheduler::~Scheduler() { unbind(); }

void Scheduler::bind() { t_bound = arena_; }

void Scheduler::unbind() {
    if (is_bound()) t_bound.reset();
}

bool Scheduler::is_bound() const { return !t_bound.owner_before(arena_) && !arena_.owner_before(t_bound) && !t_bound.expired(); }

uint Scheduler::concurrency() const { return static_cast<uint>(std::max(1, arena_->max_concurrency())); }


}  // namespace compute
