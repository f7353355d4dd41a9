/*
 * Settles once which clipboard to use, then works from that answer. choose_clipboard fills a
 * Clipboard with ready command lines and an environment; copy_to, holds and clear pass these to
 * run_helper and look up no variable or program again. A terminal board has no commands in it, so
 * osc52_sequence supplies the text to send instead.
 */
#include "cli/clipboard.hpp"

#include <sodium.h>

namespace moltenbox {
namespace {

// Empty counts as unset here, whereas the env list built below keeps a variable that is set but
// empty.
bool set(const Lookup& variable, std::string_view name) {
  const std::optional<std::string> v = variable(name);
  return v && !v->empty();
}

}  // namespace

Clipboard choose_clipboard(const Lookup& variable, const Lookup& program) {
  Clipboard board;
  for (const std::string_view name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "HOME"}) {
    if (const std::optional<std::string> v = variable(name)) {
      board.env.push_back(std::string(name) + "=" + *v);
    }
  }
  if (set(variable, "WAYLAND_DISPLAY")) {
    const std::optional<std::string> copy = program("wl-copy");
    const std::optional<std::string> paste = program("wl-paste");
    // One without the other is no use, since holds needs the paste helper; the choice then falls
    // through to X.
    if (copy && paste) {
      board.kind = Clipboard::Kind::wayland;
      board.tool = "wl-copy";
      // A type given, so that wl-copy does not guess one from the text.
      board.copy = {*copy, {"--type", "text/plain"}};
      board.paste = {*paste, {"--no-newline"}};
      board.clear = {*copy, {"--clear"}};
      return board;
    }
  }
  if (set(variable, "DISPLAY")) {
    if (const std::optional<std::string> xclip = program("xclip")) {
      board.kind = Clipboard::Kind::x11;
      board.tool = "xclip";
      board.copy = {*xclip, {"-selection", "clipboard", "-in"}};
      board.paste = {*xclip, {"-selection", "clipboard", "-out"}};
      // xclip has no way to empty a selection but to own it with nothing.
      board.clear = board.copy;
      return board;
    }
    if (const std::optional<std::string> xsel = program("xsel")) {
      board.kind = Clipboard::Kind::x11;
      board.tool = "xsel";
      board.copy = {*xsel, {"--clipboard", "--input"}};
      board.paste = {*xsel, {"--clipboard", "--output"}};
      board.clear = {*xsel, {"--clipboard", "--clear"}};
      return board;
    }
  }
  // Reached with kind still at its default, terminal, also when a display is set but no helper for
  // it was found.
  board.tmux = set(variable, "TMUX");
  return board;
}

Secret osc52_sequence(std::string_view text, bool tmux) {
  const std::string_view open = tmux ? "\x1bPtmux;\x1b\x1b]52;c;" : "\x1b]52;c;";
  const std::string_view close = tmux ? "\a\x1b\\" : "\a";
  // This length counts the closing NUL: 5 bytes of text give 9, of which 8 are Base64, and empty
  // text gives 1. The second resize drops that byte.
  const std::size_t encoded =
      sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL);
  Secret out;
  // Room for the longest state first, so that the steps below need not move the text to another
  // buffer.
  reserve_wiped(out, open.size() + encoded + close.size());
  out.append(open);
  out.resize(open.size() + encoded);
  // sodium_bin2base64 writes a NUL after the text, within encoded.
  sodium_bin2base64(out.data() + open.size(), encoded,
                    reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(open.size() + encoded - 1);
  out.append(close);
  return out;
}

HelperResult copy_to(const Clipboard& board, std::string_view text) {
  return run_helper(board.copy, board.env, text, nullptr, 0, kHelperWait);
}

bool holds(const Clipboard& board, std::string_view text) {
  Secret now;
  // At most text.size() bytes are wanted back: a clipboard that merely begins with text shows up
  // as output_cut. The sizes are compared before sodium_memcmp, which reads that many bytes from
  // both sides.
  const HelperResult r = run_helper(board.paste, board.env, {}, &now, text.size(), kHelperWait);
  return r.ok() && !r.output_cut && now.size() == text.size() &&
         sodium_memcmp(now.data(), text.data(), text.size()) == 0;
}

HelperResult clear(const Clipboard& board) {
  return run_helper(board.clear, board.env, {}, nullptr, 0, kHelperWait);
}

}  // namespace moltenbox
