// Asking the agent (agent/server.hpp), and the calls moltenbox-cli makes of
// it. Each call is one connection to the agent's socket in the user's
// agent folder (agent/folder.hpp), given up after a few seconds; a folder
// that breaks its rules, a peer that is not the user, or a reply that is no
// message counts as no agent at all, so that a caller falls back to asking
// the password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/protocol.hpp"
#include "base/secret.hpp"

namespace moltenbox {

// The agent's reply to request, or nothing when no agent answered in time.
[[nodiscard]] std::optional<AgentReply> ask_agent(const AgentRequest& request);

// The master password the agent holds for res, when res's account files
// are those it was unlocked against; an agent that holds it for other
// files forgets it.
[[nodiscard]] std::optional<Secret> agent_password(const ResIdentity& res);

// Hands password for res to the agent, which keeps it for at most
// longest_s seconds and idle_s seconds unused, in place of any it held
// for res. Starts the agent when none runs: the running program must be one
// whose main() runs the agent for is_agent_invocation. The problem, when it
// did not take it.
struct AgentStored {
  bool ok = false;
  std::string problem;
};
[[nodiscard]] AgentStored agent_store(const ResIdentity& res, const Secret& password,
                                      std::uint32_t longest_s, std::uint32_t idle_s = kDefaultIdle);

// Forgets res's password: whether the agent held one, or nothing when no
// agent runs.
[[nodiscard]] std::optional<bool> agent_forget(const ResIdentity& res);

// Forgets every password: how many the agent held, or nothing when no
// agent runs.
[[nodiscard]] std::optional<std::uint32_t> agent_forget_all();

// The running agent's process and the count of passwords it holds.
struct AgentStatus {
  std::uint32_t pid = 0;
  std::uint32_t entries = 0;
};
[[nodiscard]] std::optional<AgentStatus> agent_status();

}  // namespace moltenbox
