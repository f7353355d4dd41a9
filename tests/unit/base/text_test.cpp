#include "base/text.hpp"

#include <gtest/gtest.h>
#include <unicode/ucasemap.h>
#include <unicode/uloc.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/utf8.hpp"

namespace moltenbox {
namespace {

using namespace std::string_view_literals;

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Each case also runs behind every ASCII prefix length from 0 to 17 and
// before an 8-byte ASCII tail, so that it lands on every position of the
// validator's 8-byte fast path.
TEST(IsUtf8, Table) {
  struct Case {
    std::string_view bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"a\0b"sv, true},
      {"\xC2\x80", true},               // U+0080
      {"\xC3\xA9", true},               // U+00E9
      {"\xDF\xBF", true},               // U+07FF
      {"\xE0\xA0\x80", true},           // U+0800
      {"\xE2\x82\xAC", true},           // U+20AC
      {"\xED\x9F\xBF", true},           // U+D7FF, below the surrogates
      {"\xEE\x80\x80", true},           // U+E000, above them
      {"\xEF\xBF\xBF", true},           // U+FFFF
      {"\xF0\x90\x80\x80", true},       // U+10000
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
      {"\xC0\x80", false},              // overlong U+0000
      {"\xC1\xBF", false},              // overlong U+007F
      {"\xE0\x80\x80", false},          // overlong
      {"\xE0\x9F\xBF", false},          // overlong U+07FF
      {"\xF0\x80\x80\x80", false},      // overlong
      {"\xF0\x8F\xBF\xBF", false},      // overlong U+FFFF
      {"\xED\xA0\x80", false},          // surrogate U+D800
      {"\xED\xBF\xBF", false},          // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},      // U+110000
      {"\xF5\x80\x80\x80", false},      // lead byte above F4
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xFF", false},
      {"\xFE", false},
      {"\xC3", false},  // truncated at the end
      {"\xE2\x82", false},
      {"\xF0\x9F\x98", false},
      {"\x80", false},  // lone continuation
      {"\xBF", false},
      {"\xC3\xA9\xA9", false},  // one continuation too many
      {"\xC3\x41", false},      // continuation missing
      {"\xE2\x41\xAC", false},
      {"\xE2\x82\x41", false},
      {"\xF0\x9F\x41\x80", false},
      {"\xF0\x9F\x98\x41", false},
      {"\xC3\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    for (std::size_t prefix = 0; prefix <= 17; ++prefix) {
      for (std::string_view tail : {""sv, "abcdefgh"sv}) {
        const std::string text =
            std::string(prefix, 'x') + std::string(c.bytes) + std::string(tail);
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_EQ(is_utf8(text), c.ok);
      }
    }
  }
}

TEST(Lower, Table) {
  struct Case {
    std::string_view in, out;
  };
  const std::string long_dotted = repeat("\xC4\xB0", 1000);  // grows by half
  const std::string long_dotted_lower = repeat("i\xCC\x87", 1000);
  const std::string long_a_stroke = repeat("\xC8\xBA", 1000);            // U+023A, 2 bytes
  const std::string long_a_stroke_lower = repeat("\xE2\xB1\xA5", 1000);  // U+2C65, 3 bytes
  const Case cases[] = {
      {"", ""},
      {"ABCxyz 09 !?", "abcxyz 09 !?"},
      {"ISTANBUL", "istanbul"},
      {"\xC4\xB0", "i\xCC\x87"},  // U+0130 -> i U+0307
      {"\xC4\xB0STANBUL", "i\xCC\x87stanbul"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3\n", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82\n"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // initial and final
      {"\xCE\xA3", "\xCF\x83"},                                  // sigma alone
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // U+1E9E -> U+00DF
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xE2\x84\xAB", "\xC3\xA5"},                              // Angstrom sign
      {"\xC3\x89", "\xC3\xA9"},                                  // precomposed stays so
      {"E\xCC\x81", "e\xCC\x81"},                                // decomposed stays so
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"ABC \xC3\x89 DEF", "abc \xC3\xA9 def"},
      {long_dotted, long_dotted_lower},
      {long_a_stroke, long_a_stroke_lower},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in.substr(0, 24))));
    EXPECT_EQ(lower(c.in), c.out);
  }
}

// Under a Turkish default locale, language-dependent mapping would turn "I"
// into dotless i. Every test here runs under one, set before the first test
// since the case map is opened once per process. The C locale is switched too
// when the system has it.
class TurkishLocale : public testing::Environment {
 public:
  void SetUp() override {
    have_c_locale = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr ||
                    std::setlocale(LC_ALL, "tr_TR.utf8") != nullptr;
    UErrorCode err = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &err);
    ASSERT_TRUE(U_SUCCESS(err)) << u_errorName(err);
  }
  static inline bool have_c_locale = false;
};

// gtest owns and deletes the environment.
[[maybe_unused]] testing::Environment* const kTurkishLocale =
    testing::AddGlobalTestEnvironment(new TurkishLocale);

TEST(Lower, IndependentOfProcessLocale) {
  // The environment is in effect: a mapping that followed it would differ.
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* turkish = ucasemap_open(nullptr, 0, &err);
  ASSERT_TRUE(U_SUCCESS(err));
  char buf[16];
  const int32_t n = ucasemap_utf8ToLower(turkish, buf, sizeof buf, "I\xC4\x9E", 3, &err);
  ucasemap_close(turkish);
  ASSERT_TRUE(U_SUCCESS(err));
  ASSERT_EQ(std::string_view(buf, static_cast<std::size_t>(n)), "\xC4\xB1\xC4\x9F");
  if (!TurkishLocale::have_c_locale) GTEST_LOG_(INFO) << "no tr_TR C locale; ICU's default is set";

  EXPECT_EQ(lower("ISTANBUL"), "istanbul");
  EXPECT_EQ(lower("I\xC4\x9E"
                  "DIR"),
            "i\xC4\x9F"
            "dir");  // not ASCII, so not the fast path
  EXPECT_EQ(lower("\xC4\xB0ZM\xC4\xB0R"), "i\xCC\x87zmi\xCC\x87r");
}

// The 25 code points with the White_Space property.
constexpr char32_t kWhiteSpace[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085,
                                    0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                    0x2029, 0x202F, 0x205F, 0x3000};

TEST(Trim, EveryWhiteSpaceCodePointAtBothEnds) {
  for (const char32_t cp : kWhiteSpace) {
    const std::string ws = utf8(cp);
    SCOPED_TRACE(testing::PrintToString(ws));
    EXPECT_EQ(trim(ws + "a b" + ws), "a b");
    EXPECT_EQ(trim(ws + ws + "x"), "x");
    EXPECT_EQ(trim("x" + ws + ws), "x");
    EXPECT_EQ(trim(ws), "");
    EXPECT_EQ(trim("a" + ws + "b"), "a" + ws + "b");
  }
  std::string all;
  for (const char32_t cp : kWhiteSpace) all += utf8(cp);
  EXPECT_EQ(trim(all + "word" + all), "word");
  EXPECT_EQ(trim(all), "");
}

// Code points next to the white space ones, and characters that look blank
// but lack the property, are kept; so are stray bytes.
TEST(Trim, KeepsEverythingElse) {
  const char32_t kept[] = {0x0008, 0x000E, 0x001C, 0x001F, 0x0021, 0x0084, 0x0086, 0x009F, 0x00A1,
                           0x00AD, 0x1681, 0x167F, 0x180E, 0x200B, 0x200C, 0x200D, 0x2027, 0x202A,
                           0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x0160, 0x0100};
  for (const char32_t cp : kept) {
    const std::string c = utf8(cp);
    SCOPED_TRACE(testing::PrintToString(c));
    EXPECT_EQ(trim(c + "a" + c), c + "a" + c);
    EXPECT_EQ(trim(" " + c + " "), c);
  }
  for (std::string_view bytes : {"\x85"sv, "\xA0"sv, "\xC2"sv, "\xE2\x80"sv, "\x80\x80"sv}) {
    const std::string b(bytes);
    SCOPED_TRACE(testing::PrintToString(b));
    EXPECT_EQ(trim(b + "a" + b), b + "a" + b);
  }
}

TEST(Trim, Lines) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},           {"    ", ""},
      {" \t\n", ""},      {"\r\n", ""},
      {"abc\r\n", "abc"}, {"  a \t b  \n", "a \t b"},
      {"\t y \t\n", "y"}, {"no-space", "no-space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(trim(c.in), c.out);
  }
}

TEST(ParseSize, Table) {
  struct Case {
    std::string_view answer;
    std::optional<std::uint32_t> size;
  };
  const Case cases[] = {
      {"16", 16},
      {"007", 7},
      {"+12", 12},
      {"0", 0},
      {"+0", 0},
      {"00000000000000000000001", 1},  // leading zeros do not count towards the range
      {"4294967295", 4294967295u},
      {"+4294967295", 4294967295u},
      {"4294967296", std::nullopt},
      {"18446744073709551617", std::nullopt},  // wraps 64 bits to 1
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},  // the screen trims before parsing
      {"1 ", std::nullopt},
      {"1\n", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"\xD9\xA1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
      {"1\0"sv, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.answer)));
    EXPECT_EQ(parse_size(c.answer), c.size);
  }
}

// The escaped form of text from outside, one case a row.
TEST(Escaped, Table) {
  struct Case {
    std::string_view text;
    std::string_view shown;
  };
  const Case cases[] = {
      {"", ""},
      {"Mail", "Mail"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\tb", "a\tb"},  // tab stands
      {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
      {"\x1b[2K\x1b[1A", "\\x1b[2K\\x1b[1A"},
      {"a\nb\rc", "a\\x0ab\\x0dc"},
      {"\0"sv, "\\x00"},
      {"\x1f \x7f", "\\x1f \\x7f"},
      {"~\x7f", "~\\x7f"},
      {"\xC2\x80", "\\u0080"},  // first C1
      {"\xC2\x9B"
       "31m",
       "\\u009b31m"},  // CSI
      {"\xC2\x9D"
       "52;c;eA==\xC2\x9C",
       "\\u009d52;c;eA==\\u009c"},          // OSC 52, ST
      {"\xC2\x9F", "\\u009f"},              // last C1
      {"\xC2\xA0", "\xC2\xA0"},             // U+00A0 stands
      {"\xFF", "\\xff"},                    // not UTF-8
      {"\xC2", "\\xc2"},                    // cut short
      {"\xC0\x9B", "\\xc0\\x9b"},           // overlong, each byte alone
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // surrogate
      {"a\xE2\x82", "a\\xe2\\x82"},
      // A text without controls stands whole, backslashes and all.
      {"DOMAIN\\user", "DOMAIN\\user"},
      {"p\\\\w", "p\\\\w"},
      {"\\x1b\\u009b\\", "\\x1b\\u009b\\"},
      // In one with a control, a backslash is doubled only where it would
      // read as an escape.
      {"DOMAIN\\user\a", "DOMAIN\\user\\x07"},
      {"C:\\Users\\bob\a", "C:\\Users\\bob\\x07"},
      {"\a\\", "\\x07\\"},
      {"\a\\\\", "\\x07\\\\\\"},
      {"\a\\x1b", "\\x07\\\\x1b"},
      {"\a\\x1", "\\x07\\x1"},
      {"\a\\xAB", "\\x07\\\\xAB"},
      {"\a\\xg1", "\\x07\\xg1"},
      {"\a\\u009b", "\\x07\\\\u009b"},
      {"\a\\u00", "\\x07\\u00"},
      {"\a\\uBEEF", "\\x07\\\\uBEEF"},
      {"\\\x1b", "\\\\\\x1b"},
      {"\\\xC2\x9B", "\\\\\\u009b"},
      {"\\\xFF", "\\\\\\xff"},
      {"\a\\\t", "\\x07\\\t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(escaped(c.text), c.shown);
  }
}

// Every code point alone: escaped exactly when it is C0 but tab, DEL or C1.
TEST(Escaped, EveryCodePoint) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string text = utf8(cp);
    const bool control = (cp < 0x20 && cp != '\t') || (cp >= 0x7F && cp <= 0x9F);
    if (control) {
      char want[8];
      std::snprintf(want, sizeof want, cp < 0x80 ? "\\x%02x" : "\\u%04x",
                    static_cast<unsigned>(cp));
      ASSERT_EQ(escaped(text), want) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    } else {
      ASSERT_EQ(escaped(text), text) << "U+" << std::hex << static_cast<std::uint32_t>(cp);
    }
  }
}

// The form read back as documented: "\\" a backslash, "\xHH" a byte,
// "\uHHHH" a code point, any other backslash itself.
std::string read_back(std::string_view shown) {
  const auto hex_value = [&](std::size_t at, std::size_t n) -> long {
    if (shown.size() < at + n) return -1;
    long v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      const char c = shown[i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  for (std::size_t i = 0; i < shown.size();) {
    if (shown[i] == '\\' && i + 1 < shown.size()) {
      if (shown[i + 1] == '\\') {
        out += '\\';
        i += 2;
        continue;
      }
      if (shown[i + 1] == 'x' && hex_value(i + 2, 2) >= 0) {
        out += static_cast<char>(hex_value(i + 2, 2));
        i += 4;
        continue;
      }
      if (shown[i + 1] == 'u' && hex_value(i + 2, 4) >= 0) {
        append_utf8(out, static_cast<char32_t>(hex_value(i + 2, 4)));
        i += 6;
        continue;
      }
    }
    out += shown[i++];
  }
  return out;
}

// Every string of up to five pieces from an alphabet of the awkward cases:
// the form holds no control; it is the text itself when that needs no
// escape, else it reads back to the text; its runs that stand as they are
// lie in the text itself (nothing of it is copied).
TEST(Escaped, ReadsBackAndHoldsNoControl) {
  // Each piece, and whether it is shown escaped (here "\xC2" is always
  // cut short).
  const std::pair<std::string_view, bool> alphabet[] = {
      {"\\", false},  {"x", false},   {"u", false},        {"00", false}, {"9", false},
      {"b", false},   {"\x1b", true}, {"\n", true},        {"\t", false}, {"\xC2\x9B", true},
      {"\xC2", true}, {"\xFF", true}, {"\xC3\xA9", false}, {"a", false}};
  const std::size_t n = std::size(alphabet);
  std::size_t total = 1;
  for (int len = 0; len <= 5; ++len, total *= n) {
    for (std::size_t code = 0; code < total; ++code) {
      std::string text;
      bool control = false;
      for (std::size_t k = code, i = 0; i < static_cast<std::size_t>(len); ++i, k /= n) {
        text += alphabet[k % n].first;
        control = control || alphabet[k % n].second;
      }
      ASSERT_EQ(needs_escape(text), control) << testing::PrintToString(text);
      std::string shown;
      put_escaped(text, [&](std::string_view piece) {
        if (piece.front() != '\\' || piece.size() == 1) {
          EXPECT_TRUE(piece.data() >= text.data() &&
                      piece.data() + piece.size() <= text.data() + text.size());
        }
        shown += piece;
      });
      SCOPED_TRACE(testing::PrintToString(text) + " shown as " + testing::PrintToString(shown));
      if (control) {
        ASSERT_EQ(read_back(shown), text);
      } else {
        ASSERT_EQ(shown, text);
      }
      for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        ASSERT_FALSE((c < 0x20 && c != '\t') || c == 0x7F) << "byte " << i;
        ASSERT_FALSE(c == 0xC2 && i + 1 < shown.size() &&
                     static_cast<unsigned char>(shown[i + 1]) <= 0x9F)
            << "byte " << i;
      }
      ASSERT_TRUE(is_utf8(shown));
    }
  }
}

}  // namespace
}  // namespace moltenbox
