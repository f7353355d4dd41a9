// Line editing at a terminal in non-canonical mode: what each typed byte
// does to the line, by the terminal's own special characters. Pure.
#pragma once

#include "base/secret.hpp"

namespace moltenbox {

// How a terminal line is edited while it is read with canonical mode off:
// the terminal's own special characters, 0 when disabled.
struct LineKeys {
  unsigned char erase = 0;
  unsigned char word_erase = 0;
  unsigned char kill = 0;
  unsigned char end_of_file = 0;
  unsigned char literal_next = 0;
  unsigned char end_of_line = 0;
  unsigned char end_of_line2 = 0;
  bool utf8 = true;  // erase removes a whole UTF-8 character
};

// Whether c is the special character key (0: disabled).
[[nodiscard]] constexpr bool is_key(unsigned char key, unsigned char c) noexcept {
  return key != 0 && key == c;
}

// Applies one typed byte to a line being edited. Returns true when the byte
// ends the line (a line feed or an end-of-line character, appended to line).
// literal is the pending literal-next state. Pure: no I/O.
[[nodiscard]] bool edit_line(Secret& line, unsigned char c, const LineKeys& keys, bool& literal);

}  // namespace moltenbox
