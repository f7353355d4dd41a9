// parse_size against a reference written here from its rule: an optional
// "+", one or more ASCII digits, and a value of at most 4294967295 (leading
// zeros allowed). The value is compared as digit text, so the reference
// cannot overflow the way arithmetic might.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.hpp"

namespace moltenbox {
namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_size: property failed: %s\n", what);
    std::abort();
  }
}

std::optional<std::uint32_t> reference_size(std::string_view answer) {
  if (!answer.empty() && answer[0] == '+') answer.remove_prefix(1);
  if (answer.empty()) return std::nullopt;
  for (const char c : answer) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const std::size_t first = answer.find_first_not_of('0');
  const std::string_view digits =
      first == std::string_view::npos ? std::string_view("0") : answer.substr(first);
  constexpr std::string_view kMax = "4294967295";
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::stoull(std::string(digits)));
}

void check(std::string_view input) {
  const std::optional<std::uint32_t> got = parse_size(input);
  const std::optional<std::uint32_t> expected = reference_size(input);
  require(got.has_value() == expected.has_value(), "accepts what the reference accepts");
  if (got) require(*got == *expected, "gives the reference value");
}

}  // namespace
}  // namespace moltenbox

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  moltenbox::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
