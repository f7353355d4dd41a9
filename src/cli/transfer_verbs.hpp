// moltenbox-cli's ways in and out: export, import and audit, as entries of
// the verb table (see commands.hpp) over the pure layer of export.hpp,
// import.hpp and audit.hpp.
#pragma once

#include <array>

#include "cli/commands.hpp"

namespace moltenbox {

// export: every entry as CSV, JSON or Bitwarden's CSV, to standard output
// (refused when it was closed at the start) or a file of mode 0600 that has
// no name until it is whole and synced (see resource/secret_file.hpp);
// never over an existing file without --force, never into res. Always a
// line on standard error that the result is not protected.
[[nodiscard]] int cmd_export(Context& c, const Parsed& p);

// import FILE: the entries of a file import_entries reads, appended in file
// order with one save, after those equal in all three fields to one in the
// vault or to one before them in the file are skipped (counted apart). A
// file it cannot read whole is a refusal with the line, and nothing changes
// on disk. --dry-run lists what would be added.
[[nodiscard]] int cmd_import(Context& c, const Parsed& p);

// audit: the findings of audit_entries as a table or JSON; status 1 when
// there are any.
[[nodiscard]] int cmd_audit(Context& c, const Parsed& p);

inline constexpr std::array kExportOptions = {KnownOption{"format", 'f', true},
                                              KnownOption{"output", 'o', true},
                                              KnownOption{"force", 0, false}};
inline constexpr std::array kImportOptions = {KnownOption{"dry-run", 0, false}};
inline constexpr std::array kAuditOptions = {KnownOption{"min-length", 0, true},
                                             KnownOption{"show-passphrases", 0, false},
                                             KnownOption{"json", 0, false}};

inline constexpr Verb kExportVerb{
    "export",
    "export [--format csv|json|bitwarden] [--output FILE [--force]]",
    "Write every entry, unprotected, as CSV or JSON",
    "csv (the default) is ours: the header name,user,passphrase and a row per entry (RFC\n"
    "4180). json is {\"entries\":[{\"name\":...,\"user\":...,\"passphrase\":...},...]}.\n"
    "bitwarden is Bitwarden's CSV layout, which Bitwarden's import takes as it is.\n"
    "--output FILE (-o) writes a file of mode 0600 instead of standard output, named\n"
    "only once it is whole and synced, so that a killed export leaves nothing; a file\n"
    "already there, even one made meanwhile, is refused unless --force is given. No\n"
    "path or link leads it into res. The result is not enciphered: standard error\n"
    "says so every time.\n",
    kExportOptions,
    cmd_export,
    true,
    true};

inline constexpr Verb kImportVerb{
    "import",
    "import FILE [--dry-run]",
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
    "and changes nothing.\n",
    kImportOptions,
    cmd_import};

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
    true,
    true};

}  // namespace moltenbox
