#include "manager/words.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace moltenbox {
namespace {

// The words of phrase between the separators.
std::vector<std::string_view> split(std::string_view phrase, std::string_view separator) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0;;) {
    const std::size_t end = phrase.find(separator, at);
    out.push_back(phrase.substr(at, end - at));
    if (end == std::string_view::npos) return out;
    at = end + separator.size();
  }
}

// The list compiled in is EFF's file as published, byte for byte: each
// line its five dice (the word's position in base 6, digits 1 to 6), a tab
// and the word, with the file's SHA-256.
TEST(Words, TheListIsTheEffLargeListUnchanged) {
  std::string file;
  std::size_t i = 0;
  for (const std::string_view word : word_list()) {
    std::string dice(5, '1');
    for (std::size_t k = 0, n = i++; k < 5; ++k, n /= 6)
      dice[4 - k] = static_cast<char>('1' + n % 6);
    file += dice + "\t" + std::string(word) + "\n";
  }
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(file.data()), file.size());
  std::string hex;
  for (const unsigned char b : hash) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 0xF];
  }
  EXPECT_EQ(hex, "addd35536511597a02fa0a9ff1e5284677b8883b83e986e43f15a3db996b903e");
  EXPECT_EQ(word_list().front(), "abacus");
  EXPECT_EQ(word_list().back(), "zoom");
}

TEST(Words, CountAndSeparator) {
  EXPECT_EQ(generate_words(0, "-"), "");
  const std::unordered_map<std::string_view, int> known = [] {
    std::unordered_map<std::string_view, int> m;
    for (const std::string_view w : word_list()) m[w] = 1;
    return m;
  }();
  for (const std::string_view separator : {" ", "+", " \xC2\xB7 ", "--"}) {
    for (const std::uint32_t count : {1u, 2u, 6u, 1000u}) {
      SCOPED_TRACE(testing::Message() << count << " words, \"" << separator << "\"");
      const Secret phrase = generate_words(count, separator);
      const std::vector<std::string_view> words = split(phrase, separator);
      ASSERT_EQ(words.size(), count);
      for (const std::string_view w : words) EXPECT_EQ(known.count(w), 1u) << w;
    }
  }
  // No separator: the words run together, and nothing else is there.
  const Secret joined = generate_words(3, "");
  EXPECT_GE(joined.size(), 9u);
  EXPECT_LE(joined.size(), 27u);
  EXPECT_EQ(joined.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
}

// Pearson's chi-square over the 7776 words at p = 1e-6 (the
// Wilson-Hilferty quantile, as the generator's tests take it), a hundred
// draws a word: a modulo bias (a 16-bit draw % 7776 makes the first 3328
// words an eighth more likely) lands far above the limit. A word never
// drawn is a word the draws cannot reach: by chance it is about e^-100.
TEST(Words, EveryWordIsEquallyLikely) {
  constexpr std::uint32_t kPerWord = 100;
  constexpr std::uint32_t kDraws = kPerWord * kWordCount;
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t i = 0; i < kWordCount; ++i) position[word_list()[i]] = i;
  std::vector<std::uint64_t> counts(kWordCount);
  const Secret phrase = generate_words(kDraws, " ");
  for (const std::string_view w : split(phrase, " ")) ++counts[position.at(w)];

  const double expected = kPerWord;
  double chi2 = 0;
  std::size_t never = 0;
  for (const std::uint64_t n : counts) {
    const double d = static_cast<double>(n) - expected;
    chi2 += d * d / expected;
    never += n == 0 ? 1 : 0;
  }
  constexpr double kZ = 4.753;  // upper 1e-6 quantile of the standard normal
  const double df = kWordCount - 1;
  const double h = 2.0 / (9.0 * df);
  EXPECT_LT(chi2, df * std::pow(1.0 - h + kZ * std::sqrt(h), 3.0));
  EXPECT_EQ(never, 0u) << "words never drawn";
}

}  // namespace
}  // namespace moltenbox
