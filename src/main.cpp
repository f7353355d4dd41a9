// The entry point: the console on the standard descriptors, then the run.
// The command line and the environment are not read.
#include <unistd.h>

#include "console.hpp"
#include "stages.hpp"

int main() {
  moltenbox::Console console(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  return moltenbox::run_program(console);
}
