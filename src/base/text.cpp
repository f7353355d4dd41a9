#include "base/text.hpp"

#include <unicode/ucasemap.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "base/fatal.hpp"
#include "base/messages.hpp"

namespace moltenbox {
namespace {

bool ascii_word(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080ULL) == 0;
}

// The length of the well-formed UTF-8 character at p (left bytes there), or
// 0 when none begins there: no overlong form, no surrogate, nothing above
// U+10FFFF, no truncated sequence.
inline std::size_t sequence_length(const unsigned char* p, std::size_t left) noexcept {
  const unsigned char c = *p;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (left < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return len;
}

// Returns the length of the White_Space character at the start of s, or 0.
std::size_t space_prefix(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (s.size() < 3) return 0;
  if (c == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;  // U+1680
  if (c == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;  // U+3000
  if (c != 0xE2) return 0;
  if (b(1) == 0x80) {
    const unsigned char d = b(2);
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
  }
  return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;  // U+205F
}

// Returns the length of the White_Space character at the end of s, or 0.
// In UTF-8 a lead byte is never a continuation byte, so a match at the end
// is always a whole character.
std::size_t space_suffix(std::string_view s) noexcept {
  for (std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() < len) break;
    if (space_prefix(s.substr(s.size() - len)) == len) return len;
  }
  return 0;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

UCaseMap* root_case_map() {
  // The root locale "", never the environment's: a Turkish locale would map
  // "I" to dotless i.
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", 0, &err);
    if (U_FAILURE(err)) fatal(kCaseMapFailed, u_errorName(err));
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

}  // namespace

bool is_ascii(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    if (!ascii_word(p)) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

bool is_utf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (end - p >= 8 && ascii_word(reinterpret_cast<const char*>(p))) {
      p += 8;
      continue;
    }
    const std::size_t len = sequence_length(p, static_cast<std::size_t>(end - p));
    if (len == 0) return false;
    p += len;
  }
  return true;
}

std::string lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 2)) {
    throw std::length_error("text too long to lower-case");
  }
  const auto n = static_cast<int32_t>(text.size());
  // Lower-casing grows UTF-8 by at most half (U+0130 becomes i + U+0307);
  // a second pass at the exact size covers anything else.
  std::string out(text.size() + text.size() / 2 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = ucasemap_utf8ToLower(
        root_case_map(), out.data(), static_cast<int32_t>(out.size()), text.data(), n, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(len), '\0');
      continue;
    }
    if (err == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(err)) fatal(kCaseMapFailed, u_errorName(err));
    out.resize(static_cast<std::size_t>(len));
    return out;
  }
  fatal(kCaseMapFailed, "the mapping did not settle");
}

bool lowers_to(std::string_view name, std::string_view lowered) {
  if (!is_ascii(name)) return lower(name) == lowered;
  if (name.size() != lowered.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lowered[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) noexcept {
  // Printable ASCII at both ends, as nearly every name is: no White_Space
  // character begins or ends there.
  const auto printable = [](char c) { return c > ' ' && c < '\x7F'; };
  if (!text.empty() && printable(text.front()) && printable(text.back())) return text;
  while (std::size_t n = space_prefix(text)) text.remove_prefix(n);
  while (std::size_t n = space_suffix(text)) text.remove_suffix(n);
  return text;
}

std::optional<std::uint32_t> parse_size(std::string_view answer) noexcept {
  if (!answer.empty() && answer.front() == '+') answer.remove_prefix(1);
  if (answer.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : answer) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

namespace {

bool is_hex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool hex_run(std::string_view s, std::size_t n) noexcept {
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_hex(s[i])) return false;
  }
  return true;
}

// The bytes of the character at the start of s that is shown escaped, or 0
// when the character there stands as it is (or s is empty).
std::size_t escaped_length(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[0];
  if (c < 0x80) return (c < 0x20 && c != '\t') || c == 0x7F ? 1 : 0;
  const std::size_t len = sequence_length(p, s.size());
  if (len == 0) return 1;                   // a stray byte
  if (c == 0xC2 && p[1] <= 0x9F) return 2;  // C1
  return 0;
}

// Whether the backslash at the start of s must be doubled: what follows it
// would otherwise read as an escape.
bool backslash_doubled(std::string_view s) noexcept {
  const std::string_view rest = s.substr(1);
  if (rest.empty()) return false;
  if (rest.front() == '\\' || escaped_length(rest) > 0) return true;
  if (rest.front() == 'x') return hex_run(rest.substr(1), 2);
  if (rest.front() == 'u') return hex_run(rest.substr(1), 4);
  return false;
}

}  // namespace

bool needs_escape(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    if (escaped_length(text.substr(i)) > 0) return true;
    i += c < 0x80 ? 1
                  : sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                    text.size() - i);
  }
  return false;
}

std::size_t plain_prefix(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\' && backslash_doubled(text.substr(i))) break;
      ++i;
      continue;
    }
    if (escaped_length(text.substr(i)) > 0) break;
    i += c < 0x80 ? 1
                  : sequence_length(reinterpret_cast<const unsigned char*>(text.data()) + i,
                                    text.size() - i);
  }
  return i;
}

Escape escape_first(std::string_view text) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  Escape e;
  if (text.empty()) return e;
  if (text.front() == '\\') {
    e.bytes = {'\\', '\\'};
    e.size = 2;
    e.used = 1;
    return e;
  }
  const std::size_t len = escaped_length(text);
  if (len == 2) {  // a C1 control: C2 HH is U+00HH
    const auto b = static_cast<unsigned char>(text[1]);
    e.bytes = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
    e.size = 6;
    e.used = 2;
    return e;
  }
  const auto b = static_cast<unsigned char>(text.front());
  e.bytes = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
  e.size = 4;
  e.used = 1;
  return e;
}

std::string escaped(std::string_view text) {
  std::string out;
  put_escaped(text, [&](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace moltenbox
