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

}  // namespace moltenbox
