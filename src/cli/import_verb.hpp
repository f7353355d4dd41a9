// moltenbox-cli's import: the entries of another manager's file added to
// the vault, as an entry of the verb table (see commands.hpp) over
// transfer/import.hpp.
#pragma once

#include <array>

#include "cli/verb.hpp"

namespace moltenbox {

// import FILE: the entries of a file import_entries reads, appended in file
// order with one save, after those equal in all three fields to one in the
// vault or to one before them in the file are skipped (counted apart). A
// file it cannot read whole is a refusal with the line, and nothing changes
// on disk. --dry-run lists what would be added.
[[nodiscard]] int cmd_import(Context& c, const Parsed& p);

inline constexpr std::array kImportOptions = {KnownOption{"dry-run", 0, false},
                                              KnownOption{"yes", 0, false}};

inline constexpr Verb kImportVerb{
    "import",
    "import FILE [--dry-run] [--yes]",
    "Add the entries of a CSV or JSON file from another manager",
    "FILE is our CSV or JSON, or the CSV export of Chrome, Edge, Firefox, Safari,\n"
    "Bitwarden, KeePassXC, 1Password 8 or LastPass, known by its header line. The\n"
    "entries are added in the file's order with one save; those equal in all three\n"
    "fields to an entry already in the vault, or to one before them in the file, are\n"
    "skipped and counted apart, and the fields the vault cannot hold (URL, notes,\n"
    "folders, one-time-password seeds) are dropped and counted.\n"
    "A line that is not UTF-8, a row with too few or too many fields, an empty name,\n"
    "a line feed in a name or user name or a field over 1 MiB stops the import with\n"
    "its line number; nothing is added.\n"
    "--dry-run lists what would be added, with the numbers the entries would get,\n"
    "and changes nothing.\n"
    "At a terminal the count is shown and \"yes\" asked first; --yes skips the question.\n"
    "The vault it adds to is kept beside it as manager.dat.before-import-YYYYMMDD-HHMMSS.\n",
    kImportOptions,
    cmd_import,
    VerbLock::session,
    true};

}  // namespace moltenbox
