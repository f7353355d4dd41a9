// The identity of res that the agent's entries are kept under and checked
// against, as this run sees it.
#pragma once

#include <optional>

#include "agent/protocol.hpp"

namespace moltenbox {

// res's directory (through the session's hold on it when there is one, else
// by its name) and its account files res/auth.dat and res/auth.hash after
// the user's own links, as they are now; nothing when res cannot be looked
// at.
[[nodiscard]] std::optional<ResIdentity> current_res_identity();

}  // namespace moltenbox
