// The terminal: console conventions and every screen.
//
// Rules that every screen here follows:
// - Output goes to standard output through print(), which buffers and writes
//   in large pieces. The buffer is flushed before every read of an answer,
//   before anything reaches standard error and at the end of the program.
// - Every write ends with a line feed, prompt lines included.
// - Colour is always a stretch: the colour, the text, then reset.
// - Standard error carries nothing but the text of a fatal stop.
// - Answers are read with read(2) into a buffer of our own, which is wiped.
//   A read that returns nothing (end of input) ends the program with status
//   0; a read error or a line that is not UTF-8 is the screen's fatal stop.
// - Screens return answers; the stages print the confirmations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "secret.hpp"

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

// Appends text to the output buffer, writing it out when it grows large.
void print(std::string_view text);

template <class... Pieces>
void print(std::string_view first, const Pieces&... rest) {
  print(first);
  (print(std::string_view(rest)), ...);
}

// Writes the output buffer to standard output and wipes it.
void flush_output() noexcept;

// The vault's confirmation lines.
void print_saved_line();
void print_loaded_line();

// The outcome of reading one line from a descriptor.
struct LineRead {
  enum class Status { line, end, error } status = Status::end;
  Secret text;  // up to and including the line feed, if any
  int error = 0;
};

// Reads lines from a descriptor through a buffer of our own. Input read
// ahead stays buffered for the next call.
class LineReader {
 public:
  explicit LineReader(int fd) noexcept : fd_(fd) {}
  [[nodiscard]] LineRead next();

 private:
  int fd_;
  Secret buffer_;
  std::size_t start_ = 0;  // unread input is buffer_[start_, end)
};

// The size answer: an optional "+" and one or more ASCII digits, with a value
// that fits in 32 bits (leading zeros allowed); nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> parse_size(std::string_view answer) noexcept;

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
[[nodiscard]] std::pair<std::string, Secret> get_credentials();
[[nodiscard]] std::pair<std::string, Secret> int_auth();
// Shows the screen again while the user name or password is empty; ends the
// program with status 0 when the confirmation differs.
[[nodiscard]] std::pair<std::string, Secret> int_reg();

// The main menu; the answer comes back trimmed.
[[nodiscard]] std::string int_welcome(std::string_view username);

[[nodiscard]] GenAnswers int_gen();

// Ends the program with status 0 on an unrecognised passphrase kind.
[[nodiscard]] std::variant<NewEntry, NoEntry> int_create();

void int_view(const Manager& manager);
void int_list(const Manager& manager);

}  // namespace moltenbox
