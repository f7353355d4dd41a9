// The value cipher against its definition: repeating-key XOR, then Base64.
//
// Input: two bytes giving the key length (little-endian, taken modulo what
// is left), one byte whose low three bits, when all set, repeat the value 8
// times (so that values cross the cipher's internal chunks of 3072 bytes,
// while most runs stay short and fast), the key, then the value.
//
// - Secure::encrypt is base64_encode of the XOR, and a fatal stop exactly
//   when the key is empty and the value is not.
// - Secure::decrypt of that text gives the value back when it is UTF-8.
// - Secure::decrypt of the value taken as cipher text stops with "(0)" when
//   base64_decode rejects it, with "(1)" when the XOR is not UTF-8, and gives
//   the XOR otherwise.
// - One ValueCipher enciphers many values as fresh calls would.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/fatal.hpp"
#include "base/text.hpp"
#include "secure/secure.hpp"

namespace moltenbox {
namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_cipher: property failed: %s\n", what);
    std::abort();
  }
}

std::string xored(std::string_view bytes, std::string_view key) {
  std::string out(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>(out[i] ^ key[i % key.size()]);
  }
  return out;
}

std::string expected_text(std::string_view value, std::string_view key) {
  return key.empty() ? std::string() : base64_encode(xored(value, key));
}

// The outcome of a cipher call: its result or the message of its stop.
struct Outcome {
  std::optional<std::string> result;
  std::string stop;
};

template <class F>
Outcome outcome(F f) {
  try {
    return {std::string(f()), {}};
  } catch (const FatalError& e) {
    return {std::nullopt, e.message()};
  }
}

void check_encrypt(std::string_view value, std::string_view key) {
  const Outcome encrypted = outcome([&] { return Secure::encrypt(value, key); });
  if (key.empty() && !value.empty()) {
    require(!encrypted.result, "enciphering with an empty key is a fatal stop");
    return;
  }
  require(encrypted.result.has_value(), "enciphering with a key has no stop");
  const std::string& text = *encrypted.result;
  require(text == expected_text(value, key), "encrypt is base64_encode of the XOR");
  if (is_utf8(value)) {
    const Outcome decrypted = outcome([&] { return Secure::decrypt(text, key); });
    require(decrypted.result == value, "decrypt(encrypt(v, k), k) == v");
  }

  // Encipher the value, then its first third and the rest, with one keyed
  // cipher: the key must start afresh for every value.
  const ValueCipher cipher(key);
  const std::size_t cut = value.size() / 3;
  for (const std::string_view piece : {value, value.substr(0, cut), value.substr(cut)}) {
    std::string out(base64_length(piece.size()), '\0');
    cipher.encrypt_to(piece, out.data());
    require(out == expected_text(piece, key), "a keyed cipher starts each value afresh");
  }
}

void check_decrypt(std::string_view text, std::string_view key) {
  const Outcome decrypted = outcome([&] { return Secure::decrypt(text, key); });
  const std::optional<std::string> bytes = base64_decode(text);
  if (bytes && bytes->empty()) {
    require(decrypted.result == "", "the empty text deciphers to nothing under any key");
    return;
  }
  if (key.empty()) {
    // The empty-key stop may come before the Base64 check, so any stop will do.
    require(!decrypted.result, "deciphering with an empty key is a fatal stop");
    return;
  }
  if (!bytes) {
    require(decrypted.stop == "(0) Decryption Failed", "bad Base64 is stop (0)");
    return;
  }
  const std::string expected = xored(*bytes, key);
  if (!is_utf8(expected)) {
    require(decrypted.stop == "(1) Decryption Failed", "bytes that are not UTF-8 are stop (1)");
    return;
  }
  require(decrypted.result == expected, "decrypt is the XOR of base64_decode");
}

void check(std::string_view input) {
  if (input.size() < 3) return;
  const std::size_t key_size = (static_cast<unsigned char>(input[0]) |
                                std::size_t{static_cast<unsigned char>(input[1])} << 8) %
                               (input.size() - 2);
  const int repeats = (input[2] & 7) == 7 ? 8 : 1;
  input.remove_prefix(3);
  const std::string_view key = input.substr(0, key_size);
  std::string value;
  for (int i = 0; i < repeats; ++i) value += input.substr(key_size);
  check_encrypt(value, key);
  check_decrypt(value, key);
}

}  // namespace
}  // namespace moltenbox

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  moltenbox::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
