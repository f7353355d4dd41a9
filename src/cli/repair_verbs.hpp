// moltenbox-cli's verbs for a damaged vault: check finds what is wrong
// where, salvage keeps what can still be read; entries of the verb table
// (see commands.hpp).
#pragma once

#include <array>

#include "cli/verb.hpp"

namespace moltenbox {

// check [--json]: every problem of the vault with its record and byte
// offset; status 1 when there is any.
[[nodiscard]] int cmd_check(Context& c, const Parsed& p);

// salvage: a new vault of every entry that can still be read, the damaged
// file kept beside it under a second name.
[[nodiscard]] int cmd_salvage(Context& c, const Parsed& p);

inline constexpr std::array kCheckOptions = {KnownOption{"json", 0, false}};

inline constexpr Verb kCheckVerb{
    "check",
    "check [--json]",
    "Check every file and every record of the vault",
    "Reads the account and every record and field of the vault, and prints each problem\n"
    "with the record's number and byte offset. Exit status 0 when the vault is sound,\n"
    "1 when it is not.\n",
    kCheckOptions,
    cmd_check,
    VerbLock::reader};

inline constexpr Verb kSalvageVerb{
    "salvage",
    "salvage",
    "Keep every entry of a damaged vault that can still be read",
    "Writes a new vault of every entry whose three fields can still be read, prints the\n"
    "records lost, and keeps the damaged file beside it as\n"
    "manager.dat.damaged-YYYYMMDD-HHMMSS.\n",
    {},
    cmd_salvage};

}  // namespace moltenbox
