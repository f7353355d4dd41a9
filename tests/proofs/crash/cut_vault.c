// Preloaded into the program by vault_writers.sh: another writer that cuts
// the vault short at an exact moment of its load. Before the Nth call of
// CUT_CALL ("pread" for the reads of the file, "madvise" for the moments
// the load lets memory go while it deciphers), the file CUT_PATH is
// truncated to CUT_SIZE bytes. CUT_COUNT, when set, names a file that gets
// the number of calls of each kind at exit, so that the script knows the
// moments there are.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

static long preads, madvises;

static void maybe_cut(const char* call, long n) {
  const char* want = getenv("CUT_CALL");
  const char* at = getenv("CUT_AT");
  const char* path = getenv("CUT_PATH");
  if (want == NULL || at == NULL || path == NULL || strcmp(want, call) != 0) return;
  if (atol(at) != n) return;
  const char* size = getenv("CUT_SIZE");
  if (truncate(path, size != NULL ? atol(size) : 0) != 0) _exit(97);
}

typedef ssize_t (*pread_fn)(int, void*, size_t, off_t);

static ssize_t real_pread(int fd, void* buf, size_t count, off_t offset) {
  static pread_fn next;
  if (next == NULL) next = (pread_fn)dlsym(RTLD_NEXT, "pread64");
  return next(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  maybe_cut("pread", ++preads);
  return real_pread(fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  return pread64(fd, buf, count, offset);
}

typedef int (*madvise_fn)(void*, size_t, int);

int madvise(void* addr, size_t length, int advice) {
  static madvise_fn next;
  if (next == NULL) next = (madvise_fn)dlsym(RTLD_NEXT, "madvise");
  if (advice == MADV_DONTNEED) maybe_cut("madvise", ++madvises);
  return next(addr, length, advice);
}

__attribute__((destructor)) static void report(void) {
  const char* file = getenv("CUT_COUNT");
  if (file == NULL) return;
  FILE* out = fopen(file, "w");
  if (out == NULL) return;
  fprintf(out, "pread %ld\nmadvise %ld\n", preads, madvises);
  fclose(out);
}
