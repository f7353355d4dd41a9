// The run of moltenbox-cli: the options before the command, the help, the
// dispatch to the verb of the table (see commands.hpp) under the hold on
// res its record asks for, and the mapping of how it ended to the exit
// status (see verb.hpp).
#pragma once

#include <vector>

#include "cli/verb.hpp"
#include "interface/console.hpp"

namespace moltenbox {

// help [COMMAND]: the overview, or one verb's help.
[[nodiscard]] int cmd_help(Context& c, const Parsed& p);

inline constexpr Verb kHelpVerb{"help",   "help [COMMAND]", "Show the help of a command", "", {},
                                cmd_help, VerbLock::none};

// The options verb takes after its name: its own, then the global options
// that may follow the command too, but for one whose name or letter the
// verb has itself.
[[nodiscard]] std::vector<KnownOption> options_after(const Verb& verb);

// The whole program on argv; returns the exit status. out is standard
// output; messages go to out's error descriptor. output_closed: standard
// output was closed at the start.
[[nodiscard]] int run_cli(Console& out, int argc, char** argv, bool output_closed = false);

}  // namespace moltenbox
