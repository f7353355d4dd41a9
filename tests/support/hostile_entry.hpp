// Test helper: a vault entry whose fields would drive a terminal printed raw,
// and how a terminal must be shown them. The name retitles the window (OSC 0)
// and erases the line it is on and the one above; the user name starts a C1
// CSI and holds a backslash that must be doubled; the passphrase sets the
// clipboard (OSC 52) to a command line.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/child.hpp"
#include "support/terminal.hpp"

namespace moltenbox {

constexpr std::string_view kHostileName = "\x1b]0;owned\x07Mail\x1b[2K\x1b[1A";
constexpr std::string_view kHostileUser =
    "\xC2\x9B"
    "31mbob\\x1b";
constexpr std::string_view kHostilePhrase = "\x1b]52;c;cm0gLXJmIH4K\x07pw";

constexpr std::string_view kShownName = "\\x1b]0;owned\\x07Mail\\x1b[2K\\x1b[1A";
constexpr std::string_view kShownUser = "\\u009b31mbob\\\\x1b";
constexpr std::string_view kShownPhrase = "\\x1b]52;c;cm0gLXJmIH4K\\x07pw";

// Registers bob / pw in dir's res with the program, off a terminal, and
// creates the one entry above.
inline void make_hostile_entry(const std::filesystem::path& dir) {
  ChildExec exec(required_binary());
  const std::string input = "bob\npw\npw\n3\n" + std::string(kHostileName) + "\n" +
                            std::string(kHostileUser) + "\ncustom\n" + std::string(kHostilePhrase) +
                            "\n5\n";
  const Outcome o = run_binary(exec, dir, {false, input});
  ASSERT_EQ(o.status, 0) << o.describe() << "\n" << o.err;
}

// The first control character in bytes that is not tab, a line end or part
// of the program's own colour sequences (ESC [ digits m), shown with what
// follows it; empty when there is none.
[[nodiscard]] inline std::string stray_control(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') ++j;
      if (j > i + 2 && j < bytes.size() && bytes[j] == 'm') {
        i = j;
        continue;
      }
    }
    const auto next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
    if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F || c1) {
      return visible(bytes.substr(i, 16));
    }
  }
  return {};
}

}  // namespace moltenbox
