#include "cli/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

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
            "Options before the command (all but --help and --version may follow it too):\n",
            "  -C DIR            change to DIR first (without it, to $MOLTENBOX_DIR if set)\n",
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

// The global options, before the command and after it.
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

// The ones that shape a run, which may follow the command as well: --help
// after it is the command's own, and --version has nothing to do there.
constexpr std::size_t kGlobalsAfter = 5;

// Whether the verb has an option of o's name or letter: after the command
// it is the verb's (edit's --user is the entry's user name).
bool shadows(const Verb& verb, const KnownOption& o) {
  return std::any_of(verb.options.begin(), verb.options.end(), [&](const KnownOption& v) {
    return (!o.name.empty() && v.name == o.name) || (o.letter != 0 && v.letter == o.letter);
  });
}

// "--name", or "-C" for a letter alone.
std::string shown(const KnownOption& o) {
  return o.name.empty() ? std::string("-") + o.letter : "--" + std::string(o.name);
}

std::string key(const KnownOption& o) {
  return o.name.empty() ? std::string(1, o.letter) : std::string(o.name);
}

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

// The global options given after the command, taken out of parsed into g.
// One given both before and after is a usage error, whatever the values:
// a wrapper's option and the user's own, and no telling which one is meant.
void take_globals_after(const Verb& verb, Parsed& parsed, Globals& g) {
  const auto given_before = [&g](std::string_view k) {
    if (k == "C") return g.dir.has_value();
    if (k == "password-fd") return g.password_fd.has_value();
    if (k == "user") return g.user.has_value();
    if (k == "unverified-password-ok") return g.unverified_ok;
    return g.no_agent;
  };
  for (std::size_t i = 0; i < kGlobalsAfter; ++i) {
    const KnownOption& o = kGlobalOptions[i];
    if (shadows(verb, o)) continue;
    const auto it = parsed.options.find(key(o));
    if (it == parsed.options.end()) continue;
    if (given_before(it->first)) {
      throw UsageError{"option " + shown(o) + std::string(kGivenBeforeAndAfter)};
    }
    const std::string& v = it->second;
    if (it->first == "C") g.dir = v;
    if (it->first == "password-fd") g.password_fd = parse_descriptor(v, "password-fd");
    if (it->first == "user") g.user = v;
    if (it->first == "unverified-password-ok") g.unverified_ok = true;
    if (it->first == "no-agent") g.no_agent = true;
    parsed.options.erase(it);
  }
}

// The folder to work in: -C's, else MOLTENBOX_DIR's when it is set and not
// empty, else none (the working directory). The variable must name the
// folder by an absolute path: a relative one would name another folder in
// every directory a command is started from.
struct WorkFolder {
  std::optional<std::string> dir;
  bool from_environment = false;
};

WorkFolder work_folder(const Globals& g) {
  if (g.dir) return {g.dir, false};
  const char* v = std::getenv(kDirVariable.data());
  if (v == nullptr || *v == 0) return {};
  if (*v != '/') throw UsageError{std::string(kDirVariable) + std::string(kDirNotAbsolute)};
  return {std::string(v), true};
}

// With the folder from the environment, the files and folders that the
// command line names stay those of the folder it was typed in: each
// relative one is made absolute before the change of folder. (-C moves
// them with it, as git's -C does: that one is typed on the same line.)
void keep_paths_here(const Verb& verb, Parsed& parsed) {
  std::string here;
  const auto absolute = [&here](std::string& path) {
    if (path.empty() || path.front() == '/') return;
    if (here.empty()) {
      char* cwd = ::getcwd(nullptr, 0);
      if (cwd == nullptr) {
        throw UsageError{std::string(kNoWorkingFolder) + std::strerror(errno)};
      }
      here = cwd;
      std::free(cwd);  // NOLINT(cppcoreguidelines-no-malloc): getcwd's own
    }
    path = here + (here.back() == '/' ? "" : "/") + path;
  };
  if (verb.path_arguments) {
    for (std::string& a : parsed.args) absolute(a);
  }
  for (const KnownOption& o : verb.options) {
    if (!o.path) continue;
    if (const auto it = parsed.options.find(key(o)); it != parsed.options.end()) {
      absolute(it->second);
    }
  }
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

std::vector<KnownOption> options_after(const Verb& verb) {
  std::vector<KnownOption> out(verb.options.begin(), verb.options.end());
  for (std::size_t i = 0; i < kGlobalsAfter; ++i) {
    if (!shadows(verb, kGlobalOptions[i])) out.push_back(kGlobalOptions[i]);
  }
  return out;
}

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
      Globals g = parse_globals(argc, argv);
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
      Parsed parsed = parse_options(
          std::span<char* const>(argv + g.command, static_cast<std::size_t>(argc - g.command)),
          options_after(*verb));
      take_globals_after(*verb, parsed, g);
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
      const WorkFolder folder = work_folder(g);
      if (folder.from_environment) keep_paths_here(*verb, parsed);
      if (folder.dir && ::chdir(folder.dir->c_str()) != 0) {
        throw UsageError{std::string(kCannotChangeTo) + *folder.dir +
                         (folder.from_environment ? " (" + std::string(kDirVariable) + ")" : "") +
                         ": " + std::strerror(errno)};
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
