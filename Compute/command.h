#pragma once
// A command recorded for a stream: a buffer upload, download or copy, a kernel dispatch,
// or a synchronisation. Streams execute commands in submission order.

#include <functional>
#include <utility>

namespace compute {

class Command {
public:
    Command() = default;
    explicit Command(std::function<void()> run) : run_(std::move(run)) {}
    void operator()() const {
        if (run_) run_();
    }
    bool empty() const { return !run_; }

private:
    std::function<void()> run_;
};

/// Marker command: `stream << synchronize()` waits for everything submitted before it.
struct SynchronizeCommand {};
inline SynchronizeCommand synchronize() { return {}; }

}  // namespace compute
