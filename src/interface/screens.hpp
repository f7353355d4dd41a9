// The screens: every page the user sees, drawn on a Console.
//
// Rules that every screen here follows:
// - Output goes through the console, which buffers it and flushes before
//   every read of an answer (see console.hpp).
// - Every write ends with a line feed, prompt lines included.
// - Colour is always a stretch: the colour, the text, then reset.
// - Entry fields from the vault are printed as Outside, escaped at a
//   terminal (see console.hpp).
// - Standard error carries nothing but the text of a fatal stop.
// - Passwords, their confirmation and the custom passphrase are read as
//   secrets: never echoed at a terminal.
// - Screens return answers; the stages print the confirmations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/secret.hpp"
#include "interface/console.hpp"

namespace moltenbox {

struct Manager;

inline constexpr std::string_view red = "\x1b[31m";
inline constexpr std::string_view green = "\x1b[32m";
inline constexpr std::string_view yellow = "\x1b[33m";
inline constexpr std::string_view magenta = "\x1b[35m";
inline constexpr std::string_view cyan = "\x1b[36m";
inline constexpr std::string_view reset = "\x1b[0m";

inline constexpr std::string_view kInvalidSizeLine = "ERROR: Invalid password size!\n";
inline constexpr std::string_view kNoMemoryLine =
    "ERROR: Not enough memory for a password of that size!\n";

// The generator screen's answers; no length when the size was not a number.
struct GenAnswers {
  std::optional<std::uint32_t> length;
  bool numbers = false;
  bool special = false;
};

// The create screen's answers.
struct NewEntry {
  Secret name;
  Secret user;
  Secret phrase;
};

// Why the create screen has no entry to give: the line to print instead.
struct NoEntry {
  std::string_view line;
};

// The credentials screens. The user name is lower-cased and trimmed, the
// password only trimmed.
[[nodiscard]] std::pair<std::string, Secret> get_credentials(Console& console);
[[nodiscard]] std::pair<std::string, Secret> int_auth(Console& console);
// Shows the screen again while the user name or password is empty; ends the
// program with status 0 when the confirmation differs.
[[nodiscard]] std::pair<std::string, Secret> int_reg(Console& console);

// The main menu; the answer comes back trimmed.
[[nodiscard]] std::string int_welcome(Console& console, std::string_view username);

[[nodiscard]] GenAnswers int_gen(Console& console);

// Ends the program with status 0 on an unrecognised passphrase kind.
[[nodiscard]] std::variant<NewEntry, NoEntry> int_create(Console& console);

void int_view(Console& console, const Manager& manager);
void int_list(Console& console, const Manager& manager);

}  // namespace moltenbox
