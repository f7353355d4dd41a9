// moltenbox-cli's clip: an entry's field put on the clipboard, and cleared
// from it later by a process of its own, as an entry of the verb table (see
// commands.hpp) over clipboard.hpp.
//
// The process that clears the clipboard is started before the login, so
// that it holds nothing of the vault, the master password or the key: it
// is given only the text put on the clipboard, through a pipe, into locked
// memory. It waits the time asked on the boot clock (a suspended machine
// counts the time it slept), reads the clipboard back through the paste
// helper and empties it only when it still holds that text, byte for byte.
// The terminal's clipboard (OSC 52) cannot be read back: it is emptied
// whatever it then holds, and that process is given no text at all. The
// text is sent to it before the copy, so a copy that this run does not
// live to report is cleared all the same; a copy that fails tells it so.
#pragma once

#include <array>

#include "cli/verb.hpp"

namespace moltenbox {

// clip (NAME | --number N) [--field passphrase|user|name] [--timeout SECONDS]
[[nodiscard]] int cmd_clip(Context& c, const Parsed& p);

inline constexpr std::array kClipOptions = {KnownOption{"number", 'n', true},
                                            KnownOption{"field", 0, true},
                                            KnownOption{"timeout", 0, true}};

inline constexpr Verb kClipVerb{
    "clip",
    "clip (NAME | --number N) [--field passphrase|user|name] [--timeout SECONDS]",
    "Put an entry's passphrase on the clipboard for a while",
    "Puts the passphrase (or with --field the user name or the name) on the clipboard\n"
    "and returns at once; a process left behind clears it after SECONDS (--timeout,\n"
    "45 by default, 0 for never, at most 86400) if the clipboard still holds it. The\n"
    "clipboard is Wayland's (WAYLAND_DISPLAY set, wl-copy and wl-paste), else X's\n"
    "(DISPLAY set, xclip or else xsel), else the terminal's through OSC 52, wrapped in\n"
    "tmux's passthrough inside tmux; that one cannot be read back, so it is emptied\n"
    "whatever it then holds. The text reaches the helper through a pipe, never on\n"
    "its command line. NAME and --number choose the entry as for show.\n",
    kClipOptions,
    cmd_clip,
    VerbLock::reader};

}  // namespace moltenbox
