#pragma once
// A stream runs the commands submitted to it in submission order. The CPU backend runs
// each command to completion when it is submitted; synchronize() is still the point at
// which callers may rely on results.

#include "backend.h"
#include "command.h"
#include "types.h"

#include <memory>

namespace compute {

enum class StreamTag : uint { graphics = 0, compute = 1, copy = 2 };

class Stream {
public:
    /// No backend (valid() is false); registered already, so a stream assigned later is live.
    Stream();
    Stream(std::shared_ptr<detail::Backend> backend, StreamTag tag);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;

    bool valid() const { return static_cast<bool>(backend_); }
    explicit operator bool() const { return valid(); }
    StreamTag tag() const { return tag_; }

    Stream& operator<<(const Command& command);
    Stream& operator<<(SynchronizeCommand);
    /// Waits until every command submitted so far has finished.
    void synchronize();

    /// Whether the address names a live, valid stream object of this process.
    static bool is_live(uint64 address);

private:
    std::shared_ptr<detail::Backend> backend_;
    StreamTag tag_ = StreamTag::compute;
};

}  // namespace compute
