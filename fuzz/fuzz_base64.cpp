// The strict Base64 codec against a plain reference written here, symbol by
// symbol with a bit accumulator, straight from the rules of the cipher text:
//
// - base64_decode accepts exactly what the reference accepts, with the same
//   bytes, and every text it accepts is base64_encode of those bytes;
// - base64_encode of the input as bytes is the reference encoding, has
//   base64_length characters and decodes back to the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "secure/secure.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_base64: property failed: %s\n", what);
    std::abort();
  }
}

std::string reference_encode(std::string_view bytes) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += kAlphabet[(bits >> held) & 63];
    }
  }
  if (held > 0) out += kAlphabet[(bits << (6 - held)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::optional<std::string> reference_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      // Padding: only in the third or fourth place of the last group, and
      // only padding after it.
      if (i + 4 < text.size() || i % 4 < 2) return std::nullopt;
      for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] != '=') return std::nullopt;
      }
      break;
    }
    const std::size_t v = kAlphabet.find(text[i]);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xFF);
    }
  }
  // The bits left over after the last byte must all be zero.
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

void check(std::string_view input) {
  const std::optional<std::string> decoded = base64_decode(input);
  const std::optional<std::string> expected = reference_decode(input);
  require(decoded.has_value() == expected.has_value(), "accepts what the reference accepts");
  if (decoded) {
    require(*decoded == *expected, "decodes to the reference bytes");
    require(base64_encode(*decoded) == input, "an accepted text re-encodes to itself");
  }

  const std::string encoded = base64_encode(input);
  require(encoded.size() == base64_length(input.size()), "encodes to base64_length symbols");
  require(encoded == reference_encode(input), "encodes as the reference");
  const std::optional<std::string> back = base64_decode(encoded);
  require(back.has_value() && *back == input, "decoding the encoding gives the bytes back");
}

}  // namespace
}  // namespace moltenbox

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  moltenbox::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
