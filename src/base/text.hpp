// Text rules for answers and entry names: strict UTF-8, Unicode lower-casing
// and White_Space trimming. Pure functions over bytes; no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace moltenbox {

// True when every byte is below 0x80.
[[nodiscard]] bool is_ascii(std::string_view text) noexcept;

// True when text is well-formed UTF-8: no overlong forms, no surrogates, no
// code point above U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

// The Unicode default full lower-case mapping of text (language independent,
// Final_Sigma applied, no normalisation). text must be valid UTF-8.
// Throws std::bad_alloc when ICU runs out of memory; fatal stop "Failed to
// lower-case text" with ICU's error name for any other failure of ICU.
[[nodiscard]] std::string lower(std::string_view text);

// Whether lower(name) == lowered, name being UTF-8: an ASCII name is compared
// in place, without allocating (a lookup compares a million names). Non-ASCII
// names may lower-case to ASCII (the Kelvin sign to "k"), so only ASCII names
// take that path.
[[nodiscard]] bool lowers_to(std::string_view name, std::string_view lowered);

// text without the leading and trailing characters that have the Unicode
// White_Space property. Bytes that are not UTF-8 white space are kept.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

// The generator's size answer: an optional "+" and one or more ASCII digits,
// with a value that fits in 32 bits (leading zeros allowed); nothing
// otherwise.
[[nodiscard]] std::optional<std::uint32_t> parse_size(std::string_view answer) noexcept;

}  // namespace moltenbox
