#include "secure/secure.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/fatal.hpp"
#include "base/text.hpp"
#include "secure/base64_path.hpp"
#include "support/utf8.hpp"

namespace moltenbox {
namespace {

using namespace std::string_view_literals;

// A multiple of 3, so a full chunk becomes 4096 characters with no padding; sizes around it
// exercise the chunk borders.
constexpr std::size_t kChunk = 3072;  // the cipher's internal chunk, in bytes

std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
  // Drawn as int and narrowed, because the standard does not define uniform_int_distribution for
  // character types.
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(static_cast<unsigned char>(byte(rng)));
  return out;
}

// Well-formed UTF-8 of exactly n bytes, mixing characters of every length.
std::string random_utf8(std::mt19937_64& rng, std::size_t n) {
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<std::uint32_t> ascii(0, 0x7F), two(0x80, 0x7FF),
      three(0x800, 0xFFFF), four(0x10000, 0x10FFFF);
  std::string out;
  while (out.size() < n) {
    const std::size_t room = n - out.size();
    // With fewer than 4 bytes of room only ASCII is chosen, so no character can overshoot and the
    // result ends at exactly n bytes.
    const int k = room >= 4 ? kind(rng) : 0;
    std::uint32_t cp = ascii(rng);
    if (k == 1) cp = two(rng);
    if (k == 2) {
      // Draws again while the value is a surrogate (0xD800 to 0xDFFF), since those have no
      // well-formed UTF-8 encoding.
      do cp = three(rng);
      while (cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (k == 3) cp = four(rng);
    append_utf8(out, static_cast<char32_t>(cp));
  }
  return out;
}

// The cipher written the obvious way: byte i XOR key byte i mod m.
std::string reference_xor(std::string_view value, std::string_view key) {
  std::string out(value.size(), '\0');
  // A non-empty value needs a non-empty key, or the modulo would divide by zero. With an empty
  // value the loop body never runs, so the key may be empty too.
  for (std::size_t i = 0; i < value.size(); ++i) {
    out[i] = static_cast<char>(value[i] ^ key[i % key.size()]);
  }
  return out;
}

// The fatal stop that f raises; a test failure when it raises none.
template <class F>
FatalError fatal_of(F&& f) {
  try {
    // Only FatalError is caught; another exception type leaves this function and fails the test by
    // itself.
    f();
  } catch (const FatalError& e) {
    return e;
  }
  // ADD_FAILURE records the failure without ending the test, so the function still needs an error
  // to return.
  ADD_FAILURE() << "expected a fatal stop";
  return FatalError("", "");
}

// Requires the exact message and also that what() starts with it, followed by a colon and a blank.
// The 2 in the substr length covers those two characters; a shorter what() simply compares
// unequal.
void expect_fatal_message(const FatalError& e, std::string_view message) {
  EXPECT_EQ(e.message(), message);
  EXPECT_EQ(std::string_view(e.what()).substr(0, message.size() + 2), std::string(message) + ": ")
      << e.what();
}

// Every test below runs once for each form of the codec's inner loops
// (plain code, SSE4.1, AVX2), forced in turn; a form the processor does not
// run is skipped, with the reason.
class CodecPath : public testing::TestWithParam<Base64Path> {
 protected:
  void SetUp() override {
    if (!base64_path_runs(GetParam())) {
      GTEST_SKIP() << "this build or processor does not run the " << base64_path_name(GetParam())
                   << " form";
    }
    ASSERT_TRUE(force_base64_path(GetParam()));
  }
  void TearDown() override { static_cast<void>(force_base64_path(before_)); }

 private:
  Base64Path before_ = base64_path();
};

// text deciphered as a vault field is, under key: the plaintext, or the
// message of the stop.
std::string field_outcome(std::string_view text, std::string_view key) {
  const ValueCipher cipher(key);
  std::string out(text.size() / 4 * 3, '\0');
  try {
    out.resize(cipher.decrypt_into(text, out.data()));
    return out;
  } catch (const FatalError& e) {
    return e.message();
  }
}

// What that must be, from base64_decode and the XOR.
std::string expected_field_outcome(std::string_view text, std::string_view key) {
  const std::optional<std::string> bytes = base64_decode(text);
  if (!bytes) return "(0) Decryption Failed";
  const std::string plain = reference_xor(*bytes, key);
  return is_utf8(plain) ? plain : "(1) Decryption Failed";
}

constexpr std::string_view kFieldKey = "correct horse battery";

std::string path_name(const testing::TestParamInfo<Base64Path>& info) {
  return base64_path_name(info.param);
}

class Base64 : public CodecPath {};
class Cipher : public CodecPath {};
INSTANTIATE_TEST_SUITE_P(Paths, Base64, testing::ValuesIn(kBase64Paths), path_name);
INSTANTIATE_TEST_SUITE_P(Paths, Cipher, testing::ValuesIn(kBase64Paths), path_name);

TEST(Base64Path, TheBestFormThatRunsIsInUse) {
  Base64Path best = Base64Path::plain;
  for (const Base64Path path : kBase64Paths) {
    if (base64_path_runs(path)) best = path;
  }
  EXPECT_TRUE(base64_path_runs(Base64Path::plain));
  EXPECT_EQ(base64_path(), best) << base64_path_name(base64_path());
#if defined(__x86_64__)
  EXPECT_EQ(base64_path_runs(Base64Path::avx2), __builtin_cpu_supports("avx2") != 0);
  EXPECT_EQ(base64_path_runs(Base64Path::sse41), __builtin_cpu_supports("sse4.1") != 0);
#else
  EXPECT_EQ(best, Base64Path::plain);
#endif
}

TEST_P(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view bytes, text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), std::optional<std::string>(c.bytes));
  }
}

TEST_P(Base64, StrictDecoderAcceptsOnlyWhatTheEncoderWrites) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"AA==", true},  // a zero byte
      {"QQ==", true},
      {"QUI=", true},
      {"Zm9vYmFy", true},
      {"++//", true},
      {"Zg", false},        // missing padding
      {"Zg=", false},       // half the padding
      {"Zm8", false},       // missing padding
      {"Zm9vYg", false},    // missing padding after whole groups
      {"Zg==Zm9v", false},  // "=" mid-text
      {"QQ==QQ==", false},  // padding in a group that is not the last
      {"QQ=A", false},      // "=" in the third place only
      {"Q=Q=", false},      // "=" in the second place
      {"=QQQ", false},      // "=" in the first place
      {"A===", false},      // single-symbol last group
      {"====", false},
      {"Zm9v====", false},
      {"QR==", false},    // non-zero spare bits after one byte
      {"QUJ=", false},    // non-zero spare bits after two bytes
      {"Zm9=", false},    // non-zero spare bits after two bytes
      {"Zm9-", false},    // URL-safe minus
      {"Zm9_", false},    // URL-safe underscore
      {"Zm9v\n", false},  // line feed appended
      {"Zm9vYmFy\r\n", false},
      {"Zm9v    ", false},  // white space
      {"Zm 9", false},
      {"Zm\t9", false},
      {" Zm9", false},
      {"QQ\xC3\xA9", false},  // "QQé": bytes >= 0x80, four in all
      {"\xff\xff\xff\xff", false},
      {"Zm9v\x80\x80\x80\x80", false},
      {"Zm\0\0"sv, false},
      {"Zm9.", false},
      {"Zm9*", false},
  };
  // Each case also after 1 to 17 whole groups, so that it falls in every
  // place of a vector step and of the short last piece; and deciphered as
  // a vault field, whole in registers up to 32 symbols.
  const std::string groups = base64_encode(std::string(51, '\xA7'));  // 17 groups
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string text = groups.substr(0, 4 * before) + std::string(c.text);
      SCOPED_TRACE(testing::PrintToString(text));
      const auto bytes = base64_decode(text);
      EXPECT_EQ(bytes.has_value(), c.ok);
      if (bytes) {
        EXPECT_EQ(base64_encode(*bytes), text);
      }
      EXPECT_EQ(field_outcome(text, kFieldKey), expected_field_outcome(text, kFieldKey));
    }
  }
}

// Each of the 256 byte values in each place of texts that end in a vector
// step (40 groups) or in a short last piece (7 groups, which a field
// deciphers whole in registers): exactly the alphabet's 64 symbols are
// taken, each for its own value. ("=" in one of
// the last two places is padding, for the table above.)
TEST_P(Base64, EveryByteInEveryPlace) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 rng(6);
  for (const std::size_t n : {120u, 21u}) {
    const std::string good = base64_encode(random_bytes(rng, n));
    for (std::size_t place = 0; place < good.size(); ++place) {
      std::string text = good;
      for (int b = 0; b < 256; ++b) {
        if (b == '=' && place + 2 >= good.size()) continue;
        text[place] = static_cast<char>(b);
        SCOPED_TRACE(testing::Message()
                     << "length " << text.size() << ", byte " << b << " in place " << place);
        const std::size_t value = alphabet.find(static_cast<char>(b));
        const auto bytes = base64_decode(text);
        ASSERT_EQ(bytes.has_value(), value != std::string_view::npos);
        ASSERT_EQ(field_outcome(text, kFieldKey), expected_field_outcome(text, kFieldKey));
        if (!bytes) continue;
        ASSERT_EQ(base64_encode(*bytes), text);
        // The symbol's six bits, read back from the bytes.
        const std::size_t bit = place * 6;
        const std::uint32_t pair =
            static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[bit / 8])) << 8 |
            (bit / 8 + 1 < bytes->size() ? static_cast<unsigned char>((*bytes)[bit / 8 + 1]) : 0u);
        ASSERT_EQ((pair >> (10 - bit % 8)) & 63, value);
      }
    }
  }
}

// Every padded last group: exactly 256 of the "XY==" forms and 65536 of the
// "XYZ=" forms decode, each to bytes that encode back to the same text.
TEST_P(Base64, EveryByteStringHasExactlyOneText) {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t one = 0, two = 0;
  std::string text = "AAAA";
  for (const char a : alphabet) {
    for (const char b : alphabet) {
      text = {a, b, '=', '='};
      if (const auto bytes = base64_decode(text)) {
        ++one;
        ASSERT_EQ(bytes->size(), 1u);
        ASSERT_EQ(base64_encode(*bytes), text);
      }
      for (const char c : alphabet) {
        text = {a, b, c, '='};
        if (const auto bytes = base64_decode(text)) {
          ++two;
          ASSERT_EQ(bytes->size(), 2u);
          ASSERT_EQ(base64_encode(*bytes), text);
        }
      }
    }
  }
  EXPECT_EQ(one, 256u);
  EXPECT_EQ(two, 65536u);
}

TEST_P(Base64, RoundTripsEveryLength) {
  std::mt19937_64 rng(1);
  for (std::size_t n = 0; n <= 3 * 200 + 2; ++n) {
    SCOPED_TRACE(n);
    const std::string bytes = random_bytes(rng, n);
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text.size(), base64_length(n));
    ASSERT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    ASSERT_EQ(base64_decode(text), bytes);
  }
}

TEST_P(Base64, EveryTruncationToAnotherLengthClassFails) {
  std::mt19937_64 rng(2);
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 31u, 32u, 33u}) {
    const std::string text = base64_encode(random_bytes(rng, n));
    for (std::size_t len = 0; len < text.size(); ++len) {
      if (len % 4 == 0) continue;
      SCOPED_TRACE(text.substr(0, len));
      EXPECT_FALSE(base64_decode(text.substr(0, len)).has_value());
    }
  }
}

TEST_P(Cipher, CipherTextLength) {
  struct Case {
    std::size_t bytes, chars;
  };
  const Case cases[] = {{0, 0}, {1, 4}, {2, 4},  {3, 4},       {4, 8},
                        {5, 8}, {6, 8}, {7, 12}, {3072, 4096}, {3073, 4100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(base64_length(c.bytes), c.chars);
    EXPECT_EQ(Secure::encrypt(std::string(c.bytes, 'v'), "key").size(), c.chars);
  }
}

TEST_P(Cipher, EmptyValueUnderAnyKey) {
  for (std::string_view key : {""sv, "k"sv, "a longer key"sv}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Secure::encrypt("", key), "");
    EXPECT_EQ(Secure::decrypt("", key), "");
  }
}

TEST_P(Cipher, SameValueSameKeySameText) {
  const std::string first = Secure::encrypt("correct horse", "battery staple");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Secure::encrypt("correct horse", "battery staple"), first);
  EXPECT_NE(Secure::encrypt("correct horse", "Battery staple"), first);
}

TEST_P(Cipher, EqualBytesGiveZeroBytes) {
  EXPECT_EQ(Secure::encrypt("A", "A"), "AA==");
  EXPECT_EQ(Secure::encrypt("abc", "abc"), "AAAA");
  EXPECT_EQ(Secure::encrypt("abcd", "abc"), "AAAABQ==");  // 'd' ^ 'a' = 0x05
  EXPECT_EQ(Secure::decrypt("AAAABQ==", "abc"), "abcd");
}

// encrypt is base64_encode of the plain XOR, across chunk borders, with keys
// shorter and longer than a chunk and of lengths that do not divide it; one
// keyed cipher restarts the key for every value.
TEST_P(Cipher, MatchesReferenceXor) {
  std::mt19937_64 rng(3);
  const std::size_t value_sizes[] = {1,
                                     2,
                                     3,
                                     4,
                                     5,
                                     kChunk - 1,
                                     kChunk,
                                     kChunk + 1,
                                     kChunk + 2,
                                     2 * kChunk - 1,
                                     2 * kChunk + 1,
                                     3 * kChunk + 2,
                                     20000};
  const std::size_t key_sizes[] = {1, 2, 3, 7, 1000, kChunk - 1, kChunk, kChunk + 1, 4097, 25000};
  for (std::size_t k : key_sizes) {
    const std::string key = random_bytes(rng, k);
    const ValueCipher cipher(key);
    for (std::size_t n : value_sizes) {
      SCOPED_TRACE(testing::Message() << "value " << n << " key " << k);
      const std::string value = random_bytes(rng, n);
      const std::string expected = base64_encode(reference_xor(value, key));
      ASSERT_EQ(Secure::encrypt(value, key), expected);
      std::string out(base64_length(n), '?');
      cipher.encrypt_to(value, out.data());
      ASSERT_EQ(out, expected);
    }
  }
}

TEST_P(Cipher, RoundTripsUtf8ValuesAndKeys) {
  std::mt19937_64 rng(4);
  struct Case {
    std::size_t value, key;
  };
  const Case cases[] = {
      {1, 1},     {2, 1},        {3, 2},          {5, 3},       {1, 40},  // key longer
      {7, 100},   {64, 5},       {kChunk - 1, 7}, {kChunk, 9},  {kChunk + 1, 11}, {10000, 1},
      {10000, 3}, {10001, 1021}, {9217, 3073},    {5000, 6001}, {3 * kChunk, 5},  {40000, 4099},
  };
  for (const auto& c : cases) {
    for (int trial = 0; trial < 3; ++trial) {
      SCOPED_TRACE(testing::Message() << "value " << c.value << " key " << c.key);
      const std::string value = random_utf8(rng, c.value);
      const std::string key = random_utf8(rng, c.key);
      ASSERT_EQ(key.size(), c.key);
      const std::string text = Secure::encrypt(value, key);
      ASSERT_EQ(Secure::decrypt(text, key), value);
      // The cipher's two entry points agree with the facade.
      const ValueCipher cipher(key);
      const std::optional<Secret> plain = cipher.decrypt_if_utf8(text);
      ASSERT_TRUE(plain.has_value());
      ASSERT_EQ(*plain, value);
      std::string into(text.size() / 4 * 3, '\0');
      into.resize(cipher.decrypt_into(text, into.data()));
      ASSERT_EQ(into, value);
    }
  }
}

TEST_P(Cipher, WrongAsciiKeyIsNotDetected) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> ascii(0, 0x7F);
  for (std::size_t n : {1u, 3u, 10u, 5000u}) {
    SCOPED_TRACE(n);
    std::string value(n, '\0'), key(7, '\0');
    for (char& c : value) c = static_cast<char>(ascii(rng));
    for (char& c : key) c = static_cast<char>(ascii(rng));
    std::string wrong = key;
    wrong[0] = static_cast<char>(wrong[0] ^ 0x01);
    const Secret plain = Secure::decrypt(Secure::encrypt(value, key), wrong);
    EXPECT_EQ(plain.size(), value.size());
    EXPECT_NE(plain, value);
  }
}

TEST_P(Cipher, WrongKeyCanGiveInvalidUtf8) {
  // 0xC3 0xA9 under 'a' then 'b' is 0xC0 0xAA: an overlong form.
  const std::string text = Secure::encrypt("\xC3\xA9", "a");  // "é"
  expect_fatal_message(fatal_of([&] { (void)Secure::decrypt(text, "b"); }),
                       "(1) Decryption Failed");
}

// A byte that is not UTF-8 is found wherever it lies in a value that is
// otherwise ASCII: in a vector step or in the short last piece, after
// whole chunks or not.
TEST_P(Cipher, NotUtf8AnywhereIsFound) {
  const std::string key = "correct horse battery";
  const ValueCipher cipher(key);
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{20},
                              std::size_t{31}, std::size_t{100}, kChunk + 50}) {
    for (std::size_t at = 0; at < n; at += at < 100 ? 1 : 97) {
      SCOPED_TRACE(testing::Message() << "value of " << n << " bytes, 0xFF at " << at);
      std::string value(n, 'v');
      value[at] = '\xFF';
      const std::string text = Secure::encrypt(value, key);
      EXPECT_FALSE(cipher.decrypt_if_utf8(text).has_value());
      value[at] = 'w';
      EXPECT_EQ(cipher.decrypt_if_utf8(Secure::encrypt(value, key)), std::optional<Secret>(value));
    }
  }
}

TEST_P(Cipher, BadTextIsDecodeFailure) {
  std::string valid = Secure::encrypt("value", "key");  // 8 characters, one "="
  std::string long_text = Secure::encrypt(std::string(3 * kChunk, 'x'), "key");
  std::string late_bad = long_text;
  late_bad[kChunk / 3 * 4 + 10] = '-';  // in the second chunk of groups
  std::string last_bad = long_text;
  last_bad.back() = '_';
  struct Case {
    std::string_view what;
    std::string text;
  };
  const Case cases[] = {
      {"line feed appended", valid + "\n"},
      {"padding missing", valid.substr(0, 7)},
      {"spare bits after one byte", "QR=="},
      {"spare bits after two bytes", "QUJ="},
      {"URL-safe symbol", "Zm9-"},
      {"blank inside", "Zm 9"},
      {"bytes >= 0x80", "QQ\xC3\xA9"},
      {"padding only", "===="},
      {"bad symbol in the second chunk", late_bad},
      {"bad last symbol after several chunks", last_bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_fatal_message(fatal_of([&] { (void)Secure::decrypt(c.text, "key"); }),
                         "(0) Decryption Failed");
  }
}

TEST_P(Cipher, EmptyKeyWithBytesIsFatalStop) {
  for (const auto& e : {fatal_of([] { (void)Secure::encrypt("a", ""); }),
                        fatal_of([] { (void)Secure::encrypt(std::string(5000, 'a'), ""); }),
                        fatal_of([] { (void)Secure::decrypt("YQ==", ""); }),
                        fatal_of([] { (void)Secure::decrypt("Zm9vYmFy", ""); })}) {
    SCOPED_TRACE(e.what());
    EXPECT_FALSE(e.message().empty());
    expect_fatal_message(e, e.message());
  }
}

}  // namespace
}  // namespace moltenbox
