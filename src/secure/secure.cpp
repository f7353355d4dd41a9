#include "secure/secure.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/fatal.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "secure/base64_kernels.hpp"
#include "secure/base64_path.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint32_t kInvalid = 0x01FFFFFF;  // bit 24 marks a symbol outside the alphabet
constexpr std::size_t kChunk = 3072;            // bytes per XOR chunk: whole groups, fits in L1
// The key bytes after a chunk that a kernel may read, and that the last one
// or two bytes of a value use.
constexpr std::size_t kStreamSlack = base64::kKeySlack;
static_assert(kStreamSlack >= 2);
using base64::kHighBits;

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

inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline std::uint32_t load_u32(const std::uint8_t* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Encodes whole groups; Keyed XORs each byte with key[i] at the same offset
// first. Two groups a step come from one 8-byte load, which reads two bytes
// past them, so a third group must follow.
template <bool Keyed>
void encode_groups(const std::uint8_t* src, const std::uint8_t* key, std::size_t groups,
                   char* dst) noexcept {
  const std::uint8_t* const end = src + groups * 3;
  for (; end - src >= 9; src += 6, dst += 8) {
    std::uint64_t w = load_u64(src);
    if constexpr (Keyed) {
      w ^= load_u64(key);
      key += 6;
    }
    w = __builtin_bswap64(w);  // the first byte on top
    const std::uint64_t out = std::uint64_t{kTables.enc[w >> 52]} |
                              std::uint64_t{kTables.enc[(w >> 40) & 0xFFF]} << 16 |
                              std::uint64_t{kTables.enc[(w >> 28) & 0xFFF]} << 32 |
                              std::uint64_t{kTables.enc[(w >> 16) & 0xFFF]} << 48;
    std::memcpy(dst, &out, sizeof out);
  }
  for (; src != end; src += 3, dst += 4) {
    std::uint32_t v = (std::uint32_t{src[0]} << 16) | (std::uint32_t{src[1]} << 8) | src[2];
    if constexpr (Keyed) {
      v ^= (std::uint32_t{key[0]} << 16) | (std::uint32_t{key[1]} << 8) | key[2];
      key += 3;
    }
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

inline std::uint32_t decode_group(std::uint32_t w) noexcept {
  return kTables.dec[0][w & 0xFF] | kTables.dec[1][(w >> 8) & 0xFF] |
         kTables.dec[2][(w >> 16) & 0xFF] | kTables.dec[3][w >> 24];
}

// Decodes whole groups without padding, writing exactly groups * 3 bytes;
// Keyed XORs each byte with key[i] at the same offset. ORs every byte written
// into the low bytes of seen, so that the caller can tell ASCII without
// reading the bytes back. Returns false on a symbol outside the alphabet
// ("=" included). Two groups a step go into one 8-byte store whose last two
// bytes the next step overwrites, so a third group must follow.
template <bool Keyed>
bool decode_groups(const char* text, std::size_t groups, std::uint8_t* dst, const std::uint8_t* key,
                   std::uint64_t& seen) noexcept {
  const auto* src = reinterpret_cast<const std::uint8_t*>(text);
  const std::uint8_t* const end = dst + groups * 3;
  std::uint32_t bad = 0;
  std::uint64_t all = 0;
  for (; end - dst >= 9; src += 8, dst += 6) {
    const std::uint64_t w = load_u64(src);
    const std::uint32_t a = decode_group(static_cast<std::uint32_t>(w));
    const std::uint32_t b = decode_group(static_cast<std::uint32_t>(w >> 32));
    bad |= a | b;
    std::uint64_t out = a | std::uint64_t{b} << 24;
    if constexpr (Keyed) {
      out ^= load_u64(key);
      key += 6;
    }
    all |= out & 0xFFFFFFFFFFFF;
    std::memcpy(dst, &out, sizeof out);
  }
  for (; dst != end; src += 4, dst += 3) {
    std::uint32_t x = decode_group(load_u32(src));
    bad |= x;
    if constexpr (Keyed) {
      x ^= std::uint32_t{key[0]} | std::uint32_t{key[1]} << 8 | std::uint32_t{key[2]} << 16;
      key += 3;
    }
    all |= x & 0xFFFFFF;
    std::memcpy(dst, &x, 3);
  }
  seen |= all;
  return (bad & 0xFF000000U) == 0;
}

void plain_encode(const std::uint8_t* src, const std::uint8_t* key, std::size_t groups,
                  char* dst) noexcept {
  if (key != nullptr) {
    encode_groups<true>(src, key, groups, dst);
  } else {
    encode_groups<false>(src, key, groups, dst);
  }
}

bool plain_decode(const char* src, std::size_t groups, std::uint8_t* dst, const std::uint8_t* key,
                  std::uint64_t& seen) noexcept {
  return key != nullptr ? decode_groups<true>(src, groups, dst, key, seen)
                        : decode_groups<false>(src, groups, dst, key, seen);
}

constexpr base64::Kernels kPlain{plain_encode, plain_decode, nullptr, nullptr};

const base64::Kernels* kernels_of(Base64Path path) noexcept {
  switch (path) {
    case Base64Path::sse41:
      return base64::sse41_kernels();
    case Base64Path::avx2:
      return base64::avx2_kernels();
    case Base64Path::plain:
      break;
  }
  return &kPlain;
}

bool processor_runs(Base64Path path) noexcept {
#if defined(__x86_64__)
  switch (path) {
    case Base64Path::sse41:
      return __builtin_cpu_supports("sse4.1") != 0;
    case Base64Path::avx2:
      return __builtin_cpu_supports("avx2") != 0;
    case Base64Path::plain:
      break;
  }
#endif
  return path == Base64Path::plain;
}

// The kernels in use: null until the first call picks the best that runs.
std::atomic<const base64::Kernels*> active_kernels{nullptr};

[[gnu::noinline]] const base64::Kernels& pick_kernels() noexcept {
  const base64::Kernels* best = &kPlain;
  for (const Base64Path path : kBase64Paths) {
    if (base64_path_runs(path)) best = kernels_of(path);
  }
  active_kernels.store(best, std::memory_order_relaxed);
  return *best;
}

inline const base64::Kernels& kernels() noexcept {
  const base64::Kernels* k = active_kernels.load(std::memory_order_relaxed);
  return k != nullptr ? *k : pick_kernels();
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

// Where UTF-8 checking of [from, end) may stop so that the rest can be
// checked on its own: at the start of the last character, which may be cut
// by end. A valid character has at most three continuation bytes, so when the
// last four bytes are all continuation bytes the text is invalid anyway and
// end will do.
const std::uint8_t* last_character_start(const std::uint8_t* from,
                                         const std::uint8_t* end) noexcept {
  for (const std::uint8_t* p = end; p > from && end - p < 4;) {
    --p;
    if ((*p & 0xC0) != 0x80) return p;
  }
  return end - from >= 4 ? end : from;
}

inline std::string_view as_view(const std::uint8_t* from, const std::uint8_t* end) noexcept {
  return {reinterpret_cast<const char*>(from), static_cast<std::size_t>(end - from)};
}

constexpr std::string_view kNotUtf8 = "deciphered bytes are not valid UTF-8";
constexpr std::string_view kEmptyKey = "the key is empty";

}  // namespace

const char* base64_path_name(Base64Path path) noexcept {
  switch (path) {
    case Base64Path::sse41:
      return "sse41";
    case Base64Path::avx2:
      return "avx2";
    case Base64Path::plain:
      break;
  }
  return "plain";
}

bool base64_path_runs(Base64Path path) noexcept {
  return kernels_of(path) != nullptr && processor_runs(path);
}

Base64Path base64_path() noexcept {
  const base64::Kernels* const k = &kernels();
  for (const Base64Path path : kBase64Paths) {
    if (kernels_of(path) == k) return path;
  }
  return Base64Path::plain;
}

bool force_base64_path(Base64Path path) noexcept {
  if (!base64_path_runs(path)) return false;
  active_kernels.store(kernels_of(path), std::memory_order_relaxed);
  return true;
}

std::string base64_encode(std::string_view input) {
  std::string out(base64_length(input.size()), '\0');
  const std::size_t groups = input.size() / 3;
  kernels().encode(bytes(input), nullptr, groups, out.data());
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
  std::uint64_t seen = 0;
  if (!kernels().decode(text.data(), shape->whole_groups, dst, nullptr, seen)) {
    return std::nullopt;
  }
  if (shape->padded &&
      decode_padded(text.data() + shape->whole_groups * 4, dst + shape->whole_groups * 3) == 0) {
    return std::nullopt;
  }
  return out;
}

ValueCipher::ValueCipher(std::string_view key) : key_size_(key.size()), codec_(&kernels()) {
  // The repeated key is the master password many times over: a buffer that
  // is locked in memory, as far as the budget allows.
  reserve_wiped(stream_, key.size() + kChunk + kStreamSlack);
  stream_.resize(key.size() + kChunk + kStreamSlack);
  if (key.empty()) return;
  // Copy the key once, then double what is filled until the stream is full.
  std::memcpy(stream_.data(), key.data(), std::min(key.size(), stream_.size()));
  for (std::size_t filled = key.size(); filled < stream_.size(); filled *= 2) {
    std::memcpy(stream_.data() + filled, stream_.data(), std::min(filled, stream_.size() - filled));
  }
}

void ValueCipher::encrypt_to(std::string_view value, char* out) const {
  if (value.empty()) return;
  if (key_size_ == 0) fatal(kEncryptFailed, kEmptyKey);
  const auto* key = bytes(stream_);
  const auto* src = bytes(value);
  const base64::Kernels& codec = *codec_;
  std::size_t n = value.size();
  if (n <= base64::kShortBytes && codec.encipher_short != nullptr) {
    codec.encipher_short(src, n, key, out);
    return;
  }
  std::size_t pos = 0;  // key position; below key_size_ + kChunk, as the stream allows
  while (n >= 3) {
    if (pos >= key_size_) pos %= key_size_;  // only between chunks of a long value
    const std::size_t len = std::min(kChunk, n / 3 * 3);
    codec.encode(src, key + pos, len / 3, out);
    src += len;
    out += len / 3 * 4;
    n -= len;
    pos += len;
  }
  if (n > 0) {
    std::array<std::uint8_t, 2> last{};
    for (std::size_t i = 0; i < n; ++i) last[i] = static_cast<std::uint8_t>(src[i] ^ key[pos + i]);
    encode_tail(last.data(), n, out);
  }
}

std::optional<Secret> ValueCipher::decrypt_if_utf8(std::string_view text) const {
  Secret out;
  resize_fresh(out, text.size() / 4 * 3);
  bool utf8 = true;
  out.resize(decipher_into(text, out.data(), utf8));
  if (!utf8) return std::nullopt;
  return out;
}

std::size_t ValueCipher::decrypt_into(std::string_view text, char* out) const {
  // The common case first, with nothing around it: a short field of a
  // vault, deciphered whole and ASCII. Anything else takes the way below,
  // which finds every fault in its order.
  const std::size_t len = text.size();
  if (len - 4 <= base64::kShortText - 4 && len % 4 == 0 && key_size_ != 0 &&
      codec_->decipher_short != nullptr) {
    const std::size_t pad = text[len - 1] != '=' ? 0 : text[len - 2] == '=' ? 2 : 1;
    const std::size_t n = codec_->decipher_short(text.data(), len, pad, bytes(stream_),
                                                 reinterpret_cast<std::uint8_t*>(out));
    if (n <= base64::kShortBytes) [[likely]] {
      return n;
    }
  }
  bool utf8 = true;
  const std::size_t n = decipher_into(text, out, utf8);
  if (!utf8) fatal(kUtf8Failed, kNotUtf8);
  return n;
}

std::size_t ValueCipher::decipher_into(std::string_view text, char* out, bool& utf8) const {
  const auto shape = shape_of(text);
  if (!shape) fatal(kDecodeFailed, "invalid Base64 length or padding");
  utf8 = true;
  if (shape->bytes == 0) return 0;
  if (key_size_ == 0) {
    // A text that is not Base64 says so first, whatever the key.
    if (!base64_decode(text)) fatal(kDecodeFailed, "invalid Base64 symbol or padding");
    fatal(kDecryptFailed, kEmptyKey);
  }
  const bool padded = shape->padded;
  auto* dst = reinterpret_cast<std::uint8_t*>(out);
  const auto* key = bytes(stream_);
  const char* src = text.data();
  const base64::Kernels& codec = *codec_;
  if (text.size() <= base64::kShortText && codec.decipher_short != nullptr) {
    std::size_t n =
        codec.decipher_short(src, text.size(), text.size() / 4 * 3 - shape->bytes, key, dst);
    if (n <= base64::kShortBytes) return n;
    if (n < base64::kNotBase64) {
      n -= base64::kNotAscii;
      utf8 = is_utf8(as_view(dst, dst + n));
      return n;
    }
    // Not Base64: the loops below find the fault and stop as they always have.
  }
  std::size_t pos = 0;  // as in encrypt_to
  std::size_t groups = shape->whole_groups;
  // UTF-8 is checked chunk by chunk while the bytes are in cache, up to the
  // start of a character that may go on after the chunk; an ASCII chunk
  // needs no check. A failure is reported only after the whole text has
  // decoded, so that a text that is not strict Base64 always gives the
  // decoding failure.
  const std::uint8_t* checked = dst;  // the bytes before it are valid UTF-8
  bool valid = true;                  // a local, so that stores through dst cannot touch it
  constexpr std::size_t kGroupsPerChunk = kChunk / 3;
  while (groups > 0) {
    if (pos >= key_size_) pos %= key_size_;
    const std::size_t g = std::min(groups, kGroupsPerChunk);
    std::uint64_t seen = 0;
    if (!codec.decode(src, g, dst, key + pos, seen)) {
      fatal(kDecodeFailed, "invalid Base64 symbol");
    }
    const std::uint8_t* const chunk = dst;
    src += g * 4;
    dst += g * 3;
    groups -= g;
    pos += g * 3;
    if (!valid) continue;
    if ((seen & kHighBits) == 0 && checked == chunk) {
      checked = dst;
    } else {
      const bool more = groups > 0 || padded;
      const std::uint8_t* const cut = more ? last_character_start(checked, dst) : dst;
      valid = is_utf8(as_view(checked, cut));
      checked = cut;
    }
  }
  if (padded) {
    const std::size_t n = decode_padded(src, dst);
    if (n == 0) fatal(kDecodeFailed, "invalid Base64 padding");
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] ^ key[pos + i]);
    dst += n;
  }
  if (valid && checked != dst) valid = is_utf8(as_view(checked, dst));
  utf8 = valid;
  return shape->bytes;
}

std::string Secure::encrypt(std::string_view value, std::string_view key) {
  std::string out;
  resize_fresh(out, base64_length(value.size()));
  ValueCipher(key).encrypt_to(value, out.data());
  return out;
}

Secret Secure::decrypt(std::string_view cyphertext, std::string_view key) {
  std::optional<Secret> plain = ValueCipher(key).decrypt_if_utf8(cyphertext);
  if (!plain) fatal(kUtf8Failed, kNotUtf8);
  return std::move(*plain);
}

}  // namespace moltenbox
