// Compute-layer figures: dispatch overhead of an empty kernel, a memory-bound
// y = a*x + y over 10^7 float3 next to a single-threaded loop and the machine's memcpy
// bandwidth, and a block reduction over 10^7 floats.

#include "bench/bench_support.h"

#include "Compute/compute.h"
#include "Solver/Utils/reduce_helper.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace compute;
using qrl::bench::best_seconds;

// The three measurements run in order on one CPU device and one stream: empty-kernel dispatch
// cost, axpy bandwidth against memcpy, then a block reduction.
int main() {
    Context context("");
    Device device = context.create_device("cpu");
    Stream stream = device.create_stream();
    std::printf("device: %s, workers: %u\n", device.name().c_str(), worker_count());

    // Dispatch overhead: an empty kernel over one block and over 8 blocks.
    auto empty = device.compile(thread_kernel([](uint) {}));
    // Each figure is the best of 5 runs divided by 20000 calls; for example, a best run of 40 ms
    // prints 2.00 us per dispatch.
    for (uint n : {256u, 2048u}) {
        const int calls = 20000;
        double t = best_seconds(5, [&] {
            // The loop only enqueues dispatches. The single synchronize after it makes each timed
            // run include their completion, so the figure is queued throughput rather than one
            // round trip.
            for (int c = 0; c < calls; ++c) stream << empty().dispatch(n);
            stream.synchronize();
        });
        std::printf("empty kernel dispatch (%u threads): %.2f us\n", n, t / calls * 1e6);
    }

    // y = a*x + y over 10^7 float3.
    const uint n = 10'000'000;
    auto x = device.create_buffer<float3>(n);
    auto y = device.create_buffer<float3>(n);
    std::vector<float3> host(n, make_float3(1.0f, 2.0f, 3.0f));
    // The synchronize makes both uploads finish before any timed run starts.
    stream << x.copy_from(host.data()) << y.copy_from(host.data()) << synchronize();
    auto axpy = device.compile(thread_kernel([](uint i, BufferView<float3> xv, BufferView<float3> yv, float a) {
        yv[i] = a * xv[i] + yv[i];
    }));
    // The kernel moves three float3 streams per element, while the memcpy figure below counts two.
    // The percentages therefore compare bytes per second, not whole passes.
    const double bytes = 3.0 * n * sizeof(float3);  // read x, read y, write y
    // Each run updates y in place, so y keeps changing over the repetitions. Only the time is
    // used.
    double t_kernel = best_seconds(10, [&] { stream << axpy(x.view(), y.view(), 0.5f).dispatch(n) << synchronize(); });
    // The serial loop reads and writes the same two buffers through their data() pointers, so it
    // touches exactly the bytes the kernel does.
    double t_serial = best_seconds(5, [&] {
        float3* xs = x.data();
        float3* ys = y.data();
        for (uint i = 0; i < n; ++i) ys[i] = 0.5f * xs[i] + ys[i];
    });
    std::vector<float3> copy_dst(n);
    double t_memcpy = best_seconds(10, [&] { std::memcpy(copy_dst.data(), host.data(), n * sizeof(float3)); });
    const double memcpy_bw = 2.0 * n * sizeof(float3) / t_memcpy;  // read + write
    const double pmemcpy_bw = qrl::bench::all_worker_memcpy_bandwidth(n * sizeof(float3));
    const double kernel_bw = bytes / t_kernel;
    std::printf("axpy 1e7 float3: kernel %.2f ms (%.1f GB/s), single thread %.2f ms (%.1f GB/s)\n", t_kernel * 1e3,
                kernel_bw / 1e9, t_serial * 1e3, bytes / t_serial / 1e9);
    std::printf("memcpy bandwidth (read+write): single thread %.1f GB/s, all workers %.1f GB/s\n", memcpy_bw / 1e9,
                pmemcpy_bw / 1e9);
    // For example, a kernel at 40 GB/s against a 20 GB/s single-thread memcpy prints 200 %.
    std::printf("axpy kernel at %.0f %% of single-thread memcpy, %.0f %% of all-worker memcpy bandwidth\n",
                100.0 * kernel_bw / memcpy_bw, 100.0 * kernel_bw / pmemcpy_bw);

    // Block reduction of 10^7 floats: one partial per block, summed on the host.
    auto values = device.create_buffer<float>(n);
    std::vector<float> ones(n, 1.0f);
    stream << values.copy_from(ones.data());
    // This is a ceiling division. If block_size is 256, 10^7 values give 39063 blocks, and the
    // last block covers only 128 values.
    const uint blocks = (n + block_size - 1) / block_size;
    auto partials = device.create_buffer<float>(blocks);
    // Each block copies its threads' values into per-thread storage. block_reduce then folds them
    // with a warp-level sum and leaves one partial per block.
    auto reduce = device.compile(block_kernel([](BlockContext& b, BufferView<float> v, BufferView<float> out) {
        PerThread<float> local;
        b.for_each_thread([&](uint t) { local[t] = v[b.dispatch_index(t)]; });
        out[b.block_index()] = qrl::ParallelIntrinsic::block_reduce(
            b, local, [](const float* lanes, std::uint32_t mask) { return qrl::ParallelIntrinsic::warp_reduce_op_sum(lanes, mask); });
    }));
    // Every run overwrites the same partials, so after the loop they hold the last run's results.
    double t_reduce = best_seconds(10, [&] { stream << reduce(values.view(), partials.view()).dispatch(n) << synchronize(); });
    std::vector<float> host_partials(blocks);
    stream << partials.copy_to(host_partials.data()) << synchronize();
    double sum = 0;
    // Every value is 1, so a correct reduction prints sum 10000000. The partials are small whole
    // numbers added in double, so no rounding hides a wrong result.
    for (float p : host_partials) sum += p;
    // The bandwidth counts only the read of the values, 4 bytes each, 40 MB in all.
    std::printf("block reduction 1e7 floats: %.2f ms (%.1f GB/s), sum %.0f\n", t_reduce * 1e3,
                n * sizeof(float) / t_reduce / 1e9, sum);
    return 0;
}
