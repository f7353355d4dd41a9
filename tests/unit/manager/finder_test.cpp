#include "manager/finder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace moltenbox {
namespace {

// The rank of each kind of match, the first that holds; the fields are
// lower-cased already, as find_entries hands them over.
TEST(Finder, MatchRanks) {
  struct Case {
    std::string_view pattern, name, user;
    std::optional<Match> match;
  };
  const Case cases[] = {
      {"github", "github", "bob", Match{MatchRank::exact}},
      {"git", "github", "bob", Match{MatchRank::prefix}},
      {"hub", "github", "bob", Match{MatchRank::substring}},
      {"bob", "github", "bob@mail", Match{MatchRank::user}},
      {"mail", "mail", "mail", Match{MatchRank::exact}},  // the name before the user
      {"gthb", "github", "bob", Match{MatchRank::subsequence}},
      {"githbu", "github", "bob", Match{MatchRank::near, 1}},        // two neighbours swapped
      {"gitjub", "github", "bob", Match{MatchRank::near, 1}},        // one changed
      {"githubb", "github-work", "bob", Match{MatchRank::near, 1}},  // a beginning of the name
      {"mzil", "mail", "x", Match{MatchRank::near, 1}},
      {"mial", "mail", "x", Match{MatchRank::near, 1}},
      {"gtihbu", "github", "bob", std::nullopt},  // 2 slips; 6 characters may have 1
      {"xyz", "github", "bob", std::nullopt},
      {"ab", "ba", "", std::nullopt},  // 2 characters: no slip
      // Code points, not bytes: "é" is not a subsequence of a name that
      // holds its two bytes in two other characters.
      {"\xC3\xA9", "\xC3\xA0\xC2\xA9", "", std::nullopt},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9s", "", Match{MatchRank::prefix}},
      {"\xC3\xA9tx", "\xC3\xA9t\xC3\xA9", "", Match{MatchRank::near, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " / " << c.name << " / " << c.user);
    EXPECT_EQ(match_entry(c.pattern, c.name, c.user), c.match);
  }
  EXPECT_EQ(match_entry("bob", "github", "bob", false), std::nullopt);
}

TEST(Finder, PrefixSlips) {
  struct Case {
    std::u32string_view pattern, text;
    std::size_t limit, slips;
  };
  const Case cases[] = {
      {U"", U"abc", 3, 0},
      {U"abc", U"abc", 3, 0},
      {U"abc", U"abcdef", 3, 0},  // a beginning
      {U"bacd", U"abcd", 3, 1},   // a swap is one slip
      {U"acb", U"abc", 3, 1},
      {U"abd", U"abc", 3, 1},
      {U"abxc", U"abc", 3, 1},
      {U"ac", U"abc", 3, 1},
      {U"abc", U"", 3, 3},
      {U"abcdef", U"", 3, 4},         // above the limit: limit + 1
      {U"kitten", U"sitting", 3, 2},  // "sittin", a beginning, is two away
      {U"\u00e9t\u00e9", U"\u00e9te", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern.size() << " / " << c.text.size());
    EXPECT_EQ(prefix_slips(c.pattern, c.text, c.limit), c.slips);
  }
}

TEST(Finder, SlipsAllowedGrowWithThePattern) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {2, 0},  {3, 1},  {6, 1},
                                                       {7, 2}, {11, 3}, {32, 3}, {33, 0}};
  for (const auto& [chars, slips] : cases) EXPECT_EQ(slips_allowed(chars), slips) << chars;
}

EntryList entries(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  EntryList out;
  for (const auto& [name, user] : list) out.push_back(name, user, "phrase");
  return out;
}

std::vector<std::size_t> positions(const std::vector<Found>& found) {
  std::vector<std::size_t> out;
  for (const Found& f : found) out.push_back(f.position);
  return out;
}

// Best first: by rank, then fewer slips, then in list order; the pattern
// and every field lower-cased as the view page lower-cases them.
TEST(Finder, FindEntriesBestFirst) {
  const EntryList list = entries({
      {"Gitea", "alice"},       // 0: near "gith" (1 slip)
      {"Mail", "GitHub-bot"},   // 1: user
      {"My GITHUB", "x"},       // 2: substring
      {"GitHub", "bob"},        // 3: prefix
      {"gith", "carol"},        // 4: exact
      {"GitHub Work", "dave"},  // 5: prefix
      {"Gxixtxh", "e"},         // 6: subsequence
      {"Bank", "f"},            // 7: nothing
      {"G\xC4\xB0THUB", "g"},   // 8: "gi̇thub" lower-cased: subsequence
  });
  EXPECT_EQ(positions(find_entries(list, "GITH")),
            (std::vector<std::size_t>{4, 3, 5, 2, 1, 6, 8, 0}));
  EXPECT_TRUE(find_entries(list, "zzz").empty());

  // Many ties, as a sort that is not stable would shuffle them.
  EntryList many;
  std::vector<std::size_t> prefixes, substrings;
  for (std::size_t i = 0; i < 64; ++i) {
    const bool prefix = i % 3 != 0;
    many.push_back((prefix ? "git " : "a git ") + std::to_string(i), "u", "p");
    (prefix ? prefixes : substrings).push_back(i);
  }
  prefixes.insert(prefixes.end(), substrings.begin(), substrings.end());
  EXPECT_EQ(positions(find_entries(many, "git")), prefixes);
  const EntryList unicode = entries({{"\xC3\x96lbank", "\xC3\x9Clrich"}, {"bank", "x"}});
  EXPECT_EQ(positions(find_entries(unicode, "\xC3\xB6L")), std::vector<std::size_t>{0});
  EXPECT_EQ(positions(find_entries(unicode, "\xC3\xBC")), std::vector<std::size_t>{0});
}

// At most three names, user names left out, one of each lower-case form.
TEST(Finder, NearestNames) {
  const EntryList list = entries({
      {"Mail", "gith"},
      {"GitHub", "bob"},
      {"GITHUB", "bob"},
      {"Gitea", "alice"},
      {"GitLab", "w"},
      {"Gitter", "w"},
  });
  EXPECT_EQ(nearest_names(list, "gith"), (std::vector<std::size_t>{1, 3, 4}));
  EXPECT_EQ(nearest_names(list, "gith", 1), (std::vector<std::size_t>{1}));
  EXPECT_EQ(nearest_names(list, "mial"), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(nearest_names(list, "zzz").empty());
  EXPECT_TRUE(nearest_names(EntryList{}, "gith").empty());
}

}  // namespace
}  // namespace moltenbox
