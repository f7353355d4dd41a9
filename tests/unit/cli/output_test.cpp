#include "cli/output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace moltenbox {
namespace {

// The names a shell may offer: each once in the list's order, none that a
// terminal would act on or that would split a completion's line; quoting
// the rest is the completions' (completion_test).
TEST(CompletionNames, ControlsAndRepeatsAreLeftOut) {
  EntryList list;
  for (const std::string_view name :
       {"Mail Box", "GitHub", "", "esc\x1b]52;c;x\x07", "tab\there", "del\x7f", "csi\xc2\x9b",
        "cut\xc3", "GitHub", "x$(touch pwned)",
        "Gith\xc3\xbc"
        "b",
        "github"}) {
    list.push_back(name, "u", "p");
  }
  const std::vector<std::string_view> want = {"Mail Box", "GitHub", "x$(touch pwned)",
                                              "Gith\xc3\xbc"
                                              "b",
                                              "github"};
  EXPECT_EQ(completion_names(list), want);
  EXPECT_TRUE(completion_names(EntryList()).empty());
}

}  // namespace
}  // namespace moltenbox
