// The two stages of a run and the run itself: the account stage, repeated
// until the profile is verified, then the menu stage until the user quits.
//
// main() only builds the console on the standard descriptors and calls
// run_program(); everything else lives here, where tests can reach it.
#pragma once

#include "auth/auth.hpp"
#include "interface/console.hpp"

namespace moltenbox {

// Login when the account file exists, registration otherwise; the profile
// is replaced by the result.
void stage_authorize(Console& console, Auth& auth_profile);

// Builds the vault under the profile's key and runs the main menu until "5".
void stage_manager(Console& console, Auth& auth_profile);

// The whole program: hardening, the session lock, both stages. Returns the
// exit status: 0 after quitting and the other ends of status 0, 101 after a
// fatal stop, whose text has gone to the console's error descriptor.
[[nodiscard]] int run_program(Console& console);

}  // namespace moltenbox
