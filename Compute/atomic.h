#pragma once
// Atomic operations on any 4-byte scalar in a buffer: a uint, int or float element, or one
// component of a vector, matrix or struct element. Each read-modify-write returns the value
// held before the operation. Float minimum and maximum use a compare-exchange loop. All
// operations are relaxed: they order nothing but the accesses to the one word.
//
// A kernel thread that reads a word which other threads of the same dispatch may write at
// the same time reads it with atomic_load (a plain read racing with a write is undefined
// behaviour); the writers use one of the read-modify-write operations, or atomic_store when
// no other thread writes the word at the same time.

#include "types.h"

#include <atomic>
#include <type_traits>

namespace compute {

template <typename T>
concept AtomicScalar = std::is_same_v<T, uint> || std::is_same_v<T, int> || std::is_same_v<T, float>;

/// The current value, read atomically.
template <AtomicScalar T>
T atomic_load(T& ref) {
    return std::atomic_ref<T>(ref).load(std::memory_order_relaxed);
}

/// Stores value atomically: for a word that only the storing thread writes at this point
/// while others may read it; cheaper than an exchange, which locks the word.
template <AtomicScalar T>
void atomic_store(T& ref, T value) {
    std::atomic_ref<T>(ref).store(value, std::memory_order_relaxed);
}

template <AtomicScalar T>
T atomic_fetch_add(T& ref, T value) {
    return std::atomic_ref<T>(ref).fetch_add(value, std::memory_order_relaxed);
}

template <AtomicScalar T>
    requires(!std::is_same_v<T, float>)
T atomic_fetch_sub(T& ref, T value) {
    return std::atomic_ref<T>(ref).fetch_sub(value, std::memory_order_relaxed);
}

template <AtomicScalar T>
T atomic_exchange(T& ref, T value) {
    return std::atomic_ref<T>(ref).exchange(value, std::memory_order_relaxed);
}

/// Stores desired when the value equals expected (bitwise for floats); returns the old value.
template <AtomicScalar T>
T atomic_compare_exchange(T& ref, T expected, T desired) {
    std::atomic_ref<T>(ref).compare_exchange_strong(expected, desired, std::memory_order_relaxed);
    return expected;
}

template <AtomicScalar T>
T atomic_fetch_min(T& ref, T value) {
    std::atomic_ref<T> a(ref);
    T old = a.load(std::memory_order_relaxed);
    while (value < old && !a.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
    return old;
}

template <AtomicScalar T>
T atomic_fetch_max(T& ref, T value) {
    std::atomic_ref<T> a(ref);
    T old = a.load(std::memory_order_relaxed);
    while (old < value && !a.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
    return old;
}

template <AtomicScalar T>
    requires(!std::is_same_v<T, float>)
T atomic_fetch_or(T& ref, T value) {
    return std::atomic_ref<T>(ref).fetch_or(value, std::memory_order_relaxed);
}

template <AtomicScalar T>
    requires(!std::is_same_v<T, float>)
T atomic_fetch_and(T& ref, T value) {
    return std::atomic_ref<T>(ref).fetch_and(value, std::memory_order_relaxed);
}

}  // namespace compute
