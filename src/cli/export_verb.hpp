// moltenbox-cli's export: every entry, unprotected, as CSV or JSON, as an
// entry of the verb table (see commands.hpp) over transfer/export.hpp.
#pragma once

#include <array>

#include "cli/verb.hpp"

namespace moltenbox {

// export: every entry as CSV, JSON or Bitwarden's CSV, to standard output
// (refused when it was closed at the start) or a file of mode 0600 that has
// no name until it is whole and synced (see resource/secret_file.hpp);
// never over an existing file without --force, never into res. Always a
// line on standard error that the result is not protected.
[[nodiscard]] int cmd_export(Context& c, const Parsed& p);

inline constexpr std::array kExportOptions = {KnownOption{"format", 'f', true},
                                              KnownOption{"output", 'o', true, true},
                                              KnownOption{"force", 0, false}};

inline constexpr Verb kExportVerb{
    "export",
    "export [--format csv|json|bitwarden] [--output FILE [--force]]",
    "Write every entry, unprotected, as CSV or JSON",
    "csv (the default) is ours: the header name,user,passphrase and a row per entry (RFC\n"
    "4180). json is {\"entries\": [...]}, an entry a line as list and show write it:\n"
    "{\"number\": 1, \"name\": ..., \"user\": ..., \"passphrase\": ...}.\n"
    "bitwarden is Bitwarden's CSV layout, which Bitwarden's import takes as it is.\n"
    "--output FILE (-o) writes a file of mode 0600 instead of standard output, named\n"
    "only once it is whole and synced, so that a killed export leaves nothing; a file\n"
    "already there, even one made meanwhile, is refused unless --force is given. No\n"
    "path or link leads it into res. The result is not enciphered: standard error\n"
    "says so every time.\n",
    kExportOptions,
    cmd_export,
    VerbLock::reader};

}  // namespace moltenbox
