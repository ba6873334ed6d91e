#pragma once
// A device: creates buffers, streams and shaders on one backend. Copies of a device share
// its backend. Every device and stream object registers its address while it lives, so an
// address handed in from outside can be checked before it is used.

#include "backend.h"
#include "buffer.h"
#include "shader.h"
#include "stream.h"

#include <memory>
#include <string>

namespace compute {

class Device {
public:
    /// No backend (valid() is false); registered already, so a device assigned later is live.
    Device();
    explicit Device(std::shared_ptr<detail::Backend> backend);
    ~Device();
    Device(const Device& other);
    Device& operator=(const Device& other);
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;

    bool valid() const { return static_cast<bool>(backend_); }
    explicit operator bool() const { return valid(); }
    const std::string& backend_name() const;
    const std::string& name() const;

    Stream create_stream(StreamTag tag = StreamTag::compute) const;

    /// A buffer of n elements, zero-filled; n = 0 is fatal.
    template <typename T>
    Buffer<T> create_buffer(std::size_t n) const {
        return Buffer<T>(backend_, n);
    }

    /// A buffer over n elements of caller-owned host storage, shared rather than copied
    /// (see Buffer::share); the storage must outlive the buffer and must not move.
    template <typename T>
    Buffer<T> share_host_storage(T* storage, std::size_t n) const {
        return Buffer<T>::share(backend_, storage, n);
    }

    /// Builds the shader of a thread kernel f(uint i, args...).
    template <typename F>
    auto compile(ThreadKernel<F> kernel, const ShaderOption& option = {}) const {
        using Args = ThreadKernelArgs<F>;
        return detail::make_thread_shader(backend_, std::move(kernel.body), option, static_cast<Args*>(nullptr));
    }
    /// Builds the shader of a block kernel f(BlockContext&, args...).
    template <typename F>
    auto compile(BlockKernel<F> kernel, const ShaderOption& option = {}) const {
        using Args = ThreadKernelArgs<F>;
        return detail::make_block_shader(backend_, std::move(kernel.body), option, static_cast<Args*>(nullptr));
    }

    /// Whether the address names a live, valid device object of this process.
    static bool is_live(uint64 address);

private:
    std::shared_ptr<detail::Backend> backend_;
};

}  // namespace compute
