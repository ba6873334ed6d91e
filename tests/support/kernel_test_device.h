#pragma once
// A CPU compute device and stream for tests that run code inside kernels, and a helper that
// maps a function over a host vector inside a thread kernel.

#include "Compute/compute.h"

#include <vector>

namespace qrl::test {

struct KernelTestDevice {
    compute::Context context{""};
    compute::Device device = context.create_device("cpu");
    compute::Stream stream = device.create_stream();

    /// out[i] = f(in[i]), with f called by kernel thread i over device buffers.
    template <typename Out, typename In, typename F>
    std::vector<Out> map(const std::vector<In>& in, F f) {
        const auto n = static_cast<compute::uint>(in.size());
        auto in_buf = device.create_buffer<In>(in.size());
        auto out_buf = device.create_buffer<Out>(in.size());
        auto shader = device.compile(compute::thread_kernel(
            [f](compute::uint i, compute::BufferView<In> src, compute::BufferView<Out> dst) { dst[i] = f(src[i]); }));
        std::vector<Out> out(in.size());
        stream << in_buf.copy_from(in.data()) << shader(in_buf.view(), out_buf.view()).dispatch(n)
               << out_buf.copy_to(out.data()) << compute::synchronize();
        return out;
    }
};

}  // namespace qrl::test
