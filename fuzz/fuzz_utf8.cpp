// is_utf8 and is_ascii against plain references written here: decode one
// code point at a time and reject overlong forms, surrogates, code points
// above U+10FFFF and truncated sequences.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"

namespace moltenbox {
namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_utf8: property failed: %s\n", what);
    std::abort();
  }
}

bool reference_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t cp;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      len = 2;
      cp = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      cp = lead & 0x0Fu;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      cp = lead & 0x07u;
    } else {
      return false;  // a continuation byte, or 0xF8 and above
    }
    if (text.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kShortest[len]) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

bool reference_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void check(std::string_view input) {
  require(is_utf8(input) == reference_utf8(input), "is_utf8 agrees with the reference");
  require(is_ascii(input) == reference_ascii(input), "is_ascii agrees with the reference");
  // The fast path reads eight bytes at a time: shift the window so that
  // every alignment and every short tail is seen.
  for (std::size_t skip = 1; skip < 8 && skip <= input.size(); ++skip) {
    const std::string_view tail = input.substr(skip);
    require(is_utf8(tail) == reference_utf8(tail), "is_utf8 agrees on a shifted window");
  }
}

}  // namespace
}  // namespace moltenbox

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  moltenbox::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
