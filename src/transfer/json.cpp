/*
 * Appends JSON text straight to a string the caller owns. Each writer is paired with a sizing
 * function that walks the input by the same rules, so a caller can reserve first and then append.
 * A change to what is escaped therefore has to be made in both. The entry functions put fixed key
 * fragments around strings that the string functions size and write.
 */
#include "transfer/json.hpp"

#include <array>
#include <charconv>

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

// An empty result means the byte is copied as it is, which holds for all bytes from 0x80 up. The
// cast keeps such a byte from becoming a negative index where char is signed.
std::string_view escape_of(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return b < kEscapes.size() ? kEscapes[b] : std::string_view();
}

// The bytes of DEL or a C1 control at text[i] (1 or 2), else 0.
std::size_t terminal_control(std::string_view text, std::size_t i) noexcept {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b == 0x7F) return 1;
  // The length check keeps a C2 that ends the text from reading past it. C2 A0 is an ordinary
  // character and gives 0.
  if (b == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

std::size_t json_string_size(std::string_view text, JsonFor where) noexcept {
  std::size_t n = 2;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t used = where == JsonFor::terminal ? terminal_control(text, i) : 0;
    if (used > 0) {
      n += 6;
      // The loop's own ++i steps over the last byte.
      i += used - 1;
      continue;
    }
    const std::string_view e = escape_of(text[i]);
    n += e.empty() ? 1 : e.size();
  }
  return n;
}

void put_json_string(std::string& out, std::string_view text, JsonFor where) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t used = where == JsonFor::terminal ? terminal_control(text, i) : 0;
    if (used > 0) {
      // DEL is one byte, a C1 control the two of C2 HH, U+00HH.
      const auto b = static_cast<unsigned char>(text[i + used - 1]);
      const char escape[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(text.substr(plain, i - plain));
      out.append(escape, sizeof escape);
      i += used - 1;
      plain = i + 1;
      continue;
    }
    const std::string_view e = escape_of(text[i]);
    if (e.empty()) continue;
    // Plain bytes go out in one run before each escape: for a"b, first a, then \", and b waits for
    // the next flush.
    out.append(text.substr(plain, i - plain));
    out.append(e);
    plain = i + 1;
  }
  // When text ends in an escape, plain equals text.size() and this appends nothing.
  out.append(text.substr(plain));
  out.push_back('"');
}

namespace {

constexpr std::string_view kNumber = "{\"number\": ";
constexpr std::string_view kName = ", \"name\": ";
constexpr std::string_view kUser = ", \"user\": ";
constexpr std::string_view kPhrase = ", \"passphrase\": ";
// The largest 64-bit number, 18446744073709551615, has 20 digits, so to_chars always has room.
constexpr std::size_t kMostDigits = 20;

}  // namespace

std::size_t entry_json_size(const EntryJson& e, JsonFor where) noexcept {
  std::size_t n = kNumber.size() + kMostDigits + kName.size() + json_string_size(e.name, where) +
                  kUser.size() + json_string_size(e.user, where) + 1;
  if (e.with_phrase) n += kPhrase.size() + json_string_size(e.phrase, where);
  return n;
}

void put_entry_json(std::string& out, const EntryJson& e, JsonFor where) {
  char digits[kMostDigits];
  const auto end = std::to_chars(digits, digits + sizeof digits, e.number).ptr;
  out.append(kNumber);
  // to_chars writes no terminator, so the length comes from end.
  out.append(digits, static_cast<std::size_t>(end - digits));
  out.append(kName);
  put_json_string(out, e.name, where);
  out.append(kUser);
  put_json_string(out, e.user, where);
  if (e.with_phrase) {
    out.append(kPhrase);
    put_json_string(out, e.phrase, where);
  }
  out.push_back('}');
}

}  // namespace moltenbox
