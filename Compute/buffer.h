#pragma once
// Device buffers. A Buffer owns 64-byte aligned storage of n trivially copyable elements,
// or shares storage the caller owns (host memory is device memory on the CPU backend);
// a BufferView is a non-owning range of one. On the CPU backend kernels read and write
// elements directly through views; host code moves data with the copy commands.

#include "backend.h"
#include "command.h"
#include "log.h"
#include "scheduler.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace compute {

template <typename T>
class Buffer;

template <typename T>
class BufferView {
    static_assert(std::is_trivially_copyable_v<T>, "buffer elements must be trivially copyable");

public:
    BufferView() = default;
    BufferView(T* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t size() const { return size_; }
    std::size_t size_bytes() const { return size_ * sizeof(T); }
    T* data() const { return data_; }
    T& operator[](std::size_t i) const { return data_[i]; }
    T& read(std::size_t i) const { return data_[i]; }
    void write(std::size_t i, const T& v) const { data_[i] = v; }
    bool empty() const { return size_ == 0; }

    /// The sub-range [offset, offset + count); a range beyond the view is fatal.
    BufferView subview(std::size_t offset, std::size_t count) const {
        if (offset > size_ || count > size_ - offset) {
            log_fatal("Buffer view [{}, {}) is out of range of a buffer of {} elements", offset,
                      offset + count, size_);
        }
        return BufferView(data_ + offset, count);
    }

    /// Upload: copies size() elements from host memory.
    Command copy_from(const T* host) const {
        return Command([d = data_, n = size_, host] { parallel_copy_bytes(d, host, n * sizeof(T)); });
    }
    /// Download: copies size() elements to host memory.
    Command copy_to(T* host) const {
        return Command([d = data_, n = size_, host] { parallel_copy_bytes(host, d, n * sizeof(T)); });
    }
    /// Buffer-to-buffer copy of size() elements from another view of at least that size.
    Command copy_from(BufferView<T> source) const {
        if (source.size() < size_) {
            log_fatal("Buffer copy source holds {} elements, destination needs {}", source.size(), size_);
        }
        return Command([d = data_, n = size_, s = source.data()] { parallel_copy_bytes(d, s, n * sizeof(T)); });
    }

private:
    T* data_ = nullptr;
    std::size_t size_ = 0;
};

template <typename T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>, "buffer elements must be trivially copyable");

public:
    static constexpr std::size_t alignment = 64;

    /// No resource: valid() is false, size() is 0.
    Buffer() = default;
    Buffer(std::shared_ptr<detail::Backend> backend, std::size_t size) : backend_(std::move(backend)) {
        if (size == 0) log_fatal("Cannot create a buffer of 0 elements of {} bytes", sizeof(T));
        if (size > (SIZE_MAX - alignment) / sizeof(T)) {
            log_fatal("Cannot create a buffer of {} elements of {} bytes: the size overflows", size, sizeof(T));
        }
        std::size_t bytes = (size * sizeof(T) + alignment - 1) / alignment * alignment;
        allocation_ = std::aligned_alloc(alignment, bytes);
        if (allocation_ == nullptr) log_fatal("Out of memory allocating a buffer of {} bytes", bytes);
        data_ = static_cast<T*>(allocation_);
        parallel_fill_bytes(data_, 0, bytes);
        size_ = size;
    }
    /// A buffer over n elements of storage the caller owns (no allocation, no copy, no
    /// fill): kernels and host code see the same bytes, and the buffer never frees them. The
    /// storage must stay where it is for the buffer's lifetime. n = 0, a null or misaligned
    /// pointer is fatal.
    static Buffer share(std::shared_ptr<detail::Backend> backend, T* storage, std::size_t size) {
        if (size == 0) log_fatal("Cannot share a buffer of 0 elements of {} bytes", sizeof(T));
        if (storage == nullptr || reinterpret_cast<std::uintptr_t>(storage) % alignof(T) != 0) {
            log_fatal("Cannot share storage at {} for elements of {} bytes: null or misaligned",
                      static_cast<const void*>(storage), sizeof(T));
        }
        Buffer b;
        b.backend_ = std::move(backend);
        b.data_ = storage;
        b.size_ = size;
        return b;
    }
    ~Buffer() { release(); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept
        : backend_(std::move(other.backend_)),
          data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          allocation_(std::exchange(other.allocation_, nullptr)) {}
    Buffer& operator=(Buffer&& other) noexcept {
        if (this != &other) {
            release();
            backend_ = std::move(other.backend_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
            allocation_ = std::exchange(other.allocation_, nullptr);
        }
        return *this;
    }

    bool valid() const { return data_ != nullptr; }
    explicit operator bool() const { return valid(); }
    std::size_t size() const { return size_; }
    std::size_t size_bytes() const { return size_ * sizeof(T); }
    /// Direct access to the storage; the CPU backend's memory is host memory.
    T* data() const { return data_; }
    /// True for a buffer made by share(): its storage belongs to the caller.
    bool shares_storage() const { return valid() && allocation_ == nullptr; }

    BufferView<T> view() const { return BufferView<T>(data_, size_); }
    BufferView<T> view(std::size_t offset, std::size_t count) const { return view().subview(offset, count); }

    Command copy_from(const T* host) const { return view().copy_from(host); }
    Command copy_to(T* host) const { return view().copy_to(host); }
    Command copy_from(BufferView<T> source) const { return view().copy_from(source); }
    Command copy_from(const Buffer& source) const { return view().copy_from(source.view()); }

    void release() {
        std::free(allocation_);
        allocation_ = nullptr;
        data_ = nullptr;
        size_ = 0;
        backend_.reset();
    }

private:
    std::shared_ptr<detail::Backend> backend_;
    T* data_ = nullptr;
    std::size_t size_ = 0;
    void* allocation_ = nullptr;  // the storage this buffer owns; null when it shares another's
};

}  // namespace compute
