#include "secure/base64_kernels.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

// The vector forms of the codec's inner loops, after Muła and Lemire,
// "Faster Base64 Encoding and Decoding Using AVX2 Instructions" (2018):
// symbols are checked and translated a nibble at a time with byte shuffles,
// then packed with multiply-adds. Every function carries its target, so
// that this file builds for any x86-64 and only runs where the codec has
// asked the processor first.
//
// Loads and stores stay inside the caller's bytes: a last piece shorter
// than a vector goes through a small buffer on the stack, which is wiped
// before the kernel returns, since it held plaintext.
namespace moltenbox::base64 {
namespace {

#define MOLTENBOX_SSE41 [[gnu::target("sse4.1"), gnu::always_inline]] inline
#define MOLTENBOX_AVX2 [[gnu::target("avx2"), gnu::always_inline]] inline

// Copies n <= 32 bytes with at most two overlapping moves of one width.
[[gnu::always_inline]] inline void copy_small(void* dst, const void* src, std::size_t n) noexcept {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  const auto two = [&](auto word) {
    decltype(word) a, b;
    std::memcpy(&a, s, sizeof a);
    std::memcpy(&b, s + n - sizeof b, sizeof b);
    std::memcpy(d, &a, sizeof a);
    std::memcpy(d + n - sizeof b, &b, sizeof b);
  };
  struct Bytes16 {
    std::uint64_t lo, hi;
  };
  if (n >= 16) {
    two(Bytes16{});
  } else if (n >= 8) {
    two(std::uint64_t{});
  } else if (n >= 4) {
    two(std::uint32_t{});
  } else if (n >= 2) {
    two(std::uint16_t{});
  } else if (n == 1) {
    *d = *s;
  }
}

// Overwrites a buffer that held plaintext; the empty asm keeps the
// compiler from dropping the stores as dead.
[[gnu::always_inline]] inline void wipe_buffer(void* p, std::size_t n) noexcept {
  std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}

template <class Word>
[[gnu::always_inline]] inline Word load_word(const void* p) noexcept {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

template <class Word>
[[gnu::always_inline]] inline void store_word(void* p, Word w) noexcept {
  std::memcpy(p, &w, sizeof w);
}

// As a byte shuffle, 16 bytes from kSlide + 16 + k move a vector's bytes k
// places down, from kSlide + 16 - k k places up (0 <= k <= 16); zeros come
// in.
alignas(16) constexpr std::uint8_t kSlide[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

// ---- SSE4.1: 16 symbols, 12 bytes a step ----------------------------------

// The 6-bit values of 16 symbols; a symbol outside the alphabet leaves a
// bit set in bad.
MOLTENBOX_SSE41 __m128i sse_values(__m128i in, __m128i& bad) noexcept {
  // lo[n] & hi[m] is non-zero exactly when the byte with high nibble m and
  // low nibble n is not a symbol.
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // What to add to a symbol to get its value, by high nibble ("/" at 1).
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // Keeps the low nibble and clears bit 7, the two things a shuffle index reads.
  const __m128i nibble = _mm_set1_epi8(0x2F);
  const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
  const __m128i lo_nibbles = _mm_and_si128(in, nibble);
  bad = _mm_or_si128(bad, _mm_and_si128(_mm_shuffle_epi8(lut_lo, lo_nibbles),
                                        _mm_shuffle_epi8(lut_hi, hi_nibbles)));
  const __m128i slash = _mm_cmpeq_epi8(in, _mm_set1_epi8('/'));
  return _mm_add_epi8(in, _mm_shuffle_epi8(lut_roll, _mm_add_epi8(slash, hi_nibbles)));
}

// Four groups' values to their 12 bytes, in the low 12 bytes.
MOLTENBOX_SSE41 __m128i sse_pack(__m128i values) noexcept {
  const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
  const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
  return _mm_shuffle_epi8(groups,
                          _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
}

// 12 bytes (in the low 12 of a load) to their 16 symbols.
MOLTENBOX_SSE41 __m128i sse_symbols(__m128i in) noexcept {
  in = _mm_shuffle_epi8(in, _mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
  const __m128i a =
      _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0FC0FC00)), _mm_set1_epi32(0x04000040));
  const __m128i b =
      _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003F03F0)), _mm_set1_epi32(0x01000010));
  const __m128i values = _mm_or_si128(a, b);
  // Values 0..25 to index 13, 26..51 to 0, 52..61 to 1..10, 62 to 11, 63 to 12.
  __m128i index = _mm_subs_epu8(values, _mm_set1_epi8(51));
  index = _mm_or_si128(index,
                       _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
  const __m128i shift =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  return _mm_add_epi8(values, _mm_shuffle_epi8(shift, index));
}

MOLTENBOX_SSE41 __m128i load128(const void* p) noexcept {
  return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

MOLTENBOX_SSE41 __m128i slide_down(__m128i v, std::size_t k) noexcept {
  return _mm_shuffle_epi8(v, load128(kSlide + 16 + k));
}

MOLTENBOX_SSE41 __m128i slide_up(__m128i v, std::size_t k) noexcept {
  return _mm_shuffle_epi8(v, load128(kSlide + 16 - k));
}

MOLTENBOX_SSE41 __m128i places16() noexcept {
  return _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// All ones in the bytes below n.
MOLTENBOX_SSE41 __m128i below16(std::size_t n) noexcept {
  return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n)), places16());
}

// p[0, n), 1 <= n <= 16, in the low bytes, zeros above: loads that overlap
// instead of reading past p + n.
MOLTENBOX_SSE41 __m128i load_upto16(const std::uint8_t* p, std::size_t n) noexcept {
  if (n >= 8) {
    const auto a = load_word<std::uint64_t>(p);
    const std::uint64_t b = n > 8 ? load_word<std::uint64_t>(p + n - 8) >> (8 * (16 - n)) : 0;
    return _mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a));
  }
  std::uint64_t w;
  if (n >= 4) {
    const std::uint64_t a = load_word<std::uint32_t>(p);
    const std::uint64_t b = n > 4 ? load_word<std::uint32_t>(p + n - 4) >> (8 * (8 - n)) : 0;
    w = a | b << 32;
  } else {
    w = std::uint64_t{p[0]} | (n > 1 ? std::uint64_t{p[1]} << 8 : 0) |
        (n > 2 ? std::uint64_t{p[2]} << 16 : 0);
  }
  return _mm_cvtsi64_si128(static_cast<long long>(w));
}

// Writes the low n bytes of v, 1 <= n <= 16, to p, and nothing else.
MOLTENBOX_SSE41 void store_upto16(void* to, __m128i v, std::size_t n) noexcept {
  auto* p = static_cast<unsigned char*>(to);
  if (n >= 8) {
    store_word(p, static_cast<std::uint64_t>(_mm_cvtsi128_si64(v)));
    store_word(p + n - 8, static_cast<std::uint64_t>(_mm_cvtsi128_si64(slide_down(v, n - 8))));
    return;
  }
  const auto w = static_cast<std::uint64_t>(_mm_cvtsi128_si64(v));
  if (n >= 4) {
    store_word(p, static_cast<std::uint32_t>(w));
    store_word(p + n - 4, static_cast<std::uint32_t>(w >> (8 * (n - 4))));
    return;
  }
  p[0] = static_cast<unsigned char>(w);
  if (n > 1) p[1] = static_cast<unsigned char>(w >> 8);
  if (n > 2) p[2] = static_cast<unsigned char>(w >> 16);
}

template <bool Keyed>
[[gnu::target("sse4.1")]] void sse_encode(const std::uint8_t* src, const std::uint8_t* key,
                                          std::size_t groups, char* dst) noexcept {
  // A step loads 16 bytes and uses 12, so 16 must be left.
  for (; groups >= 6; groups -= 4, src += 12, dst += 16) {
    __m128i in = load128(src);
    if constexpr (Keyed) {
      in = _mm_xor_si128(in, load128(key));
      key += 12;
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), sse_symbols(in));
  }
  alignas(16) unsigned char buf[16];
  while (groups > 0) {
    const std::size_t g = groups < 4 ? groups : 4;
    std::memset(buf, 0, sizeof buf);
    copy_small(buf, src, 3 * g);
    __m128i in = _mm_load_si128(reinterpret_cast<const __m128i*>(buf));
    if constexpr (Keyed) {
      in = _mm_xor_si128(in, load128(key));
      key += 3 * g;
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(buf), sse_symbols(in));
    copy_small(dst, buf, 4 * g);
    src += 3 * g;
    dst += 4 * g;
    groups -= g;
  }
  wipe_buffer(buf, sizeof buf);
}

template <bool Keyed>
[[gnu::target("sse4.1")]] bool sse_decode(const char* src, std::size_t groups, std::uint8_t* dst,
                                          const std::uint8_t* key, std::uint64_t& seen) noexcept {
  __m128i bad = _mm_setzero_si128();
  __m128i all = _mm_setzero_si128();  // every byte written, ORed
  for (; groups >= 4; groups -= 4, src += 16, dst += 12) {
    __m128i out = sse_pack(sse_values(load128(src), bad));
    if constexpr (Keyed) {
      out = _mm_xor_si128(out, load128(key));
      key += 12;
    }
    out = _mm_and_si128(out, _mm_setr_epi32(-1, -1, -1, 0));
    all = _mm_or_si128(all, out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), out);
    const auto third = static_cast<std::uint32_t>(_mm_extract_epi32(out, 2));
    std::memcpy(dst + 8, &third, sizeof third);
  }
  if (groups > 0) {
    // The last one to three groups: the rest of the vector is "A", whose
    // value is zero, and the bytes it gives are not written.
    alignas(16) unsigned char buf[16];
    std::memset(buf, 'A', sizeof buf);
    copy_small(buf, src, 4 * groups);
    __m128i out = sse_pack(sse_values(_mm_load_si128(reinterpret_cast<const __m128i*>(buf)), bad));
    if constexpr (Keyed) out = _mm_xor_si128(out, load128(key));
    const __m128i written =
        _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(3 * groups)),
                       _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    out = _mm_and_si128(out, written);
    all = _mm_or_si128(all, out);
    _mm_store_si128(reinterpret_cast<__m128i*>(buf), out);
    copy_small(dst, buf, 3 * groups);
    wipe_buffer(buf, sizeof buf);
  }
  if (_mm_movemask_epi8(all) != 0) seen |= kHighBits;
  return _mm_testz_si128(bad, bad) != 0;
}

// The plaintext of a text of len <= 16 symbols, the last pad of them "=",
// under key, in the low bytes; ok tells whether every symbol is in the
// alphabet and every spare bit zero.
struct Deciphered16 {
  __m128i bytes;
  bool ok;
};

MOLTENBOX_SSE41 Deciphered16 sse_decipher16(const char* src, std::size_t len, std::size_t pad,
                                            const std::uint8_t* key) noexcept {
  // The padding, and the room above the text, read as "A": value zero.
  const __m128i in = _mm_blendv_epi8(_mm_set1_epi8('A'),
                                     load_upto16(reinterpret_cast<const std::uint8_t*>(src), len),
                                     below16(len - pad));
  __m128i bad = _mm_setzero_si128();
  const __m128i out = sse_pack(sse_values(in, bad));
  // Past the plaintext only zeros, so the spare bits too.
  const __m128i real = below16(len / 4 * 3 - pad);
  const bool ok = _mm_testz_si128(bad, bad) != 0 && _mm_testc_si128(real, out) != 0;
  return {_mm_xor_si128(out, _mm_and_si128(load128(key), real)), ok};
}

[[gnu::target("sse4.1")]] std::size_t sse_decipher_short(const char* src, std::size_t len,
                                                         std::size_t pad, const std::uint8_t* key,
                                                         std::uint8_t* dst) noexcept {
  const std::size_t n = len / 4 * 3 - pad;
  if (len <= 16) {
    const Deciphered16 d = sse_decipher16(src, len, pad, key);
    if (!d.ok) return kNotBase64;
    store_upto16(dst, d.bytes, n);
    return _mm_movemask_epi8(d.bytes) == 0 ? n : n + kNotAscii;
  }
  // Four whole groups, then the rest.
  const Deciphered16 a = sse_decipher16(src, 16, 0, key);
  const Deciphered16 b = sse_decipher16(src + 16, len - 16, pad, key + 12);
  if (!a.ok || !b.ok) return kNotBase64;
  store_upto16(dst, a.bytes, 12);
  store_upto16(dst + 12, b.bytes, n - 12);
  return _mm_movemask_epi8(_mm_or_si128(a.bytes, b.bytes)) == 0 ? n : n + kNotAscii;
}

// The symbols of src[0, n), 1 <= n <= 12, under key, padding included.
MOLTENBOX_SSE41 __m128i sse_encipher12(const std::uint8_t* src, std::size_t n,
                                       const std::uint8_t* key) noexcept {
  const __m128i in = _mm_xor_si128(load_upto16(src, n), _mm_and_si128(load128(key), below16(n)));
  const std::size_t len = (n + 2) / 3 * 4;
  const std::size_t pad = (3 - n % 3) % 3;
  return _mm_blendv_epi8(_mm_set1_epi8('='), sse_symbols(in), below16(len - pad));
}

[[gnu::target("sse4.1")]] void sse_encipher_short(const std::uint8_t* src, std::size_t n,
                                                  const std::uint8_t* key, char* dst) noexcept {
  if (n <= 12) {
    store_upto16(dst, sse_encipher12(src, n, key), (n + 2) / 3 * 4);
    return;
  }
  const __m128i first = sse_encipher12(src, 12, key);
  const __m128i rest = sse_encipher12(src + 12, n - 12, key + 12);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), first);
  store_upto16(dst + 16, rest, (n - 12 + 2) / 3 * 4);
}

// ---- AVX2: 32 symbols, 24 bytes a step -------------------------------------

MOLTENBOX_AVX2 __m256i twice(__m128i lane) noexcept { return _mm256_broadcastsi128_si256(lane); }

MOLTENBOX_AVX2 __m256i avx_values(__m256i in, __m256i& bad) noexcept {
  // The tables of sse_values, in both lanes.
  const __m256i lut_lo = twice(_mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                             0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A));
  const __m256i lut_hi = twice(_mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10));
  const __m256i lut_roll =
      twice(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i nibble = _mm256_set1_epi8(0x2F);
  const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
  const __m256i lo_nibbles = _mm256_and_si256(in, nibble);
  bad = _mm256_or_si256(bad, _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo_nibbles),
                                              _mm256_shuffle_epi8(lut_hi, hi_nibbles)));
  const __m256i slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'));
  return _mm256_add_epi8(in, _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(slash, hi_nibbles)));
}

// Eight groups' values to their 24 bytes, in the low 24 bytes.
MOLTENBOX_AVX2 __m256i avx_pack(__m256i values) noexcept {
  const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
  const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
  const __m256i lanes = _mm256_shuffle_epi8(
      groups, twice(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)));
  return _mm256_permutevar8x32_epi32(lanes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7));
}

// 24 bytes, 12 in the low 12 bytes of each lane, to their 32 symbols.
MOLTENBOX_AVX2 __m256i avx_symbols(__m256i in) noexcept {
  in = _mm256_shuffle_epi8(in,
                           twice(_mm_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10)));
  const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00)),
                                       _mm256_set1_epi32(0x04000040));
  const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0)),
                                       _mm256_set1_epi32(0x01000010));
  const __m256i values = _mm256_or_si256(a, b);
  __m256i index = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  index = _mm256_or_si256(index, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), values),
                                                  _mm256_set1_epi8(13)));
  const __m256i shift =
      twice(_mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                          '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(shift, index));
}

// 24 bytes at p as avx_symbols takes them: p[0, 12) and p[12, 24) in the
// two lanes. Reads p[0, 28).
MOLTENBOX_AVX2 __m256i load_halves(const void* p) noexcept {
  const auto* b = static_cast<const unsigned char*>(p);
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(b)), load128(b + 12), 1);
}

MOLTENBOX_AVX2 __m256i load256(const void* p) noexcept {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}

MOLTENBOX_AVX2 __m256i below32(std::size_t n) noexcept {
  return _mm256_cmpgt_epi8(
      _mm256_set1_epi8(static_cast<char>(n)),
      _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                       22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
}

// p[0, n), 1 <= n <= 32, in the low bytes, zeros above.
MOLTENBOX_AVX2 __m256i load_upto32(const std::uint8_t* p, std::size_t n) noexcept {
  if (n > 16) {
    const __m128i hi = slide_down(load128(p + n - 16), 32 - n);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(p)), hi, 1);
  }
  return _mm256_inserti128_si256(_mm256_setzero_si256(), load_upto16(p, n), 0);
}

// Writes the low n bytes of v, 1 <= n <= 32, to p, and nothing else.
MOLTENBOX_AVX2 void store_upto32(void* to, __m256i v, std::size_t n) noexcept {
  auto* p = static_cast<unsigned char*>(to);
  const __m128i lo = _mm256_castsi256_si128(v);
  if (n <= 16) {
    store_upto16(p, lo, n);
    return;
  }
  const __m128i hi = _mm256_extracti128_si256(v, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16),
                   _mm_or_si128(slide_down(lo, n - 16), slide_up(hi, 32 - n)));
}

template <bool Keyed>
[[gnu::target("avx2")]] void avx_encode(const std::uint8_t* src, const std::uint8_t* key,
                                        std::size_t groups, char* dst) noexcept {
  // A step reads 28 bytes and uses 24, so 28 must be left.
  for (; groups >= 10; groups -= 8, src += 24, dst += 32) {
    __m256i in = load_halves(src);
    if constexpr (Keyed) {
      in = _mm256_xor_si256(in, load_halves(key));
      key += 24;
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), avx_symbols(in));
  }
  alignas(32) unsigned char buf[32];
  while (groups > 0) {
    const std::size_t g = groups < 8 ? groups : 8;
    std::memset(buf, 0, sizeof buf);
    copy_small(buf, src, 3 * g);
    __m256i in = load_halves(buf);
    if constexpr (Keyed) {
      in = _mm256_xor_si256(in, load_halves(key));
      key += 3 * g;
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(buf), avx_symbols(in));
    copy_small(dst, buf, 4 * g);
    src += 3 * g;
    dst += 4 * g;
    groups -= g;
  }
  wipe_buffer(buf, sizeof buf);
}

template <bool Keyed>
[[gnu::target("avx2")]] bool avx_decode(const char* src, std::size_t groups, std::uint8_t* dst,
                                        const std::uint8_t* key, std::uint64_t& seen) noexcept {
  __m256i bad = _mm256_setzero_si256();
  __m256i all = _mm256_setzero_si256();
  const __m256i kept = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0);
  for (; groups >= 8; groups -= 8, src += 32, dst += 24) {
    __m256i out = avx_pack(avx_values(load256(src), bad));
    if constexpr (Keyed) {
      out = _mm256_xor_si256(out, load256(key));
      key += 24;
    }
    out = _mm256_and_si256(out, kept);
    all = _mm256_or_si256(all, out);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(out));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm256_extracti128_si256(out, 1));
  }
  if (groups > 0) {
    alignas(32) unsigned char buf[32];
    std::memset(buf, 'A', sizeof buf);
    copy_small(buf, src, 4 * groups);
    __m256i out =
        avx_pack(avx_values(_mm256_load_si256(reinterpret_cast<const __m256i*>(buf)), bad));
    if constexpr (Keyed) out = _mm256_xor_si256(out, load256(key));
    const __m256i written = _mm256_cmpgt_epi8(
        _mm256_set1_epi8(static_cast<char>(3 * groups)),
        _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                         21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31));
    out = _mm256_and_si256(out, written);
    all = _mm256_or_si256(all, out);
    _mm256_store_si256(reinterpret_cast<__m256i*>(buf), out);
    copy_small(dst, buf, 3 * groups);
    wipe_buffer(buf, sizeof buf);
  }
  if (_mm256_movemask_epi8(all) != 0) seen |= kHighBits;
  return _mm256_testz_si256(bad, bad) != 0;
}

[[gnu::target("avx2")]] std::size_t avx_decipher_short(const char* src, std::size_t len,
                                                       std::size_t pad, const std::uint8_t* key,
                                                       std::uint8_t* dst) noexcept {
  // As sse_decipher16, in one vector.
  const __m256i in = _mm256_blendv_epi8(
      _mm256_set1_epi8('A'), load_upto32(reinterpret_cast<const std::uint8_t*>(src), len),
      below32(len - pad));
  __m256i bad = _mm256_setzero_si256();
  __m256i out = avx_pack(avx_values(in, bad));
  const std::size_t n = len / 4 * 3 - pad;
  const __m256i real = below32(n);
  // A bad symbol, or a bit set past the plaintext.
  const __m256i wrong = _mm256_or_si256(bad, _mm256_andnot_si256(real, out));
  if (_mm256_testz_si256(wrong, wrong) == 0) return kNotBase64;
  out = _mm256_xor_si256(out, _mm256_and_si256(load256(key), real));
  store_upto32(dst, out, n);
  return _mm256_movemask_epi8(out) == 0 ? n : n + kNotAscii;
}

#undef MOLTENBOX_SSE41
#undef MOLTENBOX_AVX2

void sse_encode_any(const std::uint8_t* src, const std::uint8_t* key, std::size_t groups,
                    char* dst) noexcept {
  if (key != nullptr) {
    sse_encode<true>(src, key, groups, dst);
  } else {
    sse_encode<false>(src, key, groups, dst);
  }
}

bool sse_decode_any(const char* src, std::size_t groups, std::uint8_t* dst, const std::uint8_t* key,
                    std::uint64_t& seen) noexcept {
  return key != nullptr ? sse_decode<true>(src, groups, dst, key, seen)
                        : sse_decode<false>(src, groups, dst, key, seen);
}

void avx_encode_any(const std::uint8_t* src, const std::uint8_t* key, std::size_t groups,
                    char* dst) noexcept {
  if (key != nullptr) {
    avx_encode<true>(src, key, groups, dst);
  } else {
    avx_encode<false>(src, key, groups, dst);
  }
}

bool avx_decode_any(const char* src, std::size_t groups, std::uint8_t* dst, const std::uint8_t* key,
                    std::uint64_t& seen) noexcept {
  return key != nullptr ? avx_decode<true>(src, groups, dst, key, seen)
                        : avx_decode<false>(src, groups, dst, key, seen);
}

constexpr Kernels kSse41{sse_encode_any, sse_decode_any, sse_encipher_short, sse_decipher_short};
// A short value takes one or two lanes either way, and the 128-bit code
// needs no moves across lanes, so the AVX2 form enciphers it so too.
constexpr Kernels kAvx2{avx_encode_any, avx_decode_any, sse_encipher_short, avx_decipher_short};

}  // namespace

const Kernels* sse41_kernels() noexcept { return &kSse41; }
const Kernels* avx2_kernels() noexcept { return &kAvx2; }

}  // namespace moltenbox::base64

#else

namespace moltenbox::base64 {

const Kernels* sse41_kernels() noexcept { return nullptr; }
const Kernels* avx2_kernels() noexcept { return nullptr; }

}  // namespace moltenbox::base64

#endif
