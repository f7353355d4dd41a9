/*
 * Gives the agent the master password's key, or makes it forget what it holds. Both verbs name an
 * account by the identity that current_res_identity reads from res, so a key is stored and
 * forgotten under the same identity. Unlocking depends on its order: identity, login, identity
 * again, then the store.
 */
#include "cli/agent_verbs.hpp"

#include <algorithm>
#include <string>

#include "agent/client.hpp"
#include "agent/identity.hpp"
#include "agent/protocol.hpp"
#include "base/messages.hpp"

namespace moltenbox {

int cmd_unlock(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"unlock takes no arguments"};
  std::uint32_t longest = kDefaultLongest;
  if (const auto t = p.get("timeout")) {
    const std::optional<std::uint32_t> d = parse_duration(*t);
    if (!d) {
      throw UsageError{"--timeout takes a time from 1s to 24h such as 90s, 10m or 2h, not \"" + *t +
                       "\""};
    }
    longest = *d;
  }
  // Taken before the login so that it can be compared with the one read after it; together they
  // bracket the time in which the key is checked.
  const std::optional<ResIdentity> before = current_res_identity();
  // Always asked: unlocking is where the password is given.
  c.prompter.set_agent(false);
  const Auth auth = c.prompter.login();
  const std::optional<ResIdentity> res = current_res_identity();
  // A missing identity on either side counts as a change. Without this, a key checked against one
  // account could be stored under the identity of another.
  if (!before || !res || *before != *res) {
    throw Refusal{std::string(kAgentNotGiven) + ": the account files changed meanwhile"};
  }
  const AgentStored stored = agent_store(*res, auth.key, longest);
  if (!stored.ok) throw Refusal{std::string(kAgentNotGiven) + ": " + stored.problem};
  // A limit no longer than the idle time runs out first, so 90s is reported alone, while the
  // default 2h is reported along with the idle time.
  const std::string when = longest <= kDefaultIdle
                               ? "in " + duration_text(longest)
                               : "after " + duration_text(kDefaultIdle) + " unused, " +
                                     duration_text(longest) + " at most";
  c.out.print("Unlocked res: the agent forgets its master password ", when, "\n");
  return 0;
}

int cmd_lock(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"lock takes no arguments"};
  if (p.has("all")) {
    const std::optional<std::uint32_t> forgot = agent_forget_all();
    if (!forgot) {
      c.out.print("No agent is running: no password is held\n");
    } else {
      c.out.print("Locked: the agent forgot ", std::to_string(*forgot),
                  *forgot == 1 ? " password\n" : " passwords\n");
    }
    return 0;
  }
  const std::optional<ResIdentity> res = current_res_identity();
  // With no identity there is nothing to ask the agent about; that case, an empty answer and a
  // false one all end in the same message and status 0.
  const std::optional<bool> forgot = res ? agent_forget(*res) : std::nullopt;
  if (forgot && *forgot) {
    c.out.print("Locked res: the agent forgot its master password\n");
  } else {
    c.out.print("The agent holds no password for res\n");
  }
  return 0;
}

}  // namespace moltenbox
