// moltenbox-cli's verbs: one table entry each (name, usage line, help text,
// options and the function that runs it), and the run of the whole
// program.
//
// Exit status: 0 done; 1 refused (a password, a missing or shared entry, a
// check that found damage, a folder that is there already, a copy that
// does not belong together) or a merge with conflicts; 2 a usage error,
// with the verb's usage line; 101 a fatal stop, with the program's own
// message. Standard output carries
// only the verb's data; prompts go to the terminal, messages to standard
// error, and so does the word that a change is made, whose failure to be
// written does not change the status.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "cli/session.hpp"
#include "interface/console.hpp"

namespace moltenbox {

inline constexpr int kRefusedStatus = 1;
inline constexpr int kUsageStatus = 2;

// What a verb works with: standard output and the session's inputs.
struct Context {
  Console& out;
  Session& session;
  // Standard output was closed when the program started (it is /dev/null
  // now, so that no file takes its number).
  bool output_closed = false;
};

struct Verb {
  std::string_view name;
  std::string_view usage;    // after "moltenbox-cli "
  std::string_view summary;  // one line, for the overview
  std::string_view help;     // the rest of "moltenbox-cli VERB --help"
  std::span<const KnownOption> options;
  int (*run)(Context& context, const Parsed& parsed);
  bool locks = true;  // holds the session lock while it runs
  // Reads res only: runs beside a session, holding the files still only
  // while it reads them (see SessionLock::try_acquire_reader).
  bool reads_only = false;
};

struct Manager;

// The entry a verb works on: a name as the view page matches it, or
// --number.
struct EntryChoice {
  std::optional<std::string> name;
  std::size_t number = 0;  // from 1, when no name
};

// The entry's argument (a name, which extra_args arguments follow) or
// --number, checked before any prompt; UsageError.
[[nodiscard]] EntryChoice entry_choice(const Parsed& p, std::size_t extra_args);

// The position (from 0) of the chosen entry; Refusal when there is none. A
// name several entries share: the first, with a line on standard error, or
// a Refusal when exclusive.
[[nodiscard]] std::size_t choose(Context& c, const Manager& m, const EntryChoice& choice,
                                 bool exclusive);

// Every verb, in the order the overview lists them.
[[nodiscard]] std::span<const Verb> verbs() noexcept;

// The verb called name, or nullptr.
[[nodiscard]] const Verb* find_verb(std::string_view name) noexcept;

// The whole program on argv; returns the exit status. out is standard
// output; messages go to out's error descriptor. output_closed: standard
// output was closed at the start.
[[nodiscard]] int run_cli(Console& out, int argc, char** argv, bool output_closed = false);

}  // namespace moltenbox
