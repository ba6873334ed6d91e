#pragma once
// Word-sized spin locks over borrowed storage (one word per guarded row, 0 free): the host
// loops and kernels that add into shared rows in parallel hold at most one lock at a time,
// for a single update, so they cannot deadlock. Acquire swaps the word to 1 until the old value was 0,
// yielding the thread while it reads 1; release stores 0.

#include <sched.h>

#include <atomic>
#include <type_traits>

namespace qrl {

template <typename Word>
void spin_lock_acquire(Word& word) {
    static_assert(std::is_integral_v<Word>);
    std::atomic_ref<Word> w(word);
    while (w.exchange(Word(1), std::memory_order_acquire) != Word(0)) {
        while (w.load(std::memory_order_relaxed) != Word(0)) sched_yield();
    }
}

template <typename Word>
void spin_lock_release(Word& word) {
    std::atomic_ref<Word>(word).store(Word(0), std::memory_order_release);
}

/// Runs f() while holding the lock `word`.
template <typename Word, typename F>
void with_spin_lock(Word& word, F&& f) {
    spin_lock_acquire(word);
    f();
    spin_lock_release(word);
}

}  // namespace qrl
