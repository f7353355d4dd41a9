#include "manager/words.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "base/sodium.hpp"

namespace moltenbox {
namespace {

// Made by the build from third_party/eff/eff_large_wordlist.txt, one
// literal a line. Too many words do not compile; too few leave empty ones,
// which the checks below refuse.
constexpr std::array<std::string_view, kWordCount> kWords = {
#include "manager/eff_words.inc"
};

constexpr bool well_formed(std::string_view word) {
  return word.size() >= 3 && word.size() <= 9 && std::all_of(word.begin(), word.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || c == '-';
         });
}

constexpr bool list_sound() {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (!well_formed(kWords[i])) return false;
    if (i > 0 && !(kWords[i - 1] < kWords[i])) return false;
  }
  return true;
}
// Ascending strictly, so no word is there twice and each is drawn with the
// chance the entropy stated for it assumes.
static_assert(list_sound(), "the word list is not 7776 distinct words in order");

constexpr std::size_t kLongestWord = 9;

}  // namespace

std::span<const std::string_view, kWordCount> word_list() noexcept { return kWords; }

Secret generate_words(std::uint32_t count, std::string_view separator) {
  require_sodium();
  Secret out;
  // Room for the longest words at once: the phrase never moves, so no
  // copy of a part of it is left behind.
  reserve_wiped(out, std::size_t{count} * (kLongestWord + separator.size()));
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += kWords[randombytes_uniform(static_cast<std::uint32_t>(kWords.size()))];
  }
  return out;
}

}  // namespace moltenbox
