// moltenbox-cli's init: res made and the account registered in it, as the
// registration screen registers one, as an entry of the verb table (see
// verb.hpp).
#pragma once

#include "cli/verb.hpp"

namespace moltenbox {

// init [DIR]
[[nodiscard]] int cmd_init(Context& c, const Parsed& p);

inline constexpr Verb kInitVerb{
    "init",
    "init [DIR]",
    "Make res and register the account in it",
    "Makes res (mode 0700) in DIR, by default the working directory (or -C's folder),\n"
    "unless it is there, and registers the account as the registration screen does:\n"
    "the user name (--user NAME, else asked at the terminal; kept lower-cased and\n"
    "trimmed), the master password typed twice at the terminal, or two lines of\n"
    "--password-fd N (the second confirms the first), and a verifier of it. An\n"
    "account or a vault in res already, an empty answer, or two answers that differ\n"
    "are refused, and nothing is changed. A res that is there must be usable as for\n"
    "any other command.\n",
    {},
    cmd_init,
    VerbLock::none,
    true};

}  // namespace moltenbox
