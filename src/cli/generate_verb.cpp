/*
 * Turns the command's options into a Generation, makes a passphrase from it and tells its entropy.
 * Options pass through generation_asked, which checks ranges and combinations, so that generate
 * and entropy_text can take the result as it is. Both branch on the same kind, which keeps the
 * reported entropy in step with how the phrase was made.
 */
#include "cli/generate_verb.hpp"

#include <cmath>

#include "base/text.hpp"
#include "interface/line_reader.hpp"
#include "manager/generator.hpp"
#include "manager/manager.hpp"
#include "manager/words.hpp"

namespace moltenbox {
namespace {

// A control character of C0, DEL or C1 (U+0080 to U+009F, C2 80 to C2 9F
// in UTF-8): none belongs in a passphrase that is typed or pasted.
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C2 alone proves nothing: C2 85 is a control character, C2 A0 a no-break space, which passes.
    // The bound on i keeps a trailing C2 from reading past the end.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      return true;
    }
  }
  return false;
}

std::string counted(std::uint32_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

// When --words is given, size is not looked at, so a caller that takes both must refuse the pair
// itself.
std::optional<Generation> generation_asked(const Parsed& p, const std::optional<std::string>& size,
                                           std::string_view what) {
  const auto words = p.get("words");
  const bool sets = p.has("numbers") || p.has("special");
  if (words && sets) throw UsageError{"--numbers and --special do not go with --words"};
  if (!words && p.has("separator")) throw UsageError{"--separator goes with --words"};
  if (words) {
    const std::optional<std::uint32_t> n = parse_size(*words);
    if (!n || *n < 1 || *n > kMostWords) {
      throw UsageError{"--words takes a number of words from 1 to " + std::to_string(kMostWords) +
                       ", not \"" + *words + "\""};
    }
    Generation g;
    g.kind = Generation::Kind::words;
    g.count = *n;
    g.separator = p.get("separator").value_or(std::string(kDefaultSeparator));
    // UTF-8 is checked first, since holds_control reads C2 as the start of a two-byte character.
    // The length limit counts bytes, not characters.
    if (!is_utf8(g.separator) || holds_control(g.separator) ||
        g.separator.size() > kLongestSeparator) {
      throw UsageError{"--separator takes up to " + std::to_string(kLongestSeparator) +
                       " bytes of UTF-8 text without control characters"};
    }
    return g;
  }
  if (!size) {
    // With neither words nor a size, a leftover --numbers or --special is an error rather than
    // silently ignored.
    if (sets) throw UsageError{"--numbers and --special go with " + std::string(what)};
    return std::nullopt;
  }
  // A passphrase longer than a line could not be typed back anywhere; one
  // of no characters is none.
  const std::optional<std::uint32_t> n = parse_size(*size);
  if (!n || *n < 1 || *n > kMaxLine) {
    throw UsageError{std::string(what) + " takes a size from 1 to " + std::to_string(kMaxLine) +
                     ", not \"" + *size + "\""};
  }
  Generation g;
  g.count = *n;
  g.numbers = p.has("numbers");
  g.special = p.has("special");
  return g;
}

Secret generate(const Generation& g) {
  if (g.kind == Generation::Kind::words) return generate_words(g.count, g.separator);
  return Manager::password_generate(g.count, g.numbers, g.special);
}

std::string entropy_text(const Generation& g) {
  const bool words = g.kind == Generation::Kind::words;
  const std::size_t choices = words ? kWordCount : possible_characters(g.numbers, g.special).size();
  // Each pick is independent, so the bits add up: 6 words from 7776 give 6 × 12.92, about 77.5,
  // shown as 77.
  const double bits = static_cast<double>(g.count) * std::log2(static_cast<double>(choices));
  return (words ? counted(g.count, "word", "words") : counted(g.count, "character", "characters")) +
         " from " + std::to_string(choices) + ", about " +
         std::to_string(static_cast<std::uint64_t>(std::floor(bits))) + " bits";
}

int cmd_generate(Context& c, const Parsed& p) {
  if (p.args.size() > 1) throw UsageError{"generate takes at most one SIZE"};
  // Must be caught here: size is left unset below when --words is present, so the SIZE would
  // otherwise vanish unnoticed.
  if (!p.args.empty() && p.has("words")) throw UsageError{"give either a SIZE or --words N"};
  const std::optional<std::string> size =
      p.has("words") ? std::nullopt
                     : std::optional<std::string>(p.args.empty() ? std::to_string(kDefaultSize)
                                                                 : p.args.front());
  // Never empty here: either --words is present or size holds the argument or the default.
  const Generation g = *generation_asked(p, size, "generate");
  const Secret phrase = generate(g);
  c.out.print(phrase, "\n");
  c.out.report("generate: " + entropy_text(g));
  return 0;
}

}  // namespace moltenbox
