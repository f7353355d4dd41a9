#include "cli/find_verb.hpp"

#include <gtest/gtest.h>

#include <string>

namespace moltenbox {
namespace {

// Names from a vault reach a terminal in "did you mean" and in add's
// refusal: a control character there could move the cursor, change colours
// or retitle the window.
TEST(FindVerb, TerminalSafe) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"GitHub", "GitHub"},
      {"\xC3\x96lbank \xE2\x82\xAC", "\xC3\x96lbank \xE2\x82\xAC"},
      {"a\x1B]0;owned\x07z", "a\\x1b]0;owned\\x07z"},
      {"tab\there", "tab\\x09here"},
      {"del\x7F", "del\\x7f"},
      {"c1\xC2\x9B"
       "31m",
       "c1\\xc2\\x9b31m"},
      {"nbsp\xC2\xA0", "nbsp\xC2\xA0"},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(terminal_safe(text), shown) << text;
}

TEST(FindVerb, DidYouMeanNamesUpToThree) {
  EntryList list;
  for (const std::string_view name : {"GitHub", "Gitea", "Mail", "GitLab", "Gitter", "x\x1B"}) {
    list.push_back(name, "u", "p");
  }
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"zzz", "no entry named \"zzz\""},
      {"githbu", "no entry named \"githbu\"; did you mean \"GitHub\"?"},
      {"gitea2", "no entry named \"gitea2\"; did you mean \"Gitea\"?"},
      {"mial", "no entry named \"mial\"; did you mean \"Mail\"?"},
      {"gitt", "no entry named \"gitt\"; did you mean \"Gitter\", \"GitHub\" or \"Gitea\"?"},
      {"x\x1B\x1B", "no entry named \"x\\x1b\\x1b\"; did you mean \"x\\x1b\"?"},
  };
  for (const auto& [name, text] : cases) {
    const Refusal r = no_entry_named(list, name);
    EXPECT_EQ(r.message, text);
    EXPECT_FALSE(r.bare);
  }
  EntryList two;
  two.push_back("Bank", "u", "p");
  two.push_back("Bankstadt", "u", "p");
  EXPECT_EQ(no_entry_named(two, "bnk").message,
            "no entry named \"bnk\"; did you mean \"Bank\" or \"Bankstadt\"?");
}

}  // namespace
}  // namespace moltenbox
