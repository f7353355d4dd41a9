// Runs a program as on a file system that cannot make unnamed files: every
// openat with O_TMPFILE fails with the errno given (EOPNOTSUPP or EISDIR).
//
//   no_tmpfile EOPNOTSUPP|EISDIR PROGRAM [ARG...]
//
// Exit status 64 on bad arguments, 77 when the filter cannot be set here.
#include "support/no_tmpfile.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: no_tmpfile EOPNOTSUPP|EISDIR PROGRAM [ARG...]\n", stderr);
    return 64;
  }
  const std::string_view name = argv[1];
  const int err = name == "EOPNOTSUPP" ? EOPNOTSUPP : name == "EISDIR" ? EISDIR : 0;
  if (err == 0) {
    std::fputs("no_tmpfile: the errno is EOPNOTSUPP or EISDIR\n", stderr);
    return 64;
  }
  if (!moltenbox::refuse_unnamed_files(err)) {
    std::fputs("no_tmpfile: a seccomp filter cannot be set here\n", stderr);
    return 77;
  }
  ::execv(argv[2], argv + 2);
  std::perror("no_tmpfile: execv");
  return 127;
}
