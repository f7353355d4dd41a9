/*
 * Checks how the options for generating a passphrase become a Generation, and how its strength is
 * put into words. The option tests pass a map of options and an optional size to generation_asked,
 * which returns a Generation, nothing when none was asked for, or throws UsageError. The entropy
 * test builds its Generation values directly and so depends on no option parsing.
 */
#include "cli/generate_verb.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace moltenbox {
namespace {

Parsed parsed(std::map<std::string, std::string, std::less<>> options) {
  Parsed p;
  p.options = std::move(options);
  return p;
}

// Leaves kind at its default, which has to be characters for the texts below to hold.
Generation characters(std::uint32_t n, bool numbers, bool special) {
  Generation g;
  g.count = n;
  g.numbers = numbers;
  g.special = special;
  return g;
}

Generation words(std::uint32_t n) {
  Generation g;
  g.kind = Generation::Kind::words;
  g.count = n;
  return g;
}

// count times log2 of the choices, rounded down: never more than there is.
TEST(GenerateVerb, EntropyText) {
  // The product is rounded, not the bits of one choice: 6 words give 6 * 12.92 = 77.5, so 77,
  // where 6 * 12 would be 72. 1000 words give 12924.8 and still read 12924. The choices are 52
  // letters, 10 more with numbers and 31 more with special.
  const std::pair<Generation, std::string_view> cases[] = {
      {characters(20, false, false), "20 characters from 52, about 114 bits"},
      {characters(20, true, false), "20 characters from 62, about 119 bits"},
      {characters(8, false, true), "8 characters from 83, about 51 bits"},
      {characters(1, true, true), "1 character from 93, about 6 bits"},
      {characters(1048576, true, true), "1048576 characters from 93, about 6856804 bits"},
      {words(1), "1 word from 7776, about 12 bits"},
      {words(6), "6 words from 7776, about 77 bits"},
      {words(1000), "1000 words from 7776, about 12924 bits"},
  };
  for (const auto& [g, text] : cases) EXPECT_EQ(entropy_text(g), text);
}

// The bounds of --words and what --separator may hold: no control
// character of C0, DEL or C1, at most 64 bytes of UTF-8; others, the
// no-break space among them, are kept as given.
TEST(GenerateVerb, WordsAndSeparator) {
  struct Case {
    std::string words;
    std::optional<std::string> separator;
    bool ok;
  };
  // C2 80 and C2 9F are the two ends of C1, and C2 A0 just after them is accepted. A lone C3 is a
  // cut UTF-8 sequence.
  const Case cases[] = {
      {"1", std::nullopt, true},
      {"1000", std::nullopt, true},
      {"+7", std::nullopt, true},
      {"0", std::nullopt, false},
      {"1001", std::nullopt, false},
      {"5x", std::nullopt, false},
      {"", std::nullopt, false},
      {"3", "", true},
      {"3", std::string(64, '.'), true},
      {"3", std::string(65, '.'), false},
      {"3", "\xC2\xA0", true},
      {"3", "\xE2\x80\x94", true},
      {"3", "\x1F", false},
      {"3", "a\x7F", false},
      {"3", "\xC2\x80", false},
      {"3", "\xC2\x9F", false},
      {"3", "\xC3", false},
      {"3", "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "--words \"" << c.words << "\" --separator \""
                                    << c.separator.value_or("(none)") << "\"");
    std::map<std::string, std::string, std::less<>> options = {{"words", c.words}};
    // The key is set only when the case has a separator: an empty one given must stay empty, while
    // one left out becomes "-".
    if (c.separator) options["separator"] = *c.separator;
    if (!c.ok) {
      EXPECT_THROW(static_cast<void>(generation_asked(parsed(options), std::nullopt, "--generate")),
                   UsageError);
      continue;
    }
    const std::optional<Generation> g =
        generation_asked(parsed(options), std::nullopt, "--generate");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->kind, Generation::Kind::words);
    EXPECT_EQ(g->separator, c.separator.value_or("-"));
    EXPECT_EQ(g->count, std::stoul(c.words));
  }
}

TEST(GenerateVerb, OptionsGoWithTheirSource) {
  // Here the size is a parameter of its own, as characters are asked for by size and words by an
  // option.
  const auto asked = [](std::map<std::string, std::string, std::less<>> options,
                        std::optional<std::string> size) {
    return generation_asked(parsed(std::move(options)), size, "--generate");
  };
  EXPECT_EQ(asked({}, std::nullopt), std::nullopt);
  // A flag counts by being present: its value is empty, yet numbers comes out true.
  const std::optional<Generation> g = asked({{"numbers", ""}}, "12");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->kind, Generation::Kind::characters);
  EXPECT_EQ(g->count, 12u);
  EXPECT_TRUE(g->numbers);
  EXPECT_FALSE(g->special);
  EXPECT_EQ(generate(*g).size(), 12u);
  // Each option is refused without the source it belongs to: special without a size, separator
  // with characters, numbers with words.
  EXPECT_THROW(static_cast<void>(asked({{"special", ""}}, std::nullopt)), UsageError);
  EXPECT_THROW(static_cast<void>(asked({{"separator", "+"}}, "12")), UsageError);
  EXPECT_THROW(static_cast<void>(asked({{"words", "3"}, {"numbers", ""}}, std::nullopt)),
               UsageError);
  // 0 and 1048577 lie just outside the range; the line after the loop takes its upper end.
  for (const std::string size : {"0", "1048577", "-1", "x"}) {
    EXPECT_THROW(static_cast<void>(asked({}, size)), UsageError) << size;
  }
  EXPECT_EQ(asked({}, "1048576")->count, 1048576u);
}

}  // namespace
}  // namespace moltenbox
