#include "cli/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "base/fatal.hpp"
#include "base/hardening.hpp"
#include "base/locked.hpp"
#include "base/messages.hpp"
#include "cli/commands.hpp"
#include "manager/manager.hpp"
#include "resource/session_lock.hpp"

#ifndef MOLTENBOX_VERSION
#define MOLTENBOX_VERSION "unknown"
#endif

namespace moltenbox {
namespace {

constexpr std::string_view kProgram = "moltenbox-cli";
// The usage line of the program, after "moltenbox-cli " as a verb's is.
constexpr std::string_view kGlobalUsage =
    "[-C DIR] [--password-fd N] [--user NAME] COMMAND [OPTIONS] [ARGS]";

void print_overview(Console& out) {
  out.print("usage: moltenbox-cli ", kGlobalUsage, "\n       moltenbox-cli --help | --version\n",
            "       moltenbox-cli COMMAND --help\n\n",
            "Keeps the MOLTENBOX vault in res of the working directory without the menu.\n\n",
            "Options before the command:\n", "  -C DIR            change to DIR first\n",
            "  --password-fd N   read the master password as one line from descriptor N\n",
            "  --user NAME       the master user name (for an account without a verifier)\n",
            "  --unverified-password-ok\n",
            "                    on an account without a verifier, encipher entries under a\n",
            "                    password from a descriptor that cannot be checked\n",
            "  --no-agent        ask the master password even when the agent holds it\n\n",
            "Commands:\n");
  for (const Verb& v : verbs()) {
    std::string name(v.name);
    name.resize(std::max<std::size_t>(10, name.size() + 2), ' ');
    out.print("  ", name, v.summary, "\n");
  }
  out.print(
      "\nExit status: 0 done, 1 refused, damaged or in conflict, 2 usage error, 101 fatal stop.\n");
}

void print_verb_help(Console& out, const Verb& v) {
  out.print("usage: moltenbox-cli ", v.usage, "\n\n", v.summary, ".\n", v.help);
}

// The global options, up to the command.
struct Globals {
  std::optional<std::string> dir;
  std::optional<int> password_fd;
  std::optional<std::string> user;
  bool unverified_ok = false;
  bool help = false;
  bool version = false;
  bool no_agent = false;
  int command = 0;  // argv's index of the command
};

constexpr std::array kGlobalOptions = {
    KnownOption{"", 'C', true},        KnownOption{"password-fd", 0, true},
    KnownOption{"user", 0, true},      KnownOption{"unverified-password-ok", 0, false},
    KnownOption{"no-agent", 0, false}, KnownOption{"help", 'h', false},
    KnownOption{"version", 0, false}};

Globals parse_globals(int argc, char** argv) {
  const Parsed p = parse_leading_options(
      std::span<char* const>(argv, static_cast<std::size_t>(argc)), kGlobalOptions);
  Globals g;
  g.dir = p.get("C");
  if (const auto fd = p.get("password-fd")) g.password_fd = parse_descriptor(*fd, "password-fd");
  g.user = p.get("user");
  g.unverified_ok = p.has("unverified-password-ok");
  g.help = p.has("help");
  g.version = p.has("version");
  g.no_agent = p.has("no-agent");
  g.command = argc - static_cast<int>(p.args.size());
  return g;
}

// A descriptor given for --NAME must be open when the program starts. The
// message names the option alone: a secret typed in the number's place
// must not be shown.
void check_descriptor(const std::string& value, std::string_view option) {
  if (::fcntl(parse_descriptor(value, option), F_GETFD) < 0) {
    throw UsageError{"--" + std::string(option) + " names a descriptor that is not open"};
  }
}

// Why a run cannot go on now: another session holds res.
std::string session_holds(pid_t holder) {
  std::string text(kSessionHolds);
  if (holder > 0) text += " (process " + std::to_string(holder) + ")";
  return text + ": " + std::string(kSessionHoldsAdvice);
}

int usage_failure(Console& out, const UsageError& e, const Verb* verb) {
  out.report(std::string(kProgram) + ": " + e.message + "\nusage: moltenbox-cli " +
             std::string(verb ? verb->usage : kGlobalUsage));
  return kUsageStatus;
}

}  // namespace

int cmd_help(Context& c, const Parsed& p) {
  if (p.args.empty()) {
    print_overview(c.out);
    return 0;
  }
  const Verb* v = p.args.size() == 1 ? find_verb(p.args.front()) : nullptr;
  if (!v) throw UsageError{"no command called \"" + p.args.front() + "\""};
  print_verb_help(c.out, *v);
  return 0;
}

int run_cli(Console& out, int argc, char** argv, bool output_closed) {
  const Verb* verb = nullptr;
  try {
    try {
      const Globals g = parse_globals(argc, argv);
      if (g.version) {
        out.print("moltenbox-cli ", MOLTENBOX_VERSION, "\n");
        out.flush();
        return 0;
      }
      if (g.help || g.command >= argc) {
        if (!g.help) throw UsageError{"no command given"};
        print_overview(out);
        out.flush();
        return 0;
      }
      verb = find_verb(argv[g.command]);
      if (!verb) throw UsageError{"no command called \"" + std::string(argv[g.command]) + "\""};
      const Parsed parsed = parse_options(
          std::span<char* const>(argv + g.command, static_cast<std::size_t>(argc - g.command)),
          verb->options);
      if (parsed.has("help")) {
        print_verb_help(out, *verb);
        out.flush();
        return 0;
      }
      // Checked before anything is opened here, which could take the number.
      for (const auto& [option, value] : parsed.options) {
        if (option.ends_with("-fd")) check_descriptor(value, option);
      }
      if (g.password_fd) check_descriptor(std::to_string(*g.password_fd), "password-fd");
      if (g.dir && ::chdir(g.dir->c_str()) != 0) {
        throw UsageError{std::string(kCannotChangeTo) + *g.dir + ": " + std::strerror(errno)};
      }
      harden_process();
      lock_stack();
      Prompter prompter(g.password_fd, g.user, g.unverified_ok);
      prompter.set_agent(!g.no_agent);
      Context context{out, prompter, output_closed};
      int status = 0;
      pid_t holder = 0;
      if (verb->lock == VerbLock::reader) {
        // Beside any session: the files are held still from the login to
        // the end of the reading, then let go.
        std::optional<SessionLock> lock =
            SessionLock::try_acquire_reader("res", kResFiles, {kVaultPath}, holder);
        if (!lock) throw Refusal{session_holds(holder)};
        prompter.reads_through(
            [&lock] {
              pid_t waited_for = 0;
              if (!lock->start_reading(kResFiles, {kVaultPath}, waited_for))
                throw Refusal{session_holds(waited_for)};
            },
            [&lock] { lock->stop_reading(); });
        status = verb->run(context, parsed);
        prompter.end_reading();
      } else if (verb->lock == VerbLock::session) {
        // Held until the end: one session per vault, as the program. A
        // restore of an account without entries removes the vault.
        const std::optional<SessionLock> lock =
            SessionLock::try_acquire("res", kResFiles, {kVaultPath}, holder);
        if (!lock) throw Refusal{session_holds(holder)};
        status = verb->run(context, parsed);
      } else {
        status = verb->run(context, parsed);
      }
      out.flush();
      return status;
    } catch (const UsageError& e) {
      return usage_failure(out, e, verb);
    } catch (const Refusal& e) {
      out.report(e.prefix == Refusal::Prefix::none ? e.message
                                                   : std::string(kProgram) + ": " + e.message);
      return kRefusedStatus;
    }
  } catch (const FatalError& e) {
    out.report(e.what());
  } catch (const std::bad_alloc&) {
    out.report(kOutOfMemory);
  } catch (const std::exception& e) {
    out.report(e.what());
  }
  return kFatalStatus;
}

}  // namespace moltenbox
