// The forms of the Base64 codec's inner loops side by side: every form the
// processor runs (plain code, SSE4.1, AVX2) must give the same result, or
// stop with the same message, on every input.
//
// Input: two bytes giving the key length (little-endian, taken modulo what
// is left), one byte whose low three bits, when all set, repeat the rest 8
// times (so that texts cross the cipher's chunks of 3072 bytes), the key,
// then the rest. Each form:
//
// - decodes the rest taken as text, with and without the key;
// - encodes and enciphers the rest taken as bytes;
// - decodes and deciphers that encoding with one byte of it changed (the
//   rest's first two bytes choose where, its last byte what), so that
//   nearly strict texts come up as often as strict ones.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fatal.hpp"
#include "secure/base64_path.hpp"
#include "secure/secure.hpp"

namespace moltenbox {
namespace {

// What one form made of the input, call by call: a result, or "stop: " and
// the stop's message, or "none" for a text base64_decode refuses.
std::vector<std::string> outcomes(std::string_view key, std::string_view rest,
                                  std::string_view changed) {
  std::vector<std::string> out;
  const auto record = [&](auto f) {
    try {
      out.push_back(f());
    } catch (const FatalError& e) {
      out.push_back("stop: " + e.message());
    }
  };
  const auto decoded = [](std::string_view text) {
    const std::optional<std::string> bytes = base64_decode(text);
    return bytes ? "bytes: " + *bytes : std::string("none");
  };
  const auto deciphered = [&](std::string_view text) {
    record([&] { return std::string(Secure::decrypt(text, key)); });
    if (key.empty()) return;
    const ValueCipher cipher(key);
    record([&] {
      const std::optional<Secret> plain = cipher.decrypt_if_utf8(text);
      return plain ? "utf8: " + std::string(*plain) : std::string("not utf8");
    });
    record([&] {
      std::string into(text.size() / 4 * 3, '\0');
      into.resize(cipher.decrypt_into(text, into.data()));
      return into;
    });
  };
  out.push_back(decoded(rest));
  deciphered(rest);
  out.push_back(base64_encode(rest));
  record([&] { return Secure::encrypt(rest, key); });
  out.push_back(decoded(changed));
  deciphered(changed);
  return out;
}

void check(std::string_view input) {
  if (input.size() < 3) return;
  const std::size_t key_size = (static_cast<unsigned char>(input[0]) |
                                std::size_t{static_cast<unsigned char>(input[1])} << 8) %
                               (input.size() - 2);
  const int repeats = (input[2] & 7) == 7 ? 8 : 1;
  input.remove_prefix(3);
  const std::string_view key = input.substr(0, key_size);
  std::string rest;
  for (int i = 0; i < repeats; ++i) rest += input.substr(key_size);
  std::string changed = base64_encode(rest);
  if (rest.size() >= 3 && !changed.empty()) {
    const std::size_t at = (static_cast<unsigned char>(rest[0]) |
                            std::size_t{static_cast<unsigned char>(rest[1])} << 8) %
                           changed.size();
    changed[at] = rest.back();
  }

  const Base64Path before = base64_path();
  std::optional<std::vector<std::string>> plain;
  for (const Base64Path path : kBase64Paths) {
    if (!force_base64_path(path)) continue;
    std::vector<std::string> got = outcomes(key, rest, changed);
    if (!plain) {
      plain = std::move(got);
    } else if (got != *plain) {
      for (std::size_t i = 0; i < got.size() && i < plain->size(); ++i) {
        if (got[i] != (*plain)[i]) {
          std::fprintf(stderr,
                       "fuzz_codec_paths: the %s form differs from the plain one at call %zu\n",
                       base64_path_name(path), i);
        }
      }
      std::abort();
    }
  }
  static_cast<void>(force_base64_path(before));
}

}  // namespace
}  // namespace moltenbox

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  moltenbox::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
