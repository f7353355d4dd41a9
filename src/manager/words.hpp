// Passphrases of words: the EFF large word list (third_party/eff), compiled
// in, and words drawn from it uniformly and independently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/secret.hpp"

namespace moltenbox {

// 6^5: a word for each throw of five dice.
inline constexpr std::size_t kWordCount = 7776;

// The list's words in its order, that of the dice numbers 11111 to 66666:
// lower-case ASCII letters and hyphens, 3 to 9 of them, strictly ascending.
[[nodiscard]] std::span<const std::string_view, kWordCount> word_list() noexcept;

// count words of the list, each drawn uniformly and independently
// (libsodium's randombytes_uniform), with separator between each two.
// Throws std::bad_alloc when it does not fit in memory; the fatal stop of
// require_sodium() when there is no random source.
[[nodiscard]] Secret generate_words(std::uint32_t count, std::string_view separator);

}  // namespace moltenbox
