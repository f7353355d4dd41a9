// Test helper: the generator's character sets, written out independently of
// the program (letters, digits, and the printable ASCII punctuation without
// the backslash), for the tests that check generated passwords in output.
#pragma once

#include <string_view>

namespace moltenbox::test_sets {

inline constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kDigits = "0123456789";
inline constexpr std::string_view kSpecial = "!\"#$%&'()*+,-./:;<=>?@[]^_`{|}~";

}  // namespace moltenbox::test_sets
