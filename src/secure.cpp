#include "secure.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "fatal.hpp"
#include "text.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kInvalid = 0x01FFFFFF;  // bit 24 marks a symbol outside the alphabet
constexpr std::size_t kChunk = 3072;            // bytes per XOR chunk: whole groups, fits in L1

struct Tables {
  // enc[v] is the two symbols of the 12-bit value v, first symbol in the low byte.
  std::array<std::uint16_t, 4096> enc{};
  // dec[i][c] is symbol c at position i of a group, already shifted into place
  // in the three output bytes (little-endian), or kInvalid.
  std::array<std::array<std::uint32_t, 256>, 4> dec{};
  // value[c] is the 6-bit value of symbol c, or 0xFF.
  std::array<std::uint8_t, 256> value{};
};

constexpr Tables make_tables() {
  Tables t;
  for (std::uint32_t v = 0; v < 4096; ++v) {
    const auto hi = static_cast<std::uint8_t>(kAlphabet[v >> 6]);
    const auto lo = static_cast<std::uint8_t>(kAlphabet[v & 63]);
    t.enc[v] = static_cast<std::uint16_t>(hi | (lo << 8));
  }
  for (auto& row : t.dec) row.fill(kInvalid);
  t.value.fill(0xFF);
  for (std::uint32_t s = 0; s < 64; ++s) {
    const auto c = static_cast<std::uint8_t>(kAlphabet[s]);
    t.value[c] = static_cast<std::uint8_t>(s);
    t.dec[0][c] = s << 2;
    t.dec[1][c] = (s >> 4) | ((s & 0xF) << 12);
    t.dec[2][c] = ((s >> 2) << 8) | ((s & 3) << 22);
    t.dec[3][c] = s << 16;
  }
  return t;
}

constexpr Tables kTables = make_tables();

inline const std::uint8_t* bytes(std::string_view s) noexcept {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

void encode_groups(const std::uint8_t* src, std::size_t groups, char* dst) noexcept {
  for (std::size_t g = 0; g < groups; ++g, src += 3, dst += 4) {
    const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    std::memcpy(dst, &kTables.enc[v >> 12], 2);
    std::memcpy(dst + 2, &kTables.enc[v & 0xFFF], 2);
  }
}

// Encodes the last 1 or 2 bytes with their padding.
void encode_tail(const std::uint8_t* src, std::size_t n, char* dst) noexcept {
  const std::uint32_t v = (std::uint32_t{src[0]} << 16) | (n == 2 ? std::uint32_t{src[1]} << 8 : 0);
  dst[0] = kAlphabet[v >> 18];
  dst[1] = kAlphabet[(v >> 12) & 63];
  dst[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  dst[3] = '=';
}

// Decodes whole groups without padding. Returns false on a symbol outside the
// alphabet ("=" included).
bool decode_groups(const char* src, std::size_t groups, std::uint8_t* dst) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(src);
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g, s += 4, dst += 3) {
    const std::uint32_t x =
        kTables.dec[0][s[0]] | kTables.dec[1][s[1]] | kTables.dec[2][s[2]] | kTables.dec[3][s[3]];
    bad |= x;
    std::memcpy(dst, &x, 4);  // the fourth byte is overwritten by the next group
  }
  if (groups > 0) {
    const std::uint32_t x =
        kTables.dec[0][s[0]] | kTables.dec[1][s[1]] | kTables.dec[2][s[2]] | kTables.dec[3][s[3]];
    bad |= x;
    std::memcpy(dst, &x, 3);
  }
  return (bad & 0xFF000000U) == 0;
}

// Decodes a last group that ends in padding. Returns the bytes written (1 or
// 2), or 0 when the group is not one the encoder could have written.
std::size_t decode_padded(const char* src, std::uint8_t* dst) noexcept {
  const auto v = [&](int i) { return kTables.value[static_cast<std::uint8_t>(src[i])]; };
  const std::uint8_t s0 = v(0), s1 = v(1);
  if (s0 == 0xFF || s1 == 0xFF) return 0;
  if (src[2] == '=') {
    if ((s1 & 0xF) != 0) return 0;  // spare bits must be zero
    dst[0] = static_cast<std::uint8_t>((s0 << 2) | (s1 >> 4));
    return 1;
  }
  const std::uint8_t s2 = v(2);
  if (s2 == 0xFF || (s2 & 3) != 0) return 0;
  dst[0] = static_cast<std::uint8_t>((s0 << 2) | (s1 >> 4));
  dst[1] = static_cast<std::uint8_t>(((s1 & 0xF) << 4) | (s2 >> 2));
  return 2;
}

// The shape of a Base64 text: how many bytes it decodes to and how many of
// its groups are whole. Nothing when the length or padding is wrong.
struct Shape {
  std::size_t bytes;
  std::size_t whole_groups;
  bool padded;
};

std::optional<Shape> shape_of(std::string_view text) noexcept {
  const std::size_t len = text.size();
  if (len % 4 != 0) return std::nullopt;
  if (len == 0) return Shape{0, 0, false};
  std::size_t pad = 0;
  if (text[len - 1] == '=') pad = text[len - 2] == '=' ? 2 : 1;
  return Shape{len / 4 * 3 - pad, len / 4 - (pad ? 1 : 0), pad != 0};
}

void xor_into(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* key,
              std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ key[i]);
}

constexpr std::string_view kDecodeFailed = "(0) Decryption Failed";
constexpr std::string_view kUtf8Failed = "(1) Decryption Failed";

}  // namespace

std::string base64_encode(std::string_view input) {
  std::string out(base64_length(input.size()), '\0');
  const std::size_t groups = input.size() / 3;
  encode_groups(bytes(input), groups, out.data());
  if (const std::size_t rest = input.size() % 3) {
    encode_tail(bytes(input) + groups * 3, rest, out.data() + groups * 4);
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  const auto shape = shape_of(text);
  if (!shape) return std::nullopt;
  std::string out(shape->bytes, '\0');
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  if (!decode_groups(text.data(), shape->whole_groups, dst)) return std::nullopt;
  if (shape->padded &&
      decode_padded(text.data() + shape->whole_groups * 4, dst + shape->whole_groups * 3) == 0) {
    return std::nullopt;
  }
  return out;
}

ValueCipher::ValueCipher(std::string_view key) : key_size_(key.size()) {
  stream_.resize(key.size() + kChunk);
  for (std::size_t i = 0; i < stream_.size() && !key.empty(); i += key.size()) {
    std::memcpy(stream_.data() + i, key.data(), std::min(key.size(), stream_.size() - i));
  }
}

void ValueCipher::encrypt_to(std::string_view value, char* out) const {
  if (value.empty()) return;
  if (key_size_ == 0) fatal("Encryption Failed", "the key is empty");
  const auto* key = bytes(stream_);
  const auto* src = bytes(value);
  std::size_t n = value.size();
  std::size_t pos = 0;  // key position, always below key_size_
  std::array<std::uint8_t, kChunk> buf;
  while (n >= 3) {
    const std::size_t len = std::min(kChunk, n / 3 * 3);
    xor_into(buf.data(), src, key + pos, len);
    encode_groups(buf.data(), len / 3, out);
    src += len;
    out += len / 3 * 4;
    n -= len;
    pos = (pos + len) % key_size_;
  }
  if (n > 0) {
    xor_into(buf.data(), src, key + pos, n);
    encode_tail(buf.data(), n, out);
  }
}

Secret ValueCipher::decrypt(std::string_view text) const {
  const auto shape = shape_of(text);
  if (!shape) fatal(kDecodeFailed, "invalid Base64 length or padding");
  Secret out;
  if (shape->bytes == 0) return out;
  if (key_size_ == 0) fatal("Decryption Failed", "the key is empty");
  out.resize(shape->bytes);
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
  const auto* key = bytes(stream_);
  const char* src = text.data();
  std::size_t pos = 0;
  std::size_t groups = shape->whole_groups;
  constexpr std::size_t kGroupsPerChunk = kChunk / 3;
  while (groups > 0) {
    const std::size_t g = std::min(groups, kGroupsPerChunk);
    if (!decode_groups(src, g, dst)) fatal(kDecodeFailed, "invalid Base64 symbol");
    xor_into(dst, dst, key + pos, g * 3);  // while the chunk is still in cache
    src += g * 4;
    dst += g * 3;
    groups -= g;
    pos = (pos + g * 3) % key_size_;
  }
  if (shape->padded) {
    const std::size_t n = decode_padded(src, dst);
    if (n == 0) fatal(kDecodeFailed, "invalid Base64 padding");
    xor_into(dst, dst, key + pos, n);
  }
  if (!is_utf8(out)) fatal(kUtf8Failed, "deciphered bytes are not valid UTF-8");
  return out;
}

std::string Secure::encrypt(std::string_view value, std::string_view key) {
  std::string out(base64_length(value.size()), '\0');
  ValueCipher(key).encrypt_to(value, out.data());
  return out;
}

Secret Secure::decrypt(std::string_view cyphertext, std::string_view key) {
  return ValueCipher(key).decrypt(cyphertext);
}

}  // namespace moltenbox
