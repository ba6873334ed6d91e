#include "Solver/Utils/fingerprint.h"

#include "Solver/Core/float_n.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// Reference values computed independently: h = (h ^ b) * 1099511628211 mod 2^64 per byte,
// from 1469598103934665603.
TEST(Fingerprint, HashesBytesWithTheLoggedInitialValue) {
    qrl::Fingerprint empty;
    EXPECT_EQ(empty.value(), 0x14650FB0739D0383ull);

    qrl::Fingerprint letter;
    letter.add_bytes("a", 1);
    EXPECT_EQ(letter.value(), 0x44bd8ad473cd9906ull);

    // An integer is hashed as its little-endian bytes.
    qrl::Fingerprint seven;
    seven.add(std::uint32_t{7});
    EXPECT_EQ(seven.value(), 0xd14ef2a8dcd7edc4ull);

    qrl::Fingerprint bytes;
    bytes.add_all(std::vector<std::uint8_t>{7, 0, 0, 0});
    EXPECT_EQ(bytes.value(), seven.value());
}

// The kernel 3-vectors occupy 16 bytes with a fourth lane of no defined value: hashing
// their raw bytes made identical runs print different fingerprints, so they are refused at
// compile time, while vectors without padding and the scalars still hash as bytes.
static_assert(sizeof(float3) == 16 && qrl::is_padded_vector<float3>::value);
static_assert(sizeof(uint3) == 16 && qrl::is_padded_vector<uint3>::value);
static_assert(!qrl::is_padded_vector<uint2>::value && !qrl::is_padded_vector<float4>::value);
static_assert(!qrl::is_padded_vector<float>::value);
