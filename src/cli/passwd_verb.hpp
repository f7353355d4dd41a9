// moltenbox-cli's passwd: a new master password (and user name) for the
// account and every field of the vault, in one step, as an entry of the
// verb table (see commands.hpp).
#pragma once

#include <array>

#include "cli/verb.hpp"

namespace moltenbox {

// passwd [--new-password-fd N] [--new-user NAME]: the account file, a new
// verifier and the vault written under the new password through one
// journal, so that a crash leaves the old three or the new three.
[[nodiscard]] int cmd_passwd(Context& c, const Parsed& p);

inline constexpr std::array kPasswdOptions = {KnownOption{"new-password-fd", 0, true},
                                              KnownOption{"new-user", 0, true}};

inline constexpr Verb kPasswdVerb{
    "passwd",
    "passwd [--new-password-fd N] [--new-user NAME]",
    "Change the master password (and the user name)",
    "The new master password is typed twice at the terminal or read as one line from\n"
    "descriptor N. A weak one (as audit weighs a passphrase) is named so, and at a\n"
    "terminal used only once \"yes\" is typed. The account file, a new verifier and\n"
    "every field of the vault are written under it in one step: a crash at any moment\n"
    "leaves the old account and vault or the new ones, never a mix.\n",
    kPasswdOptions,
    cmd_passwd};

}  // namespace moltenbox
