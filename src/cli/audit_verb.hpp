// moltenbox-cli's audit: reused, short and weak passphrases, as an entry of
// the verb table (see commands.hpp) over transfer/audit.hpp.
#pragma once

#include <array>

#include "cli/verb.hpp"

namespace moltenbox {

// audit: the findings of audit_entries as a table or JSON; status 1 when
// there are any.
[[nodiscard]] int cmd_audit(Context& c, const Parsed& p);

inline constexpr std::array kAuditOptions = {KnownOption{"min-length", 0, true},
                                             KnownOption{"show-passphrases", 0, false},
                                             KnownOption{"json", 0, false}};

inline constexpr Verb kAuditVerb{
    "audit",
    "audit [--min-length N] [--show-passphrases] [--json]",
    "Find reused, short and weak passphrases",
    "Prints a table of the entries whose passphrase is used by other entries (which),\n"
    "has fewer than N characters (--min-length, default 12), is rated weak by the\n"
    "zxcvbn estimate (its bits and the patterns it found), or equals or contains the\n"
    "entry's name or user name. --json prints the same as JSON. Passphrases are shown\n"
    "only with --show-passphrases. Exit status 1 when anything is found, 0 when not.\n",
    kAuditOptions,
    cmd_audit,
    VerbLock::reader};

}  // namespace moltenbox
