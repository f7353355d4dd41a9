// A verb of moltenbox-cli as the table holds it (see commands.hpp), what it
// gets when it runs, and what its run may end with.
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
#include <span>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "cli/options.hpp"
#include "cli/prompter.hpp"
#include "interface/console.hpp"
#include "manager/manager.hpp"
#include "transfer/json.hpp"

namespace moltenbox {

inline constexpr int kRefusedStatus = 1;
inline constexpr int kUsageStatus = 2;

// What a verb works with: standard output and the asker of its secrets.
struct Context {
  Console& out;
  Prompter& prompter;
  // Standard output was closed when the program started (it is /dev/null
  // now, so that no file takes its number).
  bool output_closed = false;
};

// How a verb holds res while it runs.
enum class VerbLock {
  none,     // not at all: it does not touch res's files
  session,  // the session lock, to the end: one session per vault, as the program
  // Beside any session, the files held still only while it reads them (see
  // SessionLock::try_acquire_reader): for a verb that reads res only.
  reader,
};

struct Verb {
  std::string_view name;
  std::string_view usage;    // after "moltenbox-cli "
  std::string_view summary;  // one line, for the overview
  std::string_view help;     // the rest of "moltenbox-cli VERB --help"
  std::span<const KnownOption> options;
  int (*run)(Context& context, const Parsed& parsed);
  VerbLock lock = VerbLock::session;
  // Its arguments are files or folders named from where the command was
  // started.
  bool path_arguments = false;
};

// "moltenbox-cli: text" on standard error.
void warn(Context& c, std::string_view text);

// The vault under auth's key, as the session's login left it. records:
// kept for a verb that changes a few entries and saves (see Records).
[[nodiscard]] Manager load_vault(const Auth& auth, Records records = Records::dropped);

// JSON shown at a terminal escapes the controls that JSON itself allows raw.
[[nodiscard]] JsonFor json_for(const Console& out) noexcept;

// "1 entry", "2 entries".
[[nodiscard]] std::string count_text(std::size_t n, std::string_view one, std::string_view many);

// The local time as YYYYMMDD-HHMMSS, for the name of a copy kept beside
// the vault (keep_dated_copy).
[[nodiscard]] std::string local_stamp();

// How a change that asks first goes on (remove, restore, import): --yes
// skips the question, which scripts give; when standard input is a
// terminal someone typed the command, and is asked there; otherwise
// nobody is there to answer, and the verb decides.
enum class Confirmation { given, ask, no_terminal };
[[nodiscard]] Confirmation confirmation(const Parsed& p) noexcept;

// The descriptor that the option given as --option names.
[[nodiscard]] int descriptor(const Parsed& p, std::string_view option);

}  // namespace moltenbox
