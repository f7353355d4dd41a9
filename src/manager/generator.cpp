#include "manager/generator.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/sodium.hpp"

namespace moltenbox {
namespace {

// The sets of possible_characters, joined from the three of the header at
// compile time: letters first, then digits, then special characters.
template <std::size_t N>
constexpr std::array<char, N> joined(std::initializer_list<std::string_view> parts) {
  std::array<char, N> out{};
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    for (const char c : part) out[at++] = c;
  }
  return out;
}
constexpr auto kAllChars =
    joined<ascii_letters.size() + ascii_numbers.size() + ascii_special.size()>(
        {ascii_letters, ascii_numbers, ascii_special});
constexpr auto kLettersSpecialChars =
    joined<ascii_letters.size() + ascii_special.size()>({ascii_letters, ascii_special});
constexpr std::string_view kAll(kAllChars.data(), kAllChars.size());
constexpr std::string_view kLettersSpecial(kLettersSpecialChars.data(),
                                           kLettersSpecialChars.size());

// A ChaCha20 keystream under a key drawn from the operating system for each
// password. Each refill takes a fresh nonce, so no block of keystream is
// ever reused; forget() wipes the key and every byte made, so that nothing
// that could give a shown password back stays in memory after it.
class Keystream {
 public:
  Keystream() = default;
  Keystream(const Keystream&) = delete;
  Keystream& operator=(const Keystream&) = delete;
  ~Keystream() { forget(); }

  void start() {
    require_sodium();
    randombytes_buf(key_.data(), key_.size());
    counter_ = 0;
  }

  void forget() noexcept {
    sodium_memzero(key_.data(), key_.size());
    sodium_memzero(block_.data(), made_);
    made_ = filled_ = pos_ = 0;
  }

  [[nodiscard]] bool wiped() const noexcept {
    return std::all_of(key_.begin(), key_.end(), [](unsigned char b) { return b == 0; }) &&
           std::all_of(block_.begin(), block_.end(), [](std::uint8_t b) { return b == 0; });
  }

  // The next unread bytes of keystream, at least one; about want are made
  // when the block is used up.
  [[nodiscard]] std::basic_string_view<std::uint8_t> take(std::size_t want) {
    if (pos_ == filled_) refill(want);
    const std::basic_string_view<std::uint8_t> rest(block_.data() + pos_, filled_ - pos_);
    pos_ = filled_;
    return rest;
  }
  // Gives back the unused tail of the last take().
  void put_back(std::size_t n) noexcept { pos_ -= n; }

 private:
  void refill(std::size_t want) {
    std::array<unsigned char, crypto_stream_chacha20_NONCEBYTES> nonce{};
    for (std::size_t i = 0; i < nonce.size(); ++i) {
      nonce[i] = static_cast<unsigned char>(counter_ >> (8 * i));
    }
    ++counter_;
    // Whole ChaCha20 blocks of 64 bytes; a short password needs one or two.
    filled_ = std::min(block_.size(), (std::max<std::size_t>(want, 1) + 63) / 64 * 64);
    crypto_stream_chacha20(block_.data(), filled_, nonce.data(), key_.data());
    made_ = std::max(made_, filled_);
    pos_ = 0;
  }

  std::array<unsigned char, crypto_stream_chacha20_KEYBYTES> key_{};
  std::array<std::uint8_t, 16 * 1024> block_{};
  std::size_t filled_ = 0;  // block_[0, filled_) is the current keystream
  std::size_t made_ = 0;    // block_[0, made_) has held keystream
  std::size_t pos_ = 0;
  std::uint64_t counter_ = 0;
};

Keystream& thread_keystream() {
  thread_local Keystream stream;
  return stream;
}

// Rejection sampling on 16-bit draws, two characters a draw. Of the 65536
// values, the first limit = 65536 - 65536 % size^2 stand evenly for the
// size^2 pairs of characters (value v for pair v % size^2, whose characters
// are set[p % size] and set[p / size]); the rest are drawn again. So each
// pair is equally likely, and its two characters are independent and each
// uniform. Against rejecting single bytes this needs fewer keystream bytes
// for the sets in use (for 93 characters about 1.08 a character instead of
// 1.38) and no arithmetic at all: one lookup gives two characters.
struct PairTable {
  std::string set;
  std::uint32_t limit = 0;
  std::vector<std::uint16_t> pairs;  // by value drawn: its two characters, the first low
};

// The table for set (2 to 256 characters), kept for the last set used,
// since a long password is asked for in many pieces.
const PairTable& pair_table(std::string_view set) {
  thread_local PairTable table;
  if (table.pairs.empty() || table.set != set) {
    const auto size = static_cast<std::uint32_t>(set.size());
    const std::uint32_t square = size * size;  // at most 65536
    table.set = set;
    table.limit = 65536 - 65536 % square;
    table.pairs.assign(65536, 0);
    for (std::uint32_t v = 0; v < table.limit; ++v) {
      const std::uint32_t p = v % square;
      table.pairs[v] = static_cast<std::uint16_t>(static_cast<unsigned char>(set[p % size]) |
                                                  static_cast<unsigned char>(set[p / size]) << 8);
    }
  }
  return table;
}

}  // namespace

std::string_view possible_characters(bool numbers, bool special) noexcept {
  if (numbers && special) return kAll;
  if (numbers) return kAll.substr(0, ascii_letters.size() + ascii_numbers.size());
  if (special) return kLettersSpecial;
  return ascii_letters;
}

void generate_characters(std::string_view set, char* out, std::size_t n) {
  const PairTable& pairs = pair_table(set);
  const std::uint16_t* const table = pairs.pairs.data();  // local: stores to out may alias
  const std::uint32_t limit = pairs.limit;
  Keystream& stream = thread_keystream();
  stream.start();
  struct Forget {
    Keystream& stream;
    ~Forget() { stream.forget(); }
  } const forget{stream};
  std::size_t k = 0;
  while (k < n) {
    // A draw of two bytes gives two characters at least half the time.
    const auto bytes = stream.take(n - k + (n - k) / 2 + 16);
    std::size_t i = 0;
    // Four draws from every 8 bytes while all eight characters fit; a
    // rejected draw's two bytes are overwritten by the next ones.
    for (; i + 8 <= bytes.size() && n - k >= 8; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, sizeof w);
      for (int j = 0; j < 4; ++j, w >>= 16) {
        const auto v = static_cast<std::uint32_t>(w & 0xFFFF);
        std::memcpy(out + k, &table[v], 2);
        k += v < limit ? 2 : 0;
      }
    }
    // The last few characters, and the last bytes of a block, a draw at a
    // time.
    for (; i + 2 <= bytes.size() && k < n; i += 2) {
      const auto v = static_cast<std::uint32_t>(bytes[i] | bytes[i + 1] << 8);
      if (v >= limit) continue;
      out[k++] = static_cast<char>(table[v] & 0xFF);
      if (k < n) out[k++] = static_cast<char>(table[v] >> 8);  // else the second goes unused
    }
    if (bytes.size() - i >= 2) stream.put_back(bytes.size() - i);  // a lone byte is skipped
  }
}

bool generator_state_wiped() noexcept { return thread_keystream().wiped(); }

}  // namespace moltenbox
