#include "generator.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "fatal.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kAll =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "1234567890"
    "!\"#$%&'()*+,-./:;<=>?@[]^_`{|}~";
constexpr std::string_view kLettersSpecial =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    "!\"#$%&'()*+,-./:;<=>?@[]^_`{|}~";

// A ChaCha20 keystream under a key drawn once from the operating system.
// Each refill takes a fresh nonce, so no block of keystream is ever reused.
class Keystream {
 public:
  Keystream() {
    if (sodium_init() < 0) fatal("Failed to seed the password generator", "no random source");
    randombytes_buf(key_.data(), key_.size());
  }
  Keystream(const Keystream&) = delete;
  Keystream& operator=(const Keystream&) = delete;
  ~Keystream() {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(block_.data(), block_.size());
  }

  // The next unread bytes of keystream, at least one.
  [[nodiscard]] std::basic_string_view<std::uint8_t> take() {
    if (pos_ == block_.size()) refill();
    const std::basic_string_view<std::uint8_t> rest(block_.data() + pos_, block_.size() - pos_);
    pos_ = block_.size();
    return rest;
  }
  // Gives back the unused tail of the last take().
  void put_back(std::size_t n) noexcept { pos_ -= n; }

 private:
  void refill() {
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) {
      nonce[i] = static_cast<unsigned char>(counter_ >> (8 * i));
    }
    ++counter_;
    crypto_stream_chacha20(block_.data(), block_.size(), nonce.data(), key_.data());
    pos_ = 0;
  }

  std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key_{};
  std::array<std::uint8_t, 16 * 1024> block_{};
  std::size_t pos_ = block_.size();
  std::uint64_t counter_ = 0;
};

Keystream& thread_keystream() {
  thread_local Keystream stream;
  return stream;
}

}  // namespace

std::string_view possible_characters(bool numbers, bool special) noexcept {
  if (numbers && special) return kAll;
  if (numbers) return kAll.substr(0, ascii_letters.size() + ascii_numbers.size());
  if (special) return kLettersSpecial;
  return ascii_letters;
}

void generate_characters(std::string_view set, char* out, std::size_t n) {
  // Rejection sampling on bytes: of the 256 byte values, the first
  // 256 - 256 % size map evenly onto the set; the rest are drawn again.
  // A table turns each byte into its character, or 0 for a rejected byte.
  const std::size_t size = set.size();
  const std::size_t accepted = 256 - 256 % size;
  std::array<char, 256> table{};
  for (std::size_t b = 0; b < accepted; b += size) std::memcpy(&table[b], set.data(), size);

  Keystream& stream = thread_keystream();
  std::size_t k = 0;
  while (k < n) {
    const auto bytes = stream.take();
    // Each byte yields at most one character, so m bytes never overrun out.
    const std::size_t m = std::min(bytes.size(), n - k);
    std::size_t i = 0;
    for (; i + 8 <= m; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, sizeof w);
      for (int j = 0; j < 8; ++j, w >>= 8) {
        const char c = table[w & 0xFF];
        out[k] = c;  // overwritten by the next accepted character when rejected
        k += c != 0;
      }
    }
    for (; i < m; ++i) {
      const char c = table[bytes[i]];
      out[k] = c;
      k += c != 0;
    }
    stream.put_back(bytes.size() - m);
  }
}

}  // namespace moltenbox
