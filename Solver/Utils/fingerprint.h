#pragma once
// 64-bit FNV-1a fingerprints of the determinism ("[DET]") log lines: for every input byte b
// in order, h = (h XOR b) · 1099511628211 modulo 2^64, starting from 1469598103934665603
// (0x14650FB0739D0383, not the usual offset basis 14695981039346656037). Integers are
// hashed as their little-endian bytes, records as their raw bytes.

#include "Compute/types.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace qrl {

/// Whether a glm vector is stored in more bytes than its components take.
template <typename T>
struct is_padded_vector : std::false_type {};
template <glm::length_t L, typename V, glm::qualifier Q>
struct is_padded_vector<glm::vec<L, V, Q>> : std::bool_constant<sizeof(glm::vec<L, V, Q>) != L * sizeof(V)> {};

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
        check_hashable<T>();
        add_bytes(&value, sizeof(T));
    }

    /// The raw bytes of every element, in order.
    template <typename T>
    void add_all(const std::vector<T>& values) {
        check_hashable<T>();
        add_bytes(values.data(), values.size() * sizeof(T));
    }

    std::uint64_t value() const { return hash_; }

private:
    /// Raw bytes must all be defined: a vector type padded past its components (a 3-vector
    /// stored in 16 bytes) carries a lane of no defined value, so its components are hashed
    /// one by one instead.
    template <typename T>
    static constexpr void check_hashable() {
        static_assert(std::is_trivially_copyable_v<T>);
        static_assert(!is_padded_vector<T>::value, "padded vector: hash its components, not its bytes");
    }

    std::uint64_t hash_ = initial_value;
};

}  // namespace qrl
