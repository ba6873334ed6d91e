#pragma once
// 64-bit FNV-1a fingerprints of the determinism ("[DET]") log lines: for every input byte b
// in order, h = (h XOR b) · 1099511628211 modulo 2^64, starting from 1469598103934665603
// (0x14650FB0739D0383, not the usual offset basis 14695981039346656037). Integers are
// hashed as their little-endian bytes, records as their raw bytes.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace qrl {

static_assert(std::endian::native == std::endian::little, "fingerprints hash the in-memory bytes as little-endian");

class Fingerprint {
public:
    static constexpr std::uint64_t initial_value = 1469598103934665603ull;
    static constexpr std::uint64_t prime = 1099511628211ull;

    void add_bytes(const void* data, std::size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t k = 0; k < size; ++k) hash_ = (hash_ ^ bytes[k]) * prime;
    }

    /// The raw bytes of one trivially copyable value (an integer, a record).
    template <typename T>
    void add(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        add_bytes(&value, sizeof(T));
    }

    /// The raw bytes of every element, in order.
    template <typename T>
    void add_all(const std::vector<T>& values) {
        static_assert(std::is_trivially_copyable_v<T>);
        add_bytes(values.data(), values.size() * sizeof(T));
    }

    std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = initial_value;
};

}  // namespace qrl
