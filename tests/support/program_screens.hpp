// Test helper: the program's screens as the case files name them in stdout,
// for every runner that starts the program:
//   {MENU:user}     the main menu for that user name
//   {LOGIN}         the login screen and its two prompts
//   {REGISTER}      the registration screen and its three prompts
//   {GENERATOR}     the generator screen, from its heading to its closing
//                   empty line
//   {CREATE}        the create screen, up to the passphrase-kind prompt
//   {GEN:n:SET}     a random password: exactly n characters, each from SET:
//                   L (letters), then D (digits) and S (special) as chosen
//   {GEN:n:SET:each} as above, and every class of SET appears at least once
//                   (use it only for lengths where missing one is unthinkable)
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/case_file.hpp"
#include "support/character_sets.hpp"

namespace moltenbox::case_file {

inline const std::string kMenuHead = "\n - \x1b[33m MOLTENBOX \x1b[0m - \nWelcome, \x1b[36m";
inline const std::string kMenuTail =
    "\x1b[0m!\nPlease select one of the following options: \n"
    "\n\x1b[32m1\x1b[0m) List passwords\n"
    "\x1b[32m2\x1b[0m) View a Password\n"
    "\x1b[32m3\x1b[0m) Create a Password\n"
    "\x1b[32m4\x1b[0m) Generate a Password\n"
    "\x1b[32m5\x1b[0m) Quit\n";
inline const std::string kLogin = " - \x1b[33m LOGIN \x1b[0m - \nUsername: \nPassword: \n";
inline const std::string kRegister =
    " - \x1b[33m REGISTER \x1b[0m - \nUsername: \nPassword: \nConfirm Password: \n";
inline const std::string kYesNo = "Select option[\x1b[36my\x1b[0m/\x1b[36mn\x1b[0m]: \n";
inline const std::string kGenerator =
    "\n - \x1b[33m Password Generator \x1b[0m - \n"
    "Before we give you a password, just a few questions!\n"
    "How long should your password be?\n"
    "Select size[\x1b[36mnumber\x1b[0m]: \n"
    "\nWould you like numbers to be included in your password?\n" +
    kYesNo + "\nWould you like special characters to be included in your password?\n" + kYesNo +
    "\n";
inline const std::string kCreate =
    " - \x1b[33m Create a Password \x1b[0m - \n"
    "To create a password, we need to ask you a few simple questions.\n"
    "First, what would you like to call your Password?\n"
    "Select \x1b[36mName\x1b[0m: \n"
    "\nNext, What is the username for this password?\n"
    "Select \x1b[36mUser\x1b[0m: \n"
    "\nFinally, Would you like to use your own passphrase or a generated one?\n"
    "Select passphrase [\x1b[36mgenerate\x1b[0m/\x1b[36mcustom\x1b[0m]: \n";

[[nodiscard]] inline std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// A random password of the generator: n characters, each from one of
// classes, and with each, every class present.
[[nodiscard]] inline Wild generated(std::size_t n, std::vector<std::string_view> classes, bool each,
                                    std::string spelled) {
  const auto fits = [classes, each](std::string_view s) {
    std::vector<bool> seen(classes.size(), false);
    for (const char c : s) {
      bool found = false;
      for (std::size_t k = 0; k < classes.size() && !found; ++k) {
        if (classes[k].find(c) != std::string_view::npos) found = seen[k] = true;
      }
      if (!found) return false;
    }
    return !each || std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
  };
  return Wild{n, fits, std::move(spelled), {}};
}

// The program's placeholders; nullopt for another name.
[[nodiscard]] inline std::optional<Token> program_placeholder(std::string_view name) {
  const std::vector<std::string> parts = split(name, ':');
  const std::string bad = "bad placeholder {" + std::string(name) + "}";
  if (parts.size() == 2 && parts[0] == "MENU") return kMenuHead + parts[1] + kMenuTail;
  if (parts.size() == 1 && parts[0] == "LOGIN") return kLogin;
  if (parts.size() == 1 && parts[0] == "REGISTER") return kRegister;
  if (parts.size() == 1 && parts[0] == "GENERATOR") return kGenerator;
  if (parts.size() == 1 && parts[0] == "CREATE") return kCreate;
  if (parts[0] != "GEN") return std::nullopt;
  if (parts.size() != 3 && parts.size() != 4) throw Error{bad};
  std::uint64_t n = 0;
  try {
    n = number_of(parts[1], 0);
  } catch (const Error&) {
    throw Error{bad};
  }
  // The sets the generator can be asked for: letters, then digits and
  // special characters as chosen.
  const std::string& set = parts[2];
  if (set != "L" && set != "LD" && set != "LS" && set != "LDS") throw Error{bad};
  std::vector<std::string_view> classes;
  for (const char c : set) {
    classes.push_back(c == 'L'   ? test_sets::kLetters
                      : c == 'D' ? test_sets::kDigits
                                 : test_sets::kSpecial);
  }
  if (parts.size() == 4 && parts[3] != "each") throw Error{bad};
  return generated(static_cast<std::size_t>(n), std::move(classes), parts.size() == 4,
                   "{" + std::string(name) + "}");
}

}  // namespace moltenbox::case_file
