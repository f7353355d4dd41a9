// libsodium's start, checked in one place for every user of it (the
// verifier, the generator).
#pragma once

namespace moltenbox {

// Starts libsodium if it has not started yet; cheap after the first call.
// Fatal stop "Failed to initialise libsodium: no random source" when it
// cannot start.
void require_sodium();

}  // namespace moltenbox
