#pragma once

namespace moltenbox {

// Keeps a crash or another process of the same user from reading the
// plaintext vault out of this process: no core dumps, not dumpable (which
// also closes /proc/PID/mem to the user's other processes). Best effort: a
// sandbox that refuses it does not stop the program.
void harden_process() noexcept;

}  // namespace moltenbox
