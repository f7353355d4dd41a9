// Test helper: whether this build runs under AddressSanitizer, whose
// allocator and shadow memory make address-space limits and page locks
// meaningless; such tests skip with a reason and the plain builds run them.
#pragma once

namespace moltenbox {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace moltenbox
