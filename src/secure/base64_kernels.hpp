// The Base64 codec's inner loops over whole groups, in each form the
// processor may run: plain code everywhere, SSE4.1 and AVX2 on x86-64. The
// codec (secure.cpp) picks one once, at run time; the package stays built
// for any x86-64. Internal to the secure module.
//
// Every form gives the same result for the same input: the length,
// padding and spare-bit rules live in the codec, which hands the kernels
// only whole groups without padding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace moltenbox::base64 {

// Bytes a kernel may read past the last key byte it uses: the keyed
// callers keep that much of the repeated key beyond every chunk.
inline constexpr std::size_t kKeySlack = 32;

// Set in a byte only outside ASCII.
inline constexpr std::uint64_t kHighBits = 0x8080808080808080;

// The longest value and text that the short forms below take whole: a
// vault's names, user names and passphrases mostly fit.
inline constexpr std::size_t kShortBytes = 24;
inline constexpr std::size_t kShortText = 32;

// What decipher_short returns beside a plaintext's length: kNotAscii added
// to it, or kNotBase64 alone.
inline constexpr std::size_t kNotAscii = std::size_t{1} << 32;
inline constexpr std::size_t kNotBase64 = std::size_t{1} << 33;

struct Kernels {
  // Encodes groups whole groups of src (3 bytes each) to 4 * groups symbols
  // at dst. With a key, each byte is XORed with key[i] at the same offset
  // first.
  void (*encode)(const std::uint8_t* src, const std::uint8_t* key, std::size_t groups,
                 char* dst) noexcept;
  // Decodes groups whole groups of src (4 symbols each, "=" not among them)
  // to exactly 3 * groups bytes at dst; with a key, each byte is XORed with
  // key[i] at the same offset. Sets some of kHighBits in seen when a byte
  // written is not ASCII. Returns false when a symbol is outside the
  // alphabet; what dst then holds is unspecified.
  bool (*decode)(const char* src, std::size_t groups, std::uint8_t* dst, const std::uint8_t* key,
                 std::uint64_t& seen) noexcept;

  // A short value whole, in registers; null in the plain form, which
  // takes every value through the loops above.
  //
  // Enciphers src[0, n), 1 <= n <= kShortBytes, under key to its
  // 4 * ceil(n / 3) symbols at dst, padding included.
  void (*encipher_short)(const std::uint8_t* src, std::size_t n, const std::uint8_t* key,
                         char* dst) noexcept;
  // Deciphers the text src[0, len), 4 <= len <= kShortText, len a multiple
  // of 4, whose last pad symbols (0 to 2) are "=", under key into dst,
  // which has room for len / 4 * 3 bytes. Returns the plaintext's length,
  // plus kNotAscii when it is not ASCII; writes nothing and returns
  // kNotBase64 when a symbol is outside the alphabet or a spare bit is set.
  std::size_t (*decipher_short)(const char* src, std::size_t len, std::size_t pad,
                                const std::uint8_t* key, std::uint8_t* dst) noexcept;
};

// The vector forms, or null where they are not built (not x86-64). Whether
// the processor runs them is for the caller to ask.
[[nodiscard]] const Kernels* sse41_kernels() noexcept;
[[nodiscard]] const Kernels* avx2_kernels() noexcept;

}  // namespace moltenbox::base64
