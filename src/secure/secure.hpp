// The value cipher: a repeating-key XOR over the value's bytes, then Base64
// (RFC 4648 section 4: standard alphabet, "=" padding always written).
//
// The same value under the same key always gives the same text, and a wrong
// key is not detected. Decoding is strict: exactly the texts that the encoder
// can produce are accepted, so every byte string has one accepted text.
// Pure functions over bytes; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"

namespace moltenbox {

namespace base64 {
struct Kernels;
}

// Length of the Base64 text of n bytes: 4 * ceil(n / 3).
[[nodiscard]] constexpr std::size_t base64_length(std::size_t n) noexcept {
  return (n + 2) / 3 * 4;
}

[[nodiscard]] std::string base64_encode(std::string_view input);

// The bytes of a strict Base64 text, or nothing when it is not one.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// The cipher keyed once, for enciphering many values under one key. It
// keeps the form of the codec's loops in use when it was made
// (base64_path.hpp).
class ValueCipher {
 public:
  explicit ValueCipher(std::string_view key);

  // Writes the cipher text of value, base64_length(value.size()) characters,
  // to out. Fatal stop when the key is empty and value is not.
  void encrypt_to(std::string_view value, char* out) const;

  // The two ways to decipher. Both: fatal stop "(0) Decryption Failed" when
  // cyphertext is not strict Base64, and a fatal stop when the key is empty
  // and there are bytes to decipher.

  // The plaintext of cyphertext written to out, which has room for
  // cyphertext.size() / 4 * 3 bytes; returns its length. Fatal stop
  // "(1) Decryption Failed" when the deciphered bytes are not UTF-8.
  // Nothing is written before the text's length and padding have passed.
  // A vault field is deciphered so, straight into the vault's arena.
  std::size_t decrypt_into(std::string_view cyphertext, char* out) const;

  // The plaintext of cyphertext, or nothing when the deciphered bytes are
  // not UTF-8: where a wrong key is expected (a login, a check), such bytes
  // only mean that the key did not match.
  [[nodiscard]] std::optional<Secret> decrypt_if_utf8(std::string_view cyphertext) const;

 private:
  // Deciphers text into out, which has room for text.size() / 4 * 3 bytes,
  // and returns the plaintext's length; utf8 tells whether it is UTF-8. The
  // fatal stops of a text that is not strict Base64 and of an empty key.
  [[nodiscard]] std::size_t decipher_into(std::string_view text, char* out, bool& utf8) const;

  // The key repeated to key_size_ + kChunk + 32 bytes, so that any chunk
  // starting at a key position below key_size_, the last one or two bytes
  // right after it, and what a vector kernel reads beyond both find their
  // key bytes contiguous.
  Secret stream_;
  std::size_t key_size_;
  const base64::Kernels* codec_;
};

struct Secure {
  // The cipher text of value under key. See ValueCipher::encrypt_to.
  [[nodiscard]] static std::string encrypt(std::string_view value, std::string_view key);

  // The plaintext of cyphertext under key: ValueCipher::decrypt_if_utf8,
  // with the fatal stop "(1) Decryption Failed" when it gives nothing.
  [[nodiscard]] static Secret decrypt(std::string_view cyphertext, std::string_view key);
};

}  // namespace moltenbox
