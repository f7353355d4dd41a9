// lower and trim on well-formed UTF-8 (other input is skipped: both take
// text the terminal has already checked).
//
// - lower never crashes and gives UTF-8; on ASCII it is the ASCII mapping.
// - trim gives a part of its input, is idempotent, keeps UTF-8, and strips
//   exactly the White_Space characters that ICU's property table names.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace moltenbox {
namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_text: property failed: %s\n", what);
    std::abort();
  }
}

bool white_space(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }

// Offsets of the first character that is not white space and of the end of
// the last one, found by walking code points with ICU.
std::string_view reference_trim(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = n, end = 0;
  for (std::int32_t i = 0; i < n;) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (!white_space(c)) {
      if (begin == n) begin = at;
      end = i;
    }
  }
  if (begin == n) return text.substr(text.size());
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

void check(std::string_view input) {
  if (!is_utf8(input)) return;

  const std::string lowered = lower(input);
  require(is_utf8(lowered), "lower gives UTF-8");
  if (is_ascii(input)) {
    std::string ascii(input);
    for (char& c : ascii) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    require(lowered == ascii, "lower of ASCII is the ASCII mapping");
  }

  const std::string_view trimmed = trim(input);
  require(trimmed.data() >= input.data() &&
              trimmed.data() + trimmed.size() <= input.data() + input.size(),
          "trim gives a part of its input");
  const std::string_view again = trim(trimmed);
  require(again.data() == trimmed.data() && again.size() == trimmed.size(), "trim is idempotent");
  require(is_utf8(trimmed), "trim keeps UTF-8");
  const std::string_view expected = reference_trim(input);
  require(
      trimmed.size() == expected.size() && (trimmed.empty() || trimmed.data() == expected.data()),
      "trim strips exactly the White_Space characters");
}

}  // namespace
}  // namespace moltenbox

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  moltenbox::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
