// moltenbox-cli's agent verbs, as entries of the verb table (see
// commands.hpp) over agent/client.hpp: unlock hands the master password to
// the agent, lock takes it back.
#pragma once

#include <array>

#include "cli/verb.hpp"

namespace moltenbox {

// unlock [--timeout DURATION]: logs in as every verb does, but always asks
// the password, and hands it to the agent for this res, in place of any it
// held, for at most DURATION (default 2h) and 10 minutes unused.
[[nodiscard]] int cmd_unlock(Context& c, const Parsed& p);

// lock [--all]: the agent forgets this res's password (with --all, every
// one). Asks nothing and takes no lock, so that it works while a session
// holds res.
[[nodiscard]] int cmd_lock(Context& c, const Parsed& p);

inline constexpr std::array kUnlockOptions = {KnownOption{"timeout", 0, true}};
inline constexpr std::array kLockOptions = {KnownOption{"all", 0, false}};

inline constexpr Verb kUnlockVerb{
    "unlock",
    "unlock [--timeout DURATION]",
    "Hand the master password to the agent for a while",
    "Asks the master password once (at the terminal or from --password-fd), checks it\n"
    "as a login does, and hands it to the agent, a process of yours that holds it for\n"
    "this res. Until it forgets it, the commands run on res without asking it. It is\n"
    "forgotten after 10 minutes unused, after DURATION at most (90s, 10m, 2h; the\n"
    "default 2h, the longest 24h), when the account changes (passwd, restore), and by\n"
    "lock.\n",
    kUnlockOptions,
    cmd_unlock};

inline constexpr Verb kLockVerb{
    "lock",
    "lock [--all]",
    "Make the agent forget the master password",
    "The agent forgets this res's master password at once; with --all, every one it\n"
    "holds. Nothing is asked. The agent ends when it holds none.\n",
    kLockOptions,
    cmd_lock,
    VerbLock::none};

}  // namespace moltenbox
