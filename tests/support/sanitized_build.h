#pragma once
// Whether this build runs under AddressSanitizer: the instrumented build is slow, so
// end-to-end tests shrink their scenes and frame counts there.

namespace qrl::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace qrl::test
