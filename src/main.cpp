// The entry point: the console on the standard descriptors, then the run.
// The command line and the environment are not read.
#include <unistd.h>

#include "console.hpp"
#include "fatal.hpp"
#include "stages.hpp"

int main() {
  // First of all, so that no descriptor opened later is taken for one of
  // them.
  const int no_null = moltenbox::open_standard_descriptors();
  moltenbox::Console console(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  try {
    if (no_null != 0) moltenbox::fatal_errno(moltenbox::kNoDevNull, no_null);
    return moltenbox::run_program(console);
  } catch (const moltenbox::FatalError& e) {
    // A stop outside the run: no /dev/null, or the last flush of standard
    // output failed.
    console.report(e.what());
    return moltenbox::kFatalStatus;
  }
}
