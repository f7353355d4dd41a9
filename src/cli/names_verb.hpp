// The shells' completion of entry names: a command kept out of the verb
// table and the overview, which the completions of bash, zsh and fish run
// (completions/). It never asks for anything: the names come only when the
// agent holds the master password of res; otherwise it ends at once with
// status 1 and says nothing.
#pragma once

#include "cli/verb.hpp"

namespace moltenbox {

// __complete-names: the names a shell may offer (see completion_names in
// output.hpp), one a line.
[[nodiscard]] int cmd_complete_names(Context& c, const Parsed& p);

inline constexpr Verb kCompleteNamesVerb{
    "__complete-names",
    "__complete-names",
    "The entry names for the shells' completion, when the agent holds the password",
    "Prints each entry name once, a name a line, when the agent holds the master\n"
    "password of res; asks nothing, and ends with status 1 and no word when it does\n"
    "not. Names that hold a control character or a tab are left out.\n",
    {},
    cmd_complete_names,
    VerbLock::reader};

}  // namespace moltenbox
