// JSON strings as RFC 8259 writes them, for the export and the audit.
//
// nlohmann_json reads our JSON (see import.hpp); writing is ours, since its
// writer wants a document tree of std::string values, which would copy every
// passphrase into memory that is never wiped, one allocation per field.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace moltenbox {

// The bytes put_json_string appends for text, quotes included.
[[nodiscard]] std::size_t json_string_size(std::string_view text) noexcept;

// Appends text as a JSON string: quoted, with the quote, the backslash and
// every control character below U+0020 escaped (\b \f \n \r \t, else \u00XX);
// all other bytes as they are, so text must be UTF-8 for the result to be
// JSON. Appends without reallocating when out has json_string_size(text)
// bytes to spare.
void put_json_string(std::string& out, std::string_view text);

}  // namespace moltenbox
