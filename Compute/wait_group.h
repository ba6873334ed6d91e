#pragma once
// A wait group: a shared counter that tasks add to and signal, and that a thread can
// wait on until it reaches zero. Copies share one counter.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace compute {

class WaitGroup {
public:
    explicit WaitGroup(unsigned initial = 0) : state_(std::make_shared<State>()) { state_->count = initial; }

    void add(unsigned n = 1) const {
        std::lock_guard lock(state_->mutex);
        state_->count += n;
    }
    /// Signals one finished task; returns true when the count reached zero.
    bool done() const {
        std::lock_guard lock(state_->mutex);
        if (state_->count > 0 && --state_->count == 0) {
            state_->cv.notify_all();
            return true;
        }
        return false;
    }
    /// Blocks until the count is zero (returns at once when it already is).
    void wait() const {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait(lock, [&] { return state_->count == 0; });
    }
    unsigned count() const {
        std::lock_guard lock(state_->mutex);
        return state_->count;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        unsigned count = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace compute
