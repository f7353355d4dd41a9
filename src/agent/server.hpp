// The agent: a process of the user's that holds master passwords for a
// while (agent/entries.hpp) and hands them to the user's own processes over
// a UNIX socket in the agent's folder (agent/folder.hpp).
//
// moltenbox-cli unlock starts it (agent/client.hpp) by running its own
// binary again as "moltenbox-agent --serve", in a session of its own, with
// /dev/null as its standard descriptors and a pipe as descriptor 3. The
// agent then:
// - is not dumpable and makes no core (so no other process of the user can
//   read its memory either), and locks its memory: all of it with
//   mlockall(2) where the limit allows, else the pages of the passwords and
//   of the messages that carry them;
// - takes an flock(2) on its folder, which only one agent at a time holds;
//   a socket left behind by an agent that was killed is then known to be
//   stale and is replaced (a connect to it is refused), nothing else is;
// - writes 'R' on descriptor 3 once it listens ('A' when another agent
//   already does, and ends), and closes it;
// - answers each connection whose peer (SO_PEERCRED) is the user, at the
//   time of the connection; any other is closed unanswered;
// - ends, removing its socket, when it holds no password (and so when the
//   first has not come within a few seconds of its start), and on SIGTERM,
//   SIGINT or SIGHUP. Every password is wiped on the way out.
#pragma once

namespace moltenbox {

inline constexpr const char* kAgentArgv0 = "moltenbox-agent";
inline constexpr const char* kAgentServe = "--serve";

// True when argv is the agent's.
[[nodiscard]] bool is_agent_invocation(int argc, char** argv) noexcept;

// Runs the agent as above, reporting on ready_fd; returns its exit status
// (0 when it ended as it should, 1 when it could not start).
[[nodiscard]] int run_agent(int ready_fd);

}  // namespace moltenbox
