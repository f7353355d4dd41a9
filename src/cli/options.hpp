// moltenbox-cli's command line: the options before the command and those of
// one verb, and the checks every argument that becomes vault text gets.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moltenbox {

// A usage error: exit status 2, the message and the verb's usage line on
// standard error. No file has been changed.
struct UsageError {
  std::string message;
};

// A refusal: exit status 1, the message on standard error, after the
// program's name unless it is the program's own fixed line ("Invalid
// Credentials", as the interactive program says it). No file has been
// changed.
struct Refusal {
  std::string message;
  enum class Prefix { program, none } prefix = Prefix::program;
};

// One option: its long name ("" for a letter alone), its one-letter name
// (0 for none), whether it takes a value, and whether that value is a file
// or folder named from where the command was started.
struct KnownOption {
  std::string_view name;
  char letter = 0;
  bool value = false;
  bool path = false;
};

// The options given, by long name (or by letter when there is none), and
// the arguments left. An option given twice keeps the last value.
struct Parsed {
  std::map<std::string, std::string, std::less<>> options;
  std::vector<std::string> args;
  [[nodiscard]] bool has(std::string_view name) const { return options.contains(name); }
  [[nodiscard]] std::optional<std::string> get(std::string_view name) const;
};

// Parses args (args[0] is the verb's name) against the known options, "--help" always
// included. Options and arguments may come in any order; "--" ends the
// options. A long name is matched whole, never as an abbreviation, so that
// "--password hunter2" is no "--password-fd". A value follows "=" or is the
// next argument; letters may be grouped ("-n3"). UsageError for an unknown
// option, a missing value or a value given to an option that takes none; no
// message repeats a value, which may be a secret typed in the wrong place.
[[nodiscard]] Parsed parse_options(std::span<char* const> args, std::span<const KnownOption> known);

// The same for the options before a command (args[0] is the program's
// name), without "--help" added: they end at the first argument that is
// not an option, or after "--", and that argument and all after it are
// args.
[[nodiscard]] Parsed parse_leading_options(std::span<char* const> args,
                                           std::span<const KnownOption> known);

// The descriptor number a --NAME option gives (0 to 2^20), or UsageError
// that names the option and not the text.
[[nodiscard]] int parse_descriptor(std::string_view text, std::string_view option);

// A decimal number from 0 to most, or UsageError naming what.
[[nodiscard]] unsigned long parse_number(std::string_view text, unsigned long most,
                                         std::string_view what);

// Text for an entry's name or user name, as the create page keeps an
// answer: trimmed. UsageError when it is not UTF-8, is empty once trimmed
// or holds a line feed (no page could take it).
[[nodiscard]] std::string entry_text(std::string_view raw, std::string_view what);

// An entry's user name: as entry_text, but it may be empty, as the create
// page keeps an empty answer (and an import an empty field).
[[nodiscard]] std::string entry_user_text(std::string_view raw, std::string_view what);

// A master user name, as the registration keeps it: lower-cased and
// trimmed; the checks of entry_text.
[[nodiscard]] std::string account_name(std::string_view raw, std::string_view what);

}  // namespace moltenbox
