// The choice of clipboard by the environment and the helpers found, and the
// OSC 52 bytes.
#include "cli/clipboard.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace moltenbox {
namespace {

// One row gives both the input (variables and programs) and the result expected from it. The rows
// are filled by position, so the order of these fields matters, and tmux stays false in a row that
// leaves it out.
struct ChoiceCase {
  const char* what;
  std::map<std::string, std::string> variables;
  std::set<std::string> programs;  // found in /bin
  Clipboard::Kind kind;
  std::string tool;
  std::string copy;  // the copy helper's path, "" for the terminal
  bool tmux = false;
};

// Hands choose_clipboard two lookups that answer from the case alone, so the display and helpers
// of the machine running the test play no part. A variable set to "" comes back as an empty
// string, not as nullopt: that an empty DISPLAY counts as none is thus decided by
// choose_clipboard.
Clipboard choose(const ChoiceCase& c) {
  return choose_clipboard(
      [&](std::string_view name) -> std::optional<std::string> {
        const auto it = c.variables.find(std::string(name));
        return it == c.variables.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      [&](std::string_view name) -> std::optional<std::string> {
        if (c.programs.count(std::string(name)) == 0) return std::nullopt;
        return "/bin/" + std::string(name);
      });
}

TEST(ClipboardChoice, WaylandThenXThenTheTerminal) {
  using K = Clipboard::Kind;
  const std::set<std::string> all = {"wl-copy", "wl-paste", "xclip", "xsel"};
  const std::vector<ChoiceCase> cases = {
      {"Wayland first",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       all,
       K::wayland,
       "wl-copy",
       "/bin/wl-copy"},
      {"Wayland needs wl-paste to read back: X then",
       {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}},
       {"wl-copy", "xclip"},
       K::x11,
       "xclip",
       "/bin/xclip"},
      {"xclip before xsel", {{"DISPLAY", ":0"}}, all, K::x11, "xclip", "/bin/xclip"},
      {"xsel without xclip", {{"DISPLAY", ":0"}}, {"xsel"}, K::x11, "xsel", "/bin/xsel"},
      {"an empty DISPLAY is none", {{"DISPLAY", ""}}, all, K::terminal, "", ""},
      {"no display", {}, all, K::terminal, "", ""},
      {"a display without helpers", {{"DISPLAY", ":0"}}, {}, K::terminal, "", ""},
      {"inside tmux", {{"TMUX", "/tmp/tmux-1000/default,42,0"}}, all, K::terminal, "", "", true},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Clipboard b = choose(c);
    EXPECT_EQ(b.kind, c.kind);
    EXPECT_EQ(b.tool, c.tool);
    EXPECT_EQ(b.copy.program, c.copy);
    EXPECT_EQ(b.tmux, c.tmux);
    // The terminal has no helper programs, so paste and clear are checked only where a helper was
    // chosen.
    if (c.kind != K::terminal) {
      EXPECT_FALSE(b.paste.program.empty());
      EXPECT_FALSE(b.clear.program.empty());
    }
  }
}

// The helpers get the display's variables and nothing else of the
// environment.
TEST(ClipboardChoice, TheHelpersEnvironmentIsTheDisplaysAlone) {
  const ChoiceCase c{"",
                     {{"DISPLAY", ":7"},
                      {"XAUTHORITY", "/home/u/.Xauthority"},
                      {"HOME", "/home/u"},
                      {"XDG_RUNTIME_DIR", "/run/user/1000"},
                      {"LD_PRELOAD", "/tmp/evil.so"},
                      {"PATH", "/usr/bin"},
                      {"SECRET", "x"}},
                     {"xclip"},
                     Clipboard::Kind::x11,
                     "xclip",
                     "/bin/xclip"};
  const Clipboard b = choose(c);
  // Compared as sets, so the order of the variables is left open. LD_PRELOAD, PATH and SECRET can
  // be looked up in the case but must not turn up here.
  EXPECT_EQ(std::set<std::string>(b.env.begin(), b.env.end()),
            (std::set<std::string>{"DISPLAY=:7", "XAUTHORITY=/home/u/.Xauthority", "HOME=/home/u",
                                   "XDG_RUNTIME_DIR=/run/user/1000"}));
  EXPECT_EQ(b.copy.args, (std::vector<std::string>{"-selection", "clipboard", "-in"}));
  EXPECT_EQ(b.paste.args, (std::vector<std::string>{"-selection", "clipboard", "-out"}));
}

TEST(Osc52, TheSequenceIsBase64BetweenTheMarks) {
  // The lengths cover each padding: 7 bytes leave one over and end in "==", 2 bytes end in "=", 3
  // bytes need none.
  EXPECT_EQ(osc52_sequence("hunter2", false), "\x1b]52;c;aHVudGVyMg==\a");
  EXPECT_EQ(osc52_sequence("ab", false), "\x1b]52;c;YWI=\a");
  EXPECT_EQ(osc52_sequence("abc", false), "\x1b]52;c;YWJj\a");
  EXPECT_EQ(osc52_sequence("", false), "\x1b]52;c;\a");
  // Bytes that would end the sequence come out as Base64.
  EXPECT_EQ(osc52_sequence("\a\x1b\\", false), "\x1b]52;c;Bxtc\a");
  // For tmux the sequence is wrapped in ESC P "tmux;" and ESC \, and the ESC inside it is doubled
  // so that tmux passes it on rather than ending the wrapper there.
  EXPECT_EQ(osc52_sequence("hunter2", true), "\x1bPtmux;\x1b\x1b]52;c;aHVudGVyMg==\a\x1b\\");
  EXPECT_EQ(osc52_sequence("", true), "\x1bPtmux;\x1b\x1b]52;c;\a\x1b\\");
  const std::string large(100000, 'x');
  const Secret s = osc52_sequence(large, false);
  // 7 bytes of opening, the Base64 and one BEL: for 100000 bytes that is 7 + 33334 * 4 + 1 =
  // 133344, so nothing is cut.
  EXPECT_EQ(s.size(), 7 + (large.size() + 2) / 3 * 4 + 1);
}

}  // namespace
}  // namespace moltenbox
