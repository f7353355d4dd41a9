// moltenbox-cli's merges: another copy of the vault merged into this one
// (merge), and three versions of the vault file merged as git's merge
// driver asks (merge-driver), as rows of the verb table (see commands.hpp)
// over manager/merge.hpp.
#pragma once

#include <array>

#include "cli/verb.hpp"

namespace moltenbox {

// merge (OTHER | --vault FILE) [--base BASE] [--dry-run]: the entries of
// another res or backup folder, or of a lone vault file, merged into the
// vault with one save (none when the result is the vault as it is). Each
// copy is read under the first of the passwords known so far that opens
// it (ours, then the other's for the base), else under one asked for. A
// conflict is named on standard error, and makes the status 1.
[[nodiscard]] int cmd_merge(Context& c, const Parsed& p);

// merge-driver O A B: git's base, ours and theirs of res/manager.dat, all
// under the master password of res (from the agent), merged three-way
// into A's file; status 1 when there are conflicts. It only reads res (its
// account, to log in), so it runs beside a session, as git may.
[[nodiscard]] int cmd_merge_driver(Context& c, const Parsed& p);

inline constexpr std::array kMergeOptions = {KnownOption{"vault", 0, true, true},
                                             KnownOption{"base", 0, true, true},
                                             KnownOption{"dry-run", 0, false}};

inline constexpr Verb kMergeVerb{
    "merge",
    "merge (OTHER | --vault FILE) [--base BASE] [--dry-run]",
    "Merge another copy of the vault into this one",
    "OTHER is another res (or the folder that holds it) or a backup folder; --vault FILE\n"
    "is a lone vault file, such as a sync client's conflict copy of manager.dat. Its\n"
    "master password is this vault's when that opens it, else it is asked. With --base\n"
    "BASE (a folder or a vault file: the last copy both had) the merge is three-way, as\n"
    "diff3 merges lines: what one side changed is taken, what both changed the same way\n"
    "is taken once, and what they changed differently is a conflict, kept both ways,\n"
    "this vault's first. Without a base, every entry of the other that this vault does\n"
    "not hold (all three fields alike) is added at the end, in its order. One save; a\n"
    "vault changed meanwhile is not written over. --dry-run lists what would be added,\n"
    "changed (numbers after the merge), removed (numbers before) and in conflict, and\n"
    "changes nothing. Exit status 1 when there are conflicts, each named on standard\n"
    "error.\n",
    kMergeOptions,
    cmd_merge,
    VerbLock::session,
    true};

inline constexpr Verb kMergeDriverVerb{
    "merge-driver",
    "merge-driver BASE OURS THEIRS",
    "Merge git's three versions of res/manager.dat",
    "For git's merge driver: git config merge.moltenbox.driver 'moltenbox-cli\n"
    "merge-driver %O %A %B', and res/manager.dat merge=moltenbox in .gitattributes.\n"
    "The three files are read under the master password of res, from the agent (git\n"
    "gives no terminal: run moltenbox-cli unlock first); the result is written to OURS.\n"
    "Exit status 0 when the merge is clean, 1 when there are conflicts, which git then\n"
    "marks: both versions are in the vault, named on standard error.\n",
    {},
    cmd_merge_driver,
    VerbLock::reader,
    true};

}  // namespace moltenbox
