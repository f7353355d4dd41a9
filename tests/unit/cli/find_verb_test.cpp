/*
 * Checks the refusal given for a name that is not in the list, with its guesses at what was meant.
 * Each wrong name is put to no_entry_named along with a list and a console, and the whole message
 * is compared.
 */
#include "cli/find_verb.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "base/unique_fd.hpp"

namespace moltenbox {
namespace {

// Off a terminal the names offered are as stored; at one, the console
// escapes them (cli_pty_test).
TEST(FindVerb, DidYouMeanNamesUpToThree) {
  EntryList list;
  for (const std::string_view name : {"GitHub", "Gitea", "Mail", "GitLab", "Gitter"}) {
    list.push_back(name, "u", "p");
  }
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"zzz", "no entry named \"zzz\""},
      {"githbu", "no entry named \"githbu\"; did you mean \"GitHub\"?"},
      {"gitea2", "no entry named \"gitea2\"; did you mean \"Gitea\"?"},
      {"mial", "no entry named \"mial\"; did you mean \"Mail\"?"},
      {"gitt", "no entry named \"gitt\"; did you mean \"Gitter\", \"GitHub\" or \"Gitea\"?"},
  };
  // All three descriptors of the console are /dev/null, which is no terminal. It is declared
  // before the console, so it is closed only after the console is gone.
  const UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_GE(null.get(), 0);
  const Console out(null.get(), null.get(), null.get());
  for (const auto& [name, text] : cases) {
    const Refusal r = no_entry_named(out, list, name);
    EXPECT_EQ(r.message, text);
    EXPECT_EQ(r.prefix, Refusal::Prefix::program);
  }
  // With two guesses, "or" joins them without a comma.
  EntryList two;
  two.push_back("Bank", "u", "p");
  two.push_back("Bankstadt", "u", "p");
  EXPECT_EQ(no_entry_named(out, two, "bnk").message,
            "no entry named \"bnk\"; did you mean \"Bank\" or \"Bankstadt\"?");
}

}  // namespace
}  // namespace moltenbox
