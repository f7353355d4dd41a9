// Random passwords: characters drawn uniformly and independently from one of
// four fixed sets, with a ChaCha20 keystream as the source.
#pragma once

#include <cstddef>
#include <string_view>

namespace moltenbox {

inline constexpr std::string_view ascii_letters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view ascii_numbers = "1234567890";
// Printable ASCII punctuation without the backslash, in code order.
inline constexpr std::string_view ascii_special = "!\"#$%&'()*+,-./:;<=>?@[]^_`{|}~";

// Letters, then digits when numbers, then special characters when special.
[[nodiscard]] std::string_view possible_characters(bool numbers, bool special) noexcept;

// Fills out[0, n) with characters of set (2 to 256 single bytes), each drawn
// uniformly and independently from a ChaCha20 keystream under a key taken
// from the operating system for this call. The key and the keystream are
// wiped before it returns, normally or not: only out holds the password.
// Fatal stop when the random source cannot be read.
void generate_characters(std::string_view set, char* out, std::size_t n);

// True when this thread's generator holds no key and no keystream, as it
// does between calls. For the tests.
[[nodiscard]] bool generator_state_wiped() noexcept;

}  // namespace moltenbox
