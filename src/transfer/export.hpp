// Export: every entry of a list as the bytes of a file. Pure: the caller
// writes them where the user asked.
//
// The formats:
//   csv        ours: header "name,user,passphrase", then a row an entry.
//   json       ours: {"entries":[{"name":…,"user":…,"passphrase":…},…]},
//              an entry a line.
//   bitwarden  Bitwarden's CSV layout, which Bitwarden's import takes as
//              it is: each entry a login with its name, user name and
//              password, every other column empty or at its default.
// CSV is RFC 4180 with CR LF line ends (see csv.hpp for when a field is
// quoted). import_entries reads every format back to the same entries, byte
// for byte. The fields must be UTF-8, as the vault's are, for JSON to be
// JSON.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/secret.hpp"
#include "manager/entries.hpp"

namespace moltenbox {

enum class ExportFormat { csv, json, bitwarden };

// The format called name ("csv", "json", "bitwarden"), or nothing.
[[nodiscard]] std::optional<ExportFormat> export_format(std::string_view name) noexcept;

// The file of entries in format, a piece at a time (about 1 MiB each, in a
// buffer that is wiped and used again), an empty piece at the end: a large
// export is written without a copy of the whole file in memory. entries
// must outlive the function.
[[nodiscard]] std::function<std::string_view()> export_pieces(const EntryList& entries,
                                                              ExportFormat format);

}  // namespace moltenbox
