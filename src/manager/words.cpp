#include "manager/words.hpp"

#include <sodium.h>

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
  if (word.size() < 3 || word.size() > 9) return false;
  for (const char c : word) {
    if ((c < 'a' || c > 'z') && c != '-') return false;
  }
  return true;
}

// Words [from, to) are well formed and each comes after the one before it.
constexpr bool sound(std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (!well_formed(kWords[i]) || (i > 0 && !(kWords[i - 1] < kWords[i]))) return false;
  }
  return true;
}

// Ascending strictly, so no word is there twice and each is drawn with the
// chance the entropy stated for it assumes. In eight parts, each within
// the compilers' budget for one constant evaluation.
constexpr std::size_t kPart = kWordCount / 8;
static_assert(sound(0 * kPart, 1 * kPart), "the word list is not 7776 distinct words in order");
static_assert(sound(1 * kPart, 2 * kPart), "the word list is not 7776 distinct words in order");
static_assert(sound(2 * kPart, 3 * kPart), "the word list is not 7776 distinct words in order");
static_assert(sound(3 * kPart, 4 * kPart), "the word list is not 7776 distinct words in order");
static_assert(sound(4 * kPart, 5 * kPart), "the word list is not 7776 distinct words in order");
static_assert(sound(5 * kPart, 6 * kPart), "the word list is not 7776 distinct words in order");
static_assert(sound(6 * kPart, 7 * kPart), "the word list is not 7776 distinct words in order");
static_assert(sound(7 * kPart, 8 * kPart), "the word list is not 7776 distinct words in order");
static_assert(8 * kPart == kWordCount);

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
