// Preloaded into moltenbox-cli by cli_writers.sh: another program that
// writes res at an exact moment of a change. Right before the first
// sync_file_range(2) of the run, which a change makes as the first bytes of
// its first new file are written (after the login, the load of the vault
// and every answer), the shell command MEANWHILE is run to its end, without
// this shim, and the run goes on. A command that fails ends the run with
// status 97.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* command;

// Taken at the start: the program may drop its environment.
__attribute__((constructor)) static void take_command(void) {
  const char* c = getenv("MEANWHILE");
  if (c != NULL) command = strdup(c);
  unsetenv("LD_PRELOAD");
}

typedef int (*sync_file_range_fn)(int, off64_t, off64_t, unsigned int);

int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  static sync_file_range_fn next;
  static int done;
  if (next == NULL) next = (sync_file_range_fn)dlsym(RTLD_NEXT, "sync_file_range");
  if (!done && command != NULL) {
    done = 1;
    if (system(command) != 0) _exit(97);
  }
  return next(fd, offset, nbytes, flags);
}
