// moltenbox-cli's find verb, as an entry of the verb table (see
// commands.hpp), and the refusal every verb that takes an entry's name
// gives for a name no entry has, with the names nearest to it.
#pragma once

#include <string_view>

#include "cli/verb.hpp"
#include "manager/entries.hpp"

namespace moltenbox {

// The refusal for a name that no entry of entries has: "no entry named
// "X"", and when some names come near it (manager/finder's nearest_names)
// "; did you mean "A", "B" or "C"?". The names offered are from the vault:
// escaped when out's error descriptor is a terminal.
[[nodiscard]] Refusal no_entry_named(const Console& out, const EntryList& entries,
                                     std::string_view name);

// find PATTERN: the entries whose name or user name holds PATTERN, or
// whose name comes near it, best first, in the list's format. Status 1,
// with a line on standard error, when none does.
[[nodiscard]] int cmd_find(Context& c, const Parsed& p);

inline constexpr Verb kFindVerb{
    "find",
    "find PATTERN",
    "Find entries by a part of their name or user name",
    "Prints the entries as list does (number, name, user name), matched as the view\n"
    "page matches names (the same Unicode lower-case form): first the entry of that\n"
    "very name, then names that begin with PATTERN, names that hold it, user names\n"
    "that hold it, names that hold its characters in their order, and names a few\n"
    "typing slips away. Ties keep the list's order. Exit status 1 when none matches.\n",
    {},
    cmd_find,
    VerbLock::reader};

}  // namespace moltenbox
