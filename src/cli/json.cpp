/*
 * Sizes and writes JSON strings from one escape table built at compile time. Both functions look
 * up the same escapes, so the size counted first matches the bytes appended later.
 */
#include "cli/json.hpp"

#include <array>

namespace moltenbox {
namespace {

// The escape of each byte below 0x80, empty when it stands as it is.
constexpr std::array<std::string_view, 128> kEscapes = [] {
  std::array<std::string_view, 128> e{};
  constexpr std::array<std::string_view, 32> control = {
      "\\u0000", "\\u0001", "\\u0002", "\\u0003", "\\u0004", "\\u0005", "\\u0006", "\\u0007",
      "\\b",     "\\t",     "\\n",     "\\u000b", "\\f",     "\\r",     "\\u000e", "\\u000f",
      "\\u0010", "\\u0011", "\\u0012", "\\u0013", "\\u0014", "\\u0015", "\\u0016", "\\u0017",
      "\\u0018", "\\u0019", "\\u001a", "\\u001b", "\\u001c", "\\u001d", "\\u001e", "\\u001f"};
  for (std::size_t i = 0; i < control.size(); ++i) e[i] = control[i];
  e['"'] = "\\\"";
  e['\\'] = "\\\\";
  return e;
}();

std::string_view escape_of(char c) noexcept {
  // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and index outside the table
  // without this cast.
  const auto b = static_cast<unsigned char>(c);
  return b < kEscapes.size() ? kEscapes[b] : std::string_view();
}

}  // namespace

std::size_t json_string_size(std::string_view text) noexcept {
  // Two for the quotes: a, line feed, b gives 2 + 1 + 2 + 1 = 6.
  std::size_t n = 2;
  for (const char c : text) {
    const std::string_view e = escape_of(c);
    n += e.empty() ? 1 : e.size();
  }
  return n;
}

void put_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view e = escape_of(text[i]);
    if (e.empty()) continue;
    // Unescaped bytes go out as one run: for ab"c, i is 2, so ab is appended, then the escape, and
    // plain becomes 3.
    out.append(text.substr(plain, i - plain));
    out.append(e);
    plain = i + 1;
  }
  // Empty when the last byte was escaped, since plain then equals the size, which substr allows.
  out.append(text.substr(plain));
  out.push_back('"');
}

}  // namespace moltenbox
