// JSON strings as RFC 8259 writes them, for the export and the audit, and
// the one object an entry is in list, show and export.
//
// nlohmann_json reads our JSON (see import.hpp); writing is ours, since its
// writer wants a document tree of std::string values, which would copy every
// passphrase into memory that is never wiped, one allocation per field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace moltenbox {

// Where the JSON goes. At a terminal DEL and the C1 controls U+0080..U+009F
// are escaped as well (\u007f, \u0080...): JSON allows them raw, but a
// terminal would act on them. The string read back is the same.
enum class JsonFor { file, terminal };

// The bytes put_json_string appends for text, quotes included.
[[nodiscard]] std::size_t json_string_size(std::string_view text,
                                           JsonFor where = JsonFor::file) noexcept;

// Appends text as a JSON string: quoted, with the quote, the backslash and
// every control character below U+0020 escaped (\b \f \n \r \t, else \u00XX),
// and for a terminal those named above; all other bytes as they are, so
// text must be UTF-8 for the result to be JSON. Appends without
// reallocating when out has json_string_size(text, where) bytes to spare.
void put_json_string(std::string& out, std::string_view text, JsonFor where = JsonFor::file);

// An entry as list, show and export write it, one object on one line, the
// members in this order: {"number": 1, "name": "Mail", "user": "bob",
// "passphrase": "pw"}. number counts from 1 in the vault's order; the list
// leaves the passphrase out. Import reads it back (the number is not
// needed, and not kept: entries are added in the file's order).
struct EntryJson {
  std::uint64_t number = 0;
  std::string_view name;
  std::string_view user;
  std::string_view phrase;
  bool with_phrase = true;
};

// The bytes put_entry_json appends for e, at most: the number is counted
// as 20 digits.
[[nodiscard]] std::size_t entry_json_size(const EntryJson& e,
                                          JsonFor where = JsonFor::file) noexcept;

// Appends e's object, without a line feed. Appends without reallocating when
// out has entry_json_size(e, where) bytes to spare.
void put_entry_json(std::string& out, const EntryJson& e, JsonFor where = JsonFor::file);

}  // namespace moltenbox
