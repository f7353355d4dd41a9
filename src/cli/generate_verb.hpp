// moltenbox-cli's generate verb, as an entry of the verb table (see
// commands.hpp), and the generated passphrases that add and edit take with
// the same options: characters of the generator's sets, or words of the
// EFF large word list.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "cli/verb.hpp"

namespace moltenbox {

// What a passphrase is generated from.
struct Generation {
  enum class Kind { characters, words } kind = Kind::characters;
  std::uint32_t count = 0;  // of characters or of words
  bool numbers = false;     // characters: digits too
  bool special = false;     // characters: punctuation too
  std::string separator;    // words: between each two
};

// generate without a SIZE: 20 letters are about 114 bits, beyond any
// search, and fit the length limits of nearly every form.
inline constexpr std::uint32_t kDefaultSize = 20;
inline constexpr std::uint32_t kMostWords = 1000;
// So that the longest passphrase of words still fits in a line.
inline constexpr std::size_t kLongestSeparator = 64;
inline constexpr std::string_view kDefaultSeparator = "-";

// The generation p's options ask for: size characters (--numbers,
// --special) when size is given, the value of what (add's --generate,
// generate's SIZE); --words N words (--separator S); nothing when neither.
// UsageError for a size or count out of range, a separator that is not
// UTF-8, holds a control character or is too long, and an option without
// the one it goes with.
[[nodiscard]] std::optional<Generation> generation_asked(const Parsed& p,
                                                         const std::optional<std::string>& size,
                                                         std::string_view what);

// A new passphrase as g says. Throws std::bad_alloc when it does not fit
// in memory.
[[nodiscard]] Secret generate(const Generation& g);

// How much guessing it takes, as "20 characters from 62, about 119 bits":
// count times the base-2 logarithm of the choices, rounded down.
[[nodiscard]] std::string entropy_text(const Generation& g);

// generate ([SIZE] [--numbers] [--special] | --words N [--separator S]):
// prints a new passphrase and a line feed, and its entropy on standard
// error. Opens no vault and asks nothing.
[[nodiscard]] int cmd_generate(Context& c, const Parsed& p);

inline constexpr std::array kGenerateOptions = {
    KnownOption{"numbers", 0, false}, KnownOption{"special", 0, false},
    KnownOption{"words", 0, true}, KnownOption{"separator", 0, true}};

inline constexpr Verb kGenerateVerb{
    "generate",
    "generate ([SIZE] [--numbers] [--special] | --words N [--separator S])",
    "Print a new random password or passphrase",
    "Prints SIZE characters (1 to 1048576, default 20) of letters, with digits for\n"
    "--numbers and punctuation for --special, as the generator page makes them; or,\n"
    "with --words, N words (1 to 1000) of the EFF large word list, each of its 7776\n"
    "words as likely as any other, with S between them (default \"-\"). Standard error\n"
    "says how many bits of entropy it has. No vault is opened and nothing is asked.\n",
    kGenerateOptions,
    cmd_generate,
    VerbLock::none};

}  // namespace moltenbox
