#pragma once
// Kernels are plain C++ callables compiled ahead of time. Compiling one builds a Shader
// that holds the callable wrapped into a per-block body; dispatching it over n threads
// runs ceil(n / 256) blocks on all cores, the last one partial (only threads below n
// exist). A thread kernel's body is inlined into the block loop, so a dispatch makes one
// indirect call per block, not per thread.
//
//   auto k = device.compile(thread_kernel([](uint i, BufferView<float> v, float a) { v[i] *= a; }));
//   stream << k(view, 2.0f).dispatch(n);

#include "backend.h"
#include "block.h"
#include "command.h"
#include "scheduler.h"

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace compute {

/// Options a shader is created with. They are recorded; the CPU backend never enables
/// fast math whatever the option says, since the solver relies on IEEE NaN and infinity.
struct ShaderOption {
    bool enable_cache = true;
    bool enable_fast_math = true;
    std::string name;
    std::string native_include;
};

template <typename F>
struct ThreadKernel {
    F body;
};
template <typename F>
struct BlockKernel {
    F body;
};
/// A kernel whose body f(uint i, args...) runs once per dispatch index i.
template <typename F>
ThreadKernel<std::decay_t<F>> thread_kernel(F&& f) {
    return {std::forward<F>(f)};
}
/// A kernel whose body f(BlockContext&, args...) runs once per block of 256 threads.
template <typename F>
BlockKernel<std::decay_t<F>> block_kernel(F&& f) {
    return {std::forward<F>(f)};
}

template <typename... Args>
class Shader;

template <typename... Args>
class ShaderCall {
public:
    ShaderCall(const Shader<Args...>* shader, std::tuple<Args...> args) : shader_(shader), args_(std::move(args)) {}
    /// The dispatch command over n threads.
    Command dispatch(uint n) &&;

private:
    const Shader<Args...>* shader_;
    std::tuple<Args...> args_;
};

template <typename... Args>
class Shader {
public:
    /// Runs the threads [first, first + count) of block `block`.
    using BlockBody = std::function<void(uint block, uint first, uint count, const Args&... args)>;

    Shader() = default;
    Shader(std::shared_ptr<detail::Backend> backend, BlockBody body, ShaderOption option)
        : backend_(std::move(backend)), body_(std::move(body)), option_(std::move(option)) {}

    bool valid() const { return static_cast<bool>(body_); }
    explicit operator bool() const { return valid(); }
    const ShaderOption& option() const { return option_; }

    ShaderCall<Args...> operator()(Args... args) const { return ShaderCall<Args...>(this, std::tuple<Args...>(std::move(args)...)); }

    /// Runs the dispatch now, on the calling thread and the workers.
    void run(uint n, const Args&... args) const {
        const uint64 blocks = (static_cast<uint64>(n) + block_size - 1) / block_size;
        parallel_blocks(blocks, [&](uint64 b) {
            const uint first = static_cast<uint>(b * block_size);
            const uint count = n - first < block_size ? n - first : block_size;
            body_(static_cast<uint>(b), first, count, args...);
        });
    }

private:
    std::shared_ptr<detail::Backend> backend_;
    BlockBody body_;
    ShaderOption option_;
};

template <typename... Args>
Command ShaderCall<Args...>::dispatch(uint n) && {
    return Command([shader = shader_, args = std::move(args_), n] {
        std::apply([&](const Args&... a) { shader->run(n, a...); }, args);
    });
}

namespace detail {

template <typename T>
struct CallableTraits : CallableTraits<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...) const> {
    using Args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct CallableTraits<R (C::*)(A...)> {
    using Args = std::tuple<A...>;
};
template <typename R, typename... A>
struct CallableTraits<R (*)(A...)> {
    using Args = std::tuple<A...>;
};

template <typename Tuple>
struct DropFirst;
template <typename First, typename... Rest>
struct DropFirst<std::tuple<First, Rest...>> {
    using type = std::tuple<std::decay_t<Rest>...>;
};

template <typename F, typename... Args>
Shader<Args...> make_thread_shader(std::shared_ptr<Backend> backend, F f, ShaderOption option, std::tuple<Args...>*) {
    auto body = [f = std::move(f)](uint, uint first, uint count, const Args&... args) {
        const uint end = first + count;
        for (uint i = first; i < end; ++i) f(i, args...);
    };
    return Shader<Args...>(std::move(backend), std::move(body), std::move(option));
}

template <typename F, typename... Args>
Shader<Args...> make_block_shader(std::shared_ptr<Backend> backend, F f, ShaderOption option, std::tuple<Args...>*) {
    auto body = [f = std::move(f)](uint block, uint first, uint count, const Args&... args) {
        BlockContext ctx(block, first, count);
        f(ctx, args...);
    };
    return Shader<Args...>(std::move(backend), std::move(body), std::move(option));
}

}  // namespace detail

template <typename F>
using ThreadKernelArgs = typename detail::DropFirst<typename detail::CallableTraits<F>::Args>::type;

}  // namespace compute
