/*
 * Draws the pages of an interactive session on the Console it is given and turns what is typed
 * into values. The functions share no state: the stages call them, act on the results and do the
 * storing, while the view and list pages read a const Manager. Login and registration take their
 * input through get_credentials, and the create page runs the generator page inside itself. Typed
 * answers are trimmed before they are compared or returned. A page that cannot go on either
 * returns a value saying so or throws ExitRequest, which run_program turns into the exit status.
 */
#include "interface/screens.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "base/fatal.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "manager/manager.hpp"

namespace moltenbox {
namespace {

Secret trimmed(std::string_view raw) { return Secret(trim(raw)); }

// The std::string is built within the one expression, while what lower() returned is still alive.
std::string lowered_trimmed(std::string_view raw) { return std::string(trim(lower(raw))); }

// The opening carries a leading line feed where a page needs one, and the spaces around the title
// lie inside the colour.
void heading(Console& console, std::string_view opening, std::string_view title) {
  console.print(opening, yellow, title, reset, " - \n");
}

}  // namespace

// Login and registration both come through here, so a name and password are normalised alike when
// an account is made and when it is opened: " Alice " gives "alice", while a password keeps its
// case and inner spaces.
std::pair<std::string, Secret> get_credentials(Console& console) {
  console.print("Username: \n");
  std::string username = lowered_trimmed(console.read_line(kLineReadFailed));
  Secret password = trimmed(console.read_secret("Password: \n", kLineReadFailed));
  return {std::move(username), std::move(password)};
}

std::pair<std::string, Secret> int_auth(Console& console) {
  heading(console, " - ", " LOGIN ");
  return get_credentials(console);
}

std::pair<std::string, Secret> int_reg(Console& console) {
  for (;;) {
    heading(console, " - ", " REGISTER ");
    auto credentials = get_credentials(console);
    const Secret cpassword = trimmed(console.read_secret("Confirm Password: \n", kLineReadFailed));
    // Compared before the check for empty input, so an empty password with a non-empty
    // confirmation ends the program, and only a matching pair of empty ones asks again.
    if (credentials.second != cpassword) {
      console.print("Passwords do not match!\n");
      // No account exists yet, as stage_authorize creates it only after this function returns.
      // run_program flushes the console after catching this, which brings the message out.
      throw ExitRequest{0};
    }
    // An empty password cannot key the cipher and an empty user name would
    // let every password verify.
    if (credentials.first.empty() || credentials.second.empty()) {
      console.print("Username and password must not be empty!\n");
      continue;
    }
    return credentials;
  }
}

// The answer is not checked here: stage_manager compares it with "1" to "5" exactly, so "01" or an
// empty line is an unrecognised page.
std::string int_welcome(Console& console, std::string_view username) {
  heading(console, "\n - ", " MOLTENBOX ");
  console.print("Welcome, ", cyan, username, reset, "!\n");
  console.print("Please select one of the following options: \n");
  console.print("\n", green, "1", reset, ") List passwords\n");
  console.print(green, "2", reset, ") View a Password\n");
  console.print(green, "3", reset, ") Create a Password\n");
  console.print(green, "4", reset, ") Generate a Password\n");
  console.print(green, "5", reset, ") Quit\n");
  return std::string(trim(console.read_line(kLineReadFailed)));
}

GenAnswers int_gen(Console& console) {
  heading(console, "\n - ", " Password Generator ");
  console.print("Before we give you a password, just a few questions!\n");
  console.print("How long should your password be?\n");
  console.print("Select size[", cyan, "number", reset, "]: \n");
  const Secret raw_pass_len = console.read_line(kGeneratorLineReadFailed);
  console.print("\nWould you like numbers to be included in your password?\n");
  console.print("Select option[", cyan, "y", reset, "/", cyan, "n", reset, "]: \n");
  const Secret raw_pass_num = console.read_line(kGeneratorLineReadFailed);
  console.print("\nWould you like special characters to be included in your password?\n");
  console.print("Select option[", cyan, "y", reset, "/", cyan, "n", reset, "]: \n");
  const Secret raw_pass_spe = console.read_line(kGeneratorLineReadFailed);

  GenAnswers answers;
  // Looked at only after all three questions, so a bad size does not cut the page short. Callers
  // must test length before using it.
  answers.length = parse_size(trim(raw_pass_len));
  // Only a lone y, in either case, means yes: "Y " does, but "yes" and an empty line count as no.
  answers.numbers = lowered_trimmed(raw_pass_num) == "y";
  answers.special = lowered_trimmed(raw_pass_spe) == "y";
  console.print("\n");
  return answers;
}

std::variant<NewEntry, NoEntry> int_create(Console& console) {
  heading(console, " - ", " Create a Password ");
  console.print("To create a password, we need to ask you a few simple questions.\n");
  console.print("First, what would you like to call your Password?\n");
  console.print("Select ", cyan, "Name", reset, ": \n");
  const Secret raw_pass_name = console.read_line(kLineReadFailed);
  console.print("\nNext, What is the username for this password?\n");
  console.print("Select ", cyan, "User", reset, ": \n");
  const Secret raw_pass_user = console.read_line(kLineReadFailed);
  console.print("\nFinally, Would you like to use your own passphrase or a generated one?\n");
  console.print("Select passphrase [", cyan, "generate", reset, "/", cyan, "custom", reset,
                "]: \n");
  const Secret raw_pass_type = console.read_line(kLineReadFailed);

  // The phrase stays empty until one of the branches below fills it; the other ways out return no
  // entry.
  NewEntry entry{trimmed(raw_pass_name), trimmed(raw_pass_user), {}};
  const std::string pass_type = lowered_trimmed(raw_pass_type);
  if (pass_type == "generate") {
    const GenAnswers gen = int_gen(console);
    if (!gen.length) return NoEntry{kInvalidSizeLine};
    // The phrase is held whole in memory, and a 32-bit length can ask for almost 4 GiB. Caught
    // here, a failed allocation leads back to the menu; let through, it would reach run_program
    // and end the session with kFatalStatus.
    try {
      entry.phrase = Manager::password_generate(*gen.length, gen.numbers, gen.special);
    } catch (const std::bad_alloc&) {
      return NoEntry{kNoMemoryLine};
    }
  } else if (pass_type == "custom") {
    console.print("\nEnter your custom password\n");
    // read_secret takes its prompt as one string, so the colour stretch is joined by hand.
    const std::string prompt =
        std::string("Select ") + std::string(cyan) + "Passphrase" + std::string(reset) + ": \n";
    entry.phrase = trimmed(console.read_secret(prompt, kLineReadFailed));
  } else {
    console.print("ERROR: Incorrect passphrase type!\n");
    throw ExitRequest{0};
  }
  return entry;
}

void int_view(Console& console, const Manager& manager) {
  heading(console, " - ", " Password View ");
  console.print("What is your passwords name?\n");
  console.print("Select ", cyan, "Name", reset, ": \n");
  const Secret name = trimmed(console.read_line(kLineReadFailed));
  // The lookup ignores case and stops at the first match, so of several entries with one name only
  // the earliest is shown, under its stored spelling.
  const auto [success, pass_obj] = manager.password_view(name);
  if (!success) {
    console.print(red, "Failed to get password of name ", name, "!", reset, "\n");
    return;
  }
  console.print("\n - ", yellow, "Password", reset, ": ", cyan, Outside{pass_obj.name}, reset,
                " - \n");
  console.print("Username:\t", magenta, Outside{pass_obj.user}, reset, "\n");
  console.print("Passphrase:\t", green, Outside{pass_obj.phrase}, reset, "\n");
  console.print("\n");
}

void int_list(Console& console, const Manager& manager) {
  heading(console, " - ", " All Passwords ");
  // Straight from the vault: the console's own buffer gathers the lines.
  // Not at a terminal, where names go out as they are, each line is first
  // put together whole in a buffer of our own (wiped at the end) and
  // printed as one piece; at a terminal the names go through Outside to be
  // escaped. The bytes are the same either way.
  constexpr std::string_view after_number = "\x1b[0m) \x1b[36m";
  constexpr std::string_view after_name = "\x1b[0m\t(\x1b[35m";
  constexpr std::string_view after_user = "\x1b[0m)\n";
  // The pieces spell out their escape codes, and these checks tie them to the named colours: reset
  // fills bytes 0 to 3, two plain characters follow, and the next colour starts at byte 6.
  static_assert(after_number.substr(0, 4) == reset && after_number.substr(6) == cyan);
  static_assert(after_name.substr(0, 4) == reset && after_name.substr(6) == magenta);
  static_assert(after_user.substr(0, 4) == reset);
  const bool whole_lines = !console.at_terminal();
  // Large enough for the longest line built in it: 5 bytes of green, up to 20 digits, 11 for
  // after_number, 400 for both fields, 11 for after_name and 6 for after_user make 453. Recount
  // when changing a piece or the limit of 400.
  std::array<char, 512> line;
  green.copy(line.data(), green.size());
  // The entry's number, counted up in its decimal digits in place.
  char* const number = line.data() + green.size();
  std::size_t digits = 1;
  // Each pass counts up before it prints, so the first entry is number 1.
  number[0] = '0';
  after_number.copy(number + digits, after_number.size());
  for (const EntryList::Entry entry : manager.passwords) {
    // Trailing nines turn to zeros from the right, then the digit before them goes up: 199 becomes
    // 200 with k stopping at 1. For 99, k reaches 0 and the number must grow.
    std::size_t k = digits;
    while (k > 0 && number[k - 1] == '9') number[--k] = '0';
    if (k > 0) {
      ++number[k - 1];
    } else {  // 9...9 + 1: a digit more
      number[0] = '1';
      number[digits++] = '0';
      // The added digit overwrote the first byte of after_number, so that piece is written again
      // one place further right.
      after_number.copy(number + digits, after_number.size());
    }
    // Colour, number and after_number stay in place between entries; only what follows is
    // rewritten.
    char* at = number + digits + after_number.size();
    if (whole_lines && entry.name.size() + entry.user.size() <= 400) {
      at = std::copy(entry.name.begin(), entry.name.end(), at);
      at = std::copy(after_name.begin(), after_name.end(), at);
      at = std::copy(entry.user.begin(), entry.user.end(), at);
      at = std::copy(after_user.begin(), after_user.end(), at);
      console.print(std::string_view(line.data(), static_cast<std::size_t>(at - line.data())));
    } else {
      // Here at has not moved, so the buffer supplies just the part up to the name, and fields of
      // any length go to the console directly.
      console.print(std::string_view(line.data(), static_cast<std::size_t>(at - line.data())),
                    Outside{entry.name}, after_name, Outside{entry.user}, after_user);
    }
  }
  // A plain memset on an array about to go out of scope could be optimised away; sodium_memzero is
  // not.
  sodium_memzero(line.data(), line.size());
}

}  // namespace moltenbox
