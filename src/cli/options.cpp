/*
 * Turns command-line words into a Parsed and checks the text and numbers taken from them. Both
 * public parsers run the same parse loop; the leading flag decides whether "--help" is known and
 * whether the first plain argument ends the options. Bad input leaves as a thrown UsageError, so a
 * caller never sees a half-filled result. The text checks share one_line, which returns the
 * trimmed string.
 */
#include "cli/options.hpp"

#include <charconv>

#include "base/text.hpp"

namespace moltenbox {

std::optional<std::string> Parsed::get(std::string_view name) const {
  const auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

namespace {

// The map key for an option: an option without a long name is stored under its letter, so one with
// letter 'n' is looked up as "n".
std::string key_of(const KnownOption& o) {
  return o.name.empty() ? std::string(1, o.letter) : std::string(o.name);
}

Parsed parse(std::span<char* const> args, std::span<const KnownOption> known, bool leading) {
  static constexpr KnownOption kHelp{"help", 0, false};
  const auto by_name = [&](std::string_view name) -> const KnownOption* {
    for (const KnownOption& o : known) {
      // Skipping empty names keeps "--=x", whose name part is empty, from matching an option that
      // has only a letter.
      if (!o.name.empty() && o.name == name) return &o;
    }
    return !leading && name == kHelp.name ? &kHelp : nullptr;
  };
  const auto by_letter = [&](char letter) -> const KnownOption* {
    for (const KnownOption& o : known) {
      if (o.letter != 0 && o.letter == letter) return &o;
    }
    return nullptr;
  };
  Parsed out;
  // Shared with value_of, which moves it past an argument it takes as a value.
  std::size_t i = 1;
  // The value of option o, shown as shown: inline (after "=" or the
  // letter) when there is one, or the next argument. (A flag and a view
  // rather than an optional view: g++ 12 at -O3 takes the optional's
  // members for uninitialised.)
  const auto value_of = [&](const KnownOption& o, const std::string& shown, bool has_inline,
                            std::string_view inline_value) {
    if (has_inline) {
      out.options[key_of(o)] = std::string(inline_value);
    } else if (i + 1 < args.size()) {
      // The next argument is taken whatever it looks like, even "--" or "-x"; the loop's own ++i
      // then steps past it.
      out.options[key_of(o)] = args[++i];
    } else {
      throw UsageError{"option " + shown + " needs a value"};
    }
  };
  for (; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() > 2 && a.starts_with("--")) {
      const std::size_t eq = a.find('=');
      // For "--base=x", eq is 6, so four characters from position 2 give "base"; without "=", the
      // count is npos and the name runs to the end.
      const std::string_view name = a.substr(2, eq == std::string_view::npos ? eq : eq - 2);
      const std::string shown = "--" + std::string(name);
      const KnownOption* o = by_name(name);
      if (o == nullptr) throw UsageError{"unknown option " + shown};
      const bool has_inline = eq != std::string_view::npos;
      const std::string_view inline_value = has_inline ? a.substr(eq + 1) : std::string_view();
      if (o->value) {
        value_of(*o, shown, has_inline, inline_value);
      } else if (has_inline) {
        throw UsageError{"option " + shown + " takes no value"};
      } else {
        out.options[key_of(*o)] = "";
      }
      continue;
    }
    // A lone "-" is too short for this branch and counts as a plain argument.
    if (a.size() > 1 && a[0] == '-') {
      for (std::size_t k = 1; k < a.size(); ++k) {
        const std::string shown = std::string("-") + a[k];
        const KnownOption* o = by_letter(a[k]);
        if (o == nullptr) throw UsageError{"unknown option " + shown};
        if (!o->value) {
          out.options[key_of(*o)] = "";
          continue;
        }
        // An option with a value takes the rest of the group: "-n3" gives "3", while "-n" alone
        // takes the next argument. The break is needed because those characters are no longer
        // letters to look up.
        value_of(*o, shown, k + 1 < a.size(),
                 k + 1 < a.size() ? a.substr(k + 1) : std::string_view());
        break;
      }
      continue;
    }
    // i stays on this argument, so the loop below copies it and everything after it unparsed.
    if (leading) break;
    out.args.emplace_back(a);
  }
  for (; i < args.size(); ++i) out.args.emplace_back(args[i]);
  return out;
}

}  // namespace

Parsed parse_options(std::span<char* const> args, std::span<const KnownOption> known) {
  return parse(args, known, false);
}

Parsed parse_leading_options(std::span<char* const> args, std::span<const KnownOption> known) {
  return parse(args, known, true);
}

int parse_descriptor(std::string_view text, std::string_view option) {
  constexpr unsigned long kMost = 1UL << 20;
  unsigned long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so the end check refuses "12x"; a
  // sign or an overflow shows in ec. The bound also makes the cast to int lossless.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > kMost) {
    throw UsageError{"--" + std::string(option) + " takes a descriptor number from 0 to " +
                     std::to_string(kMost)};
  }
  return static_cast<int>(v);
}

unsigned long parse_number(std::string_view text, unsigned long most, std::string_view what) {
  unsigned long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > most) {
    throw UsageError{std::string(what) + " must be a number from 0 to " + std::to_string(most) +
                     ", not \"" + std::string(text) + "\""};
  }
  return v;
}

namespace {

// Emptiness and line feeds are judged after the trim, so a line feed that trim removes is no
// error, while one left inside the text is.
std::string one_line(std::string_view raw, std::string_view what, bool may_be_empty) {
  if (!is_utf8(raw)) throw UsageError{std::string(what) + " is not UTF-8"};
  const std::string_view t = trim(raw);
  if (t.empty() && !may_be_empty) throw UsageError{std::string(what) + " must not be empty"};
  if (t.find('\n') != std::string_view::npos) {
    throw UsageError{std::string(what) + " must be one line"};
  }
  return std::string(t);
}

}  // namespace

std::string entry_text(std::string_view raw, std::string_view what) {
  return one_line(raw, what, false);
}

std::string entry_user_text(std::string_view raw, std::string_view what) {
  return one_line(raw, what, true);
}

std::string account_name(std::string_view raw, std::string_view what) {
  // Checked before lower runs, since the same check in one_line sees only the lowered text.
  if (!is_utf8(raw)) throw UsageError{std::string(what) + " is not UTF-8"};
  return entry_text(lower(raw), what);
}

}  // namespace moltenbox
