// Where the agent's socket lives: a folder only the user can reach, the
// folder "moltenbox" in $XDG_RUNTIME_DIR or, when that is unset or not an
// absolute path, "/tmp/moltenbox-UID".
//
// The rules, checked on the open folder every time: it is a directory
// reached by no link, it is the user's own, and group and others have no
// access to it at all. Its parent is the user's own (or root's) and nobody
// else may write it, or, like /tmp, root's with the sticky bit, so that
// nobody else can rename or replace the folder in it. A folder that breaks
// a rule is never used, nor repaired: its problem says why.
#pragma once

#include <sys/un.h>

#include <string>

#include "base/unique_fd.hpp"

namespace moltenbox {

inline constexpr const char* kAgentSocketName = "socket";

struct AgentFolder {
  UniqueFd dir;         // open when usable
  std::string path;     // for messages
  std::string problem;  // why it is not usable; empty when it is, or when
                        // it is only missing
};

// The user's agent folder; made with mode 0700 first when make is set.
[[nodiscard]] AgentFolder open_agent_folder(bool make);

// The same rules for the folder name in base. sticky_parent: base may be
// root's and writable by all when it has the sticky bit, as /tmp.
[[nodiscard]] AgentFolder open_agent_folder_in(const std::string& base, const std::string& name,
                                               bool sticky_parent, bool make);

// The address of the socket in the open folder dir: through /proc/self/fd,
// so that it is the folder that was checked, whatever its path says now.
[[nodiscard]] sockaddr_un agent_socket_address(int dir);

}  // namespace moltenbox
