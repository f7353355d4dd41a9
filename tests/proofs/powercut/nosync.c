// Preloaded into the recorded session by the power-cut proof's own check:
// every request for stable storage does nothing and reports success, so the
// proof must find the saves that a power cut then loses.
#define _GNU_SOURCE
#include <unistd.h>

int fsync(int fd) {
  (void)fd;
  return 0;
}

int fdatasync(int fd) {
  (void)fd;
  return 0;
}

int syncfs(int fd) {
  (void)fd;
  return 0;
}

void sync(void) {}
