/*
 * Turns the words of a verb's command line into checked values. parse_options builds both of
 * getopt_long's tables from one list of known options and gathers what it finds in a Parsed; the
 * other functions check single texts, account_name by way of entry_text. Bad input leaves as a
 * thrown UsageError.
 */
#include "cli/options.hpp"

#include <getopt.h>

#include <charconv>

#include "base/text.hpp"

namespace moltenbox {

std::optional<std::string> Parsed::get(std::string_view name) const {
  const auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

Parsed parse_options(std::span<char* const> args, std::span<const KnownOption> known) {
  std::vector<option> longs;
  std::string shorts = ":";  // a missing value is reported as ':'
  std::vector<std::string> names;
  names.reserve(known.size() + 1);
  for (const KnownOption& s : known) names.emplace_back(s.name);
  names.emplace_back("help");
  // names is complete before this loop takes any c_str(): a later growth could move the strings
  // and leave the pointers in longs dangling.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool value = i < known.size() && known[i].value;
    const int letter = i < known.size() && known[i].letter ? known[i].letter : 0;
    // An option with a letter returns that letter in both its forms. One without returns 256 plus
    // its index, above any letter, so the third known option gives 258.
    longs.push_back({names[i].c_str(), value ? required_argument : no_argument, nullptr,
                     letter ? letter : 256 + static_cast<int>(i)});
    if (letter) {
      shorts += static_cast<char>(letter);
      if (value) shorts += ':';
    }
  }
  longs.push_back({nullptr, 0, nullptr, 0});
  std::vector<char*> argv(args.begin(), args.end());
  argv.push_back(nullptr);
  Parsed out;
  opterr = 0;
  optind = 0;  // glibc: start afresh, also after another parse
  for (;;) {
    const int c = getopt_long(static_cast<int>(args.size()), argv.data(), shorts.c_str(),
                              longs.data(), nullptr);
    if (c == -1) break;
    if (c == '?') {
      const std::string shown = optopt != 0 && optopt < 256
                                    ? std::string("-") + static_cast<char>(optopt)
                                    : std::string(argv[static_cast<std::size_t>(optind) - 1]);
      throw UsageError{"unknown option " + shown};
    }
    if (c == ':') {
      throw UsageError{"option " + std::string(argv[static_cast<std::size_t>(optind) - 1]) +
                       " needs a value"};
    }
    // c leads back to the index in names. The search by letter finds its match, since shorts holds
    // only letters taken from known.
    std::size_t i = 0;
    if (c >= 256) {
      i = static_cast<std::size_t>(c - 256);
    } else {
      while (i < known.size() && known[i].letter != c) ++i;
    }
    out.options[names[i]] = optarg ? optarg : "";
  }
  // getopt_long has moved the arguments behind the options.
  for (auto i = static_cast<std::size_t>(optind); i < args.size(); ++i)
    out.args.emplace_back(argv[i]);
  return out;
}

unsigned long parse_number(std::string_view text, unsigned long most, std::string_view what) {
  unsigned long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars skips no blanks and stops at the first character that is no digit: "12x" leaves end
  // short of the text, "-1" yields no number, and a value too large for the type sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > most) {
    throw UsageError{std::string(what) + " must be a number from 0 to " + std::to_string(most) +
                     ", not \"" + std::string(text) + "\""};
  }
  return v;
}

std::string entry_text(std::string_view raw, std::string_view what) {
  if (!is_utf8(raw)) throw UsageError{std::string(what) + " is not UTF-8"};
  const std::string_view t = trim(raw);
  if (t.empty()) throw UsageError{std::string(what) + " must not be empty"};
  if (t.find('\n') != std::string_view::npos) {
    throw UsageError{std::string(what) + " must be one line"};
  }
  return std::string(t);
}

std::string account_name(std::string_view raw, std::string_view what) {
  if (!is_utf8(raw)) throw UsageError{std::string(what) + " is not UTF-8"};
  return entry_text(lower(raw), what);
}

}  // namespace moltenbox
