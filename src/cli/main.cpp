// moltenbox-cli's entry point: the console on the standard descriptors, then
// the run of the command line. The environment is read for MOLTENBOX_DIR
// (cli/run.cpp), by clip (the display and its helpers, see
// cli/clipboard.hpp) and for the agent's folder (agent/folder.hpp); never
// for a secret.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/server.hpp"
#include "base/fatal.hpp"
#include "cli/run.hpp"
#include "interface/console.hpp"

int main(int argc, char** argv) {
  // moltenbox-cli unlock runs this binary again as its agent.
  if (moltenbox::is_agent_invocation(argc, argv)) return moltenbox::run_agent(3);
  // Buffers of a megabyte and more come and go through a run (the pieces of
  // a file, the lists of entries, the tables of a check): kept in the heap
  // when freed, the next one reuses their pages instead of faulting fresh
  // ones in. Secrets are wiped before their buffers are freed.
  static_cast<void>(::mallopt(M_MMAP_THRESHOLD, 32 << 20));
  static_cast<void>(::mallopt(M_TRIM_THRESHOLD, 64 << 20));
  // Before /dev/null stands in for it: data for a closed standard output
  // would be lost without a word.
  const bool output_closed = ::fcntl(STDOUT_FILENO, F_GETFD) < 0 && errno == EBADF;
  // First of all, so that no descriptor opened later is taken for one of
  // them.
  const int no_null = moltenbox::open_standard_descriptors();
  moltenbox::Console console(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  if (no_null != 0) {
    console.report(std::string(moltenbox::kNoDevNull) + ": " + std::strerror(no_null));
    return moltenbox::kFatalStatus;
  }
  return moltenbox::run_cli(console, argc, argv, output_closed);
}
