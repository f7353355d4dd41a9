#include "manager/generator.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "manager/manager.hpp"

namespace moltenbox {
namespace {

using namespace std::string_view_literals;

struct Flags {
  bool numbers, special;
};
constexpr Flags kAllFlags[] = {{false, false}, {true, false}, {false, true}, {true, true}};

std::string flags_name(Flags f) {
  return std::string(f.numbers ? "numbers" : "no numbers") + ", " +
         (f.special ? "special" : "no special");
}

// Every character is in set, and none is a backslash, a blank, a control
// character or outside ASCII.
void expect_only_set_characters(std::string_view password, std::string_view set) {
  for (std::size_t i = 0; i < password.size(); ++i) {
    const auto c = static_cast<unsigned char>(password[i]);
    ASSERT_NE(set.find(password[i]), std::string_view::npos) << "position " << i << ": " << int{c};
    ASSERT_TRUE(c > 0x20 && c < 0x7F && c != '\\') << "position " << i << ": " << int{c};
  }
}

TEST(Generator, SpecialSetIsPrintablePunctuationWithoutBackslash) {
  std::string expected;
  for (char c = 0x21; c < 0x7F; ++c) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '\\') expected += c;
  }
  EXPECT_EQ(ascii_special, expected);
  EXPECT_EQ(ascii_special.size(), 31u);
}

TEST(Generator, PossibleCharacters) {
  struct Case {
    Flags flags;
    std::size_t size;
    std::vector<std::pair<std::size_t, char>> positions;
  };
  const Case cases[] = {
      {{false, false}, 52, {{0, 'a'}, {25, 'z'}, {26, 'A'}, {51, 'Z'}}},
      {{true, false}, 62, {{51, 'Z'}, {52, '1'}, {60, '9'}, {61, '0'}}},
      {{false, true}, 83, {{51, 'Z'}, {52, '!'}, {53, '"'}, {82, '~'}}},
      {{true, true}, 93, {{52, '1'}, {61, '0'}, {62, '!'}, {63, '"'}, {92, '~'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(flags_name(c.flags));
    const std::string_view set = possible_characters(c.flags.numbers, c.flags.special);
    ASSERT_EQ(set.size(), c.size);
    std::string expected(ascii_letters);
    if (c.flags.numbers) expected += ascii_numbers;
    if (c.flags.special) expected += ascii_special;
    EXPECT_EQ(set, expected);
    EXPECT_EQ(std::set<char>(set.begin(), set.end()).size(), set.size()) << "a repeated character";
    for (const auto& [pos, ch] : c.positions) EXPECT_EQ(set[pos], ch) << "position " << pos;
  }
}

// 100000 characters run over several blocks of keystream and many rejected
// bytes.
TEST(Generator, ExactLengthsAndOnlySetCharacters) {
  for (const Flags f : kAllFlags) {
    const std::string_view set = possible_characters(f.numbers, f.special);
    for (const std::uint32_t length : {0u, 1u, 2u, 64u, 100000u}) {
      SCOPED_TRACE(testing::Message() << flags_name(f) << ", length " << length);
      const Secret password = Manager::password_generate(length, f.numbers, f.special);
      ASSERT_EQ(password.size(), length);
      expect_only_set_characters(password, set);
    }
  }
}

// Pearson's chi-square against the Wilson-Hilferty approximation of the
// quantile at p = 1e-6, so a sound generator fails about once in a million
// runs per check.
double chi2_limit(std::size_t cells) {
  constexpr double kZ = 4.753;  // upper 1e-6 quantile of the standard normal
  const double df = static_cast<double>(cells - 1);
  const double h = 2.0 / (9.0 * df);
  return df * std::pow(1.0 - h + kZ * std::sqrt(h), 3.0);
}

// Over the counts of each character, and of each pair of neighbours, both
// those drawn together and those across two draws: modulo bias (for
// instance 256 % 62 = 8 characters drawn a quarter more often) and any
// dependence between neighbours land far above the limit.
TEST(Generator, CharactersAreUniformAndIndependent) {
  constexpr std::uint32_t kDraws = 2'000'000;
  for (const Flags f : kAllFlags) {
    SCOPED_TRACE(flags_name(f));
    const std::string_view set = possible_characters(f.numbers, f.special);
    const Secret password = Manager::password_generate(kDraws, f.numbers, f.special);
    ASSERT_EQ(password.size(), kDraws);
    std::array<std::uint64_t, 256> counts{};
    for (const char c : password) ++counts[static_cast<unsigned char>(c)];
    const double expected = double{kDraws} / static_cast<double>(set.size());
    double chi2 = 0;
    for (const char c : set) {
      const double d = static_cast<double>(counts[static_cast<unsigned char>(c)]) - expected;
      chi2 += d * d / expected;
    }
    EXPECT_LT(chi2, chi2_limit(set.size())) << "set size " << set.size();

    for (const std::size_t offset : {0u, 1u}) {
      std::vector<std::uint64_t> pairs(256 * 256);
      std::size_t n = 0;
      for (std::size_t i = offset; i + 1 < password.size(); i += 2, ++n) {
        ++pairs[static_cast<unsigned char>(password[i]) * 256u +
                static_cast<unsigned char>(password[i + 1])];
      }
      const double per_pair = static_cast<double>(n) / static_cast<double>(set.size() * set.size());
      double pair_chi2 = 0;
      for (const char a : set) {
        for (const char b : set) {
          const double d =
              static_cast<double>(
                  pairs[static_cast<unsigned char>(a) * 256u + static_cast<unsigned char>(b)]) -
              per_pair;
          pair_chi2 += d * d / per_pair;
        }
      }
      EXPECT_LT(pair_chi2, chi2_limit(set.size() * set.size())) << "pairs at offset " << offset;
    }
  }
}

// A keystream block used twice would make a stretch of password come back
// later; 32 random characters recur by chance with negligible probability.
TEST(Generator, KeystreamDoesNotRepeat) {
  const Secret first = Manager::password_generate(1'000'000, true, true);
  const Secret second = Manager::password_generate(1'000'000, true, true);
  const std::string head = first.substr(0, 32);
  EXPECT_EQ(first.find(head, 1), std::string::npos);
  EXPECT_EQ(second.find(head), std::string::npos);
  EXPECT_EQ(second.find(second.substr(0, 32), 1), std::string::npos);
}

// Nothing that could give a shown password back stays behind: the key and
// the keystream are wiped after every call. Each call then takes a new key,
// so short passwords made one after the other never repeat.
TEST(Generator, KeyAndKeystreamAreWipedAfterEachPassword) {
  for (const std::size_t n : {0u, 1u, 12u, 5000u, 100000u}) {
    SCOPED_TRACE(n);
    std::string out(n, '\0');
    generate_characters(possible_characters(true, true), out.data(), n);
    EXPECT_TRUE(generator_state_wiped());
  }
  Manager::password_generate_stream(70000, false, true, [](std::string_view) {
    EXPECT_TRUE(generator_state_wiped());  // between the pieces too
  });
  EXPECT_TRUE(generator_state_wiped());

  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string out(16, '\0');
    generate_characters(ascii_letters, out.data(), out.size());
    EXPECT_TRUE(seen.insert(out).second) << out;
  }
}

TEST(Generator, StreamGivesTheLengthInPieces) {
  constexpr std::size_t kPiece = 64 * 1024;
  for (const std::uint32_t length : {0u, 1u, 65536u, 65537u, 3u * 65536u + 123u}) {
    for (const Flags f : {Flags{false, false}, Flags{true, true}}) {
      SCOPED_TRACE(testing::Message() << flags_name(f) << ", length " << length);
      std::string all;
      std::size_t pieces = 0;
      Manager::password_generate_stream(length, f.numbers, f.special, [&](std::string_view piece) {
        ++pieces;
        EXPECT_FALSE(piece.empty());
        EXPECT_LE(piece.size(), kPiece);
        all += piece;
      });
      ASSERT_EQ(all.size(), length);
      EXPECT_EQ(pieces, (length + kPiece - 1) / kPiece);
      expect_only_set_characters(all, possible_characters(f.numbers, f.special));
    }
  }
}

// The vector form of the mapping from keystream to characters makes the
// very characters the plain form makes of the same keystream, for every
// set it takes and lengths that end in a vector step, in the plain tail or
// across blocks of keystream; a set too large for it falls back to the
// plain form.
TEST(Generator, VectorFormDrawsWhatThePlainOneDraws) {
  if (!generator_vector_runs()) GTEST_SKIP() << "this processor does not run the vector form";
  std::string wide;  // 128 and 200 characters: the largest vector set, and one past it
  for (int c = 0; c < 200; ++c) wide += static_cast<char>(c < 128 ? c : c + 50);
  const std::string_view sets[] = {possible_characters(false, false),
                                   possible_characters(true, false),
                                   possible_characters(false, true),
                                   possible_characters(true, true),
                                   "ab",
                                   "0123456789",
                                   std::string_view(wide).substr(0, 128),
                                   wide};
  for (const std::string_view set : sets) {
    for (unsigned char seed = 0; seed < 3; ++seed) {
      std::array<unsigned char, 32> key{};
      for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(seed * 31 + i);
      for (const std::size_t n : {0u, 1u, 31u, 32u, 33u, 64u, 1000u, 65536u, 100003u}) {
        SCOPED_TRACE(testing::Message()
                     << set.size() << " characters, key " << int{seed} << ", length " << n);
        std::string plain(n, '\0'), vector(n, '\0');
        ASSERT_TRUE(draw_from_key(set, key, plain.data(), n, false));
        ASSERT_TRUE(draw_from_key(set, key, vector.data(), n, true));
        ASSERT_EQ(vector, plain);
      }
    }
  }
}

// A password of many pieces, made on several threads: every piece comes,
// in order and once, each its own draw, and the whole is uniform.
TEST(Generator, PiecesFromSeveralThreadsComeInOrderAndOnce) {
  constexpr std::size_t kPiece = 4096;
  constexpr std::size_t kLength = 300 * kPiece + 77;
  const std::string_view set = possible_characters(true, true);
  std::string all;
  std::size_t pieces = 0;
  generate_pieces(set, kLength, kPiece, [&](std::string_view piece) {
    ++pieces;
    EXPECT_EQ(piece.size(), pieces * kPiece <= kLength ? kPiece : kLength % kPiece);
    all += piece;
  });
  ASSERT_EQ(pieces, kLength / kPiece + 1);
  ASSERT_EQ(all.size(), kLength);
  expect_only_set_characters(all, set);
  // A piece handed twice, or a slot handed before it was made, repeats or
  // leaves stretches that 24 random characters never match by chance.
  std::set<std::string> heads;
  for (std::size_t at = 0; at < all.size(); at += kPiece) {
    EXPECT_TRUE(heads.insert(all.substr(at, 24)).second) << "piece at " << at;
    EXPECT_NE(all.substr(at, 24), std::string(24, '\0'));
  }
  std::array<std::uint64_t, 256> counts{};
  for (const char c : all) ++counts[static_cast<unsigned char>(c)];
  const double expected = static_cast<double>(kLength) / static_cast<double>(set.size());
  double chi2 = 0;
  for (const char c : set) {
    const double d = static_cast<double>(counts[static_cast<unsigned char>(c)]) - expected;
    chi2 += d * d / expected;
  }
  EXPECT_LT(chi2, chi2_limit(set.size()));
}

// A sink that throws ends the password at once, with the exception, and
// leaves nothing running and this thread's generator wiped.
TEST(Generator, SinkThatThrowsStopsThePieces) {
  for (const std::size_t stop_at : {std::size_t{1}, std::size_t{3}, std::size_t{200}}) {
    SCOPED_TRACE(stop_at);
    std::size_t seen = 0;
    EXPECT_THROW(generate_pieces(possible_characters(true, true), 300 * 4096, 4096,
                                 [&](std::string_view) {
                                   if (++seen == stop_at) throw std::runtime_error("write failed");
                                 }),
                 std::runtime_error);
    EXPECT_EQ(seen, stop_at);
    EXPECT_TRUE(generator_state_wiped());
  }
}

}  // namespace
}  // namespace moltenbox
