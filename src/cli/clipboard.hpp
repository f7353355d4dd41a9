// The clipboard moltenbox-cli copies to, and how: which of Wayland, X or the
// terminal, the helper programs that reach the first two, and the OSC 52
// sequence that asks the terminal. choose_clipboard and the sequences are
// pure; copy_to, holds and clear run the helpers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"
#include "cli/helper_process.hpp"

namespace moltenbox {

struct Clipboard {
  enum class Kind { wayland, x11, terminal };
  Kind kind = Kind::terminal;
  std::string tool;  // the helper named in messages: wl-copy, xclip or xsel
  // wayland and x11: copy takes the text on standard input; paste writes
  // what the clipboard holds; clear empties it (given no input).
  Helper copy;
  Helper paste;
  Helper clear;
  std::vector<std::string> env;  // the helpers' whole environment
  bool tmux = false;             // terminal: inside tmux
};

// A lookup by name: an environment variable's value, or a program's
// absolute path; nothing when unset or not found.
using Lookup = std::function<std::optional<std::string>(std::string_view)>;

// The clipboard to use, the first of:
// - Wayland: WAYLAND_DISPLAY set (not empty) and both wl-copy and wl-paste
//   found;
// - X: DISPLAY set and xclip found, else xsel;
// - the terminal, through OSC 52 (tmux when TMUX is set).
// The helpers' environment holds only those of DISPLAY, WAYLAND_DISPLAY,
// XAUTHORITY, XDG_RUNTIME_DIR and HOME that are set (HOME for the X
// authority file, ~/.Xauthority, when XAUTHORITY is not set).
[[nodiscard]] Clipboard choose_clipboard(const Lookup& variable, const Lookup& program);

// The OSC 52 sequence that puts text on the terminal's clipboard (the
// selection "c"): ESC ] 52 ; c ; BASE64 BEL, BASE64 being text in standard
// Base64 with padding. Empty text gives the sequence that empties the
// clipboard. Inside tmux it is wrapped in tmux's passthrough, ESC P tmux ;
// ... ESC \, with its ESC doubled; tmux 3.3 and later forward that only
// with "set -g allow-passthrough on".
[[nodiscard]] Secret osc52_sequence(std::string_view text, bool tmux);

// How long a helper may take before it is given up.
inline constexpr std::chrono::seconds kHelperWait{10};

// Puts text on a wayland or x11 clipboard through its copy helper.
[[nodiscard]] HelperResult copy_to(const Clipboard& board, std::string_view text);

// Whether a wayland or x11 clipboard holds text exactly: read back through
// its paste helper into a Secret and compared with sodium_memcmp. False
// when the helper fails.
[[nodiscard]] bool holds(const Clipboard& board, std::string_view text);

// Empties a wayland or x11 clipboard.
[[nodiscard]] HelperResult clear(const Clipboard& board);

}  // namespace moltenbox
