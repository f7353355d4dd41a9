// Text rules for answers and entry names: strict UTF-8, Unicode lower-casing,
// White_Space trimming and the escaped form that text from outside takes at
// a terminal. Pure functions over bytes; no I/O.
#pragma once

#include <array>
#include <cstddef>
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

// Text from outside the program (a vault, an import file) as a terminal
// shows it: no byte of it can drive the terminal. Escaped are the C0
// controls but tab, DEL, and the C1 controls U+0080..U+009F (which
// terminals honour in UTF-8 as well), and any byte that does not begin a
// well-formed UTF-8 character:
// - a byte as "\xHH" (two lower-case hex digits): "\x1b" for ESC, "\x0a"
//   for a line feed;
// - a C1 control as "\u00HH": "\u009b" for CSI.
// A text (one field) that holds none of them is shown exactly as it is,
// backslashes and all, so a passphrase read off the screen is the one
// stored. In one that does, a backslash is shown as "\\" where it could be
// read as the start of an escape: before another backslash, before an
// escaped character, before "x" and two hex digits or before "u" and four;
// any other backslash ("DOMAIN\user") stands as it is. So that text reads
// back exactly, from the left: "\\" a backslash, "\xHH" a byte, "\u00HH" a
// C1 control, any other backslash itself.
//
// Whether text holds a character that is shown escaped.
[[nodiscard]] bool needs_escape(std::string_view text) noexcept;

// In a text that needs escaping: the length of the longest prefix that
// stands as it is.
[[nodiscard]] std::size_t plain_prefix(std::string_view text) noexcept;

// In a text that needs escaping: the escape of the character at the start
// of text, which plain_prefix found not to stand as it is; used is how many
// bytes of text it stands for.
struct Escape {
  std::array<char, 6> bytes{};
  std::uint8_t size = 0;
  std::uint8_t used = 0;
  [[nodiscard]] std::string_view text() const noexcept { return {bytes.data(), size}; }
};
[[nodiscard]] Escape escape_first(std::string_view text) noexcept;

// Calls put with the pieces of text's escaped form in order: runs of text
// as they stand and escapes. No byte of text is copied elsewhere, so a
// passphrase shown leaves no trace.
template <class Put>
void put_escaped(std::string_view text, Put&& put) {
  if (!needs_escape(text)) {
    if (!text.empty()) put(text);
    return;
  }
  while (!text.empty()) {
    const std::size_t n = plain_prefix(text);
    if (n > 0) put(text.substr(0, n));
    text.remove_prefix(n);
    if (text.empty()) break;
    const Escape e = escape_first(text);
    put(e.text());
    text.remove_prefix(e.used);
  }
}

// text's escaped form whole.
[[nodiscard]] std::string escaped(std::string_view text);

}  // namespace moltenbox
