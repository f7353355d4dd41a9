// Test helpers: code of the modules run in a forked child of the test, as
// another process or as another user would run it.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/fatal.hpp"

namespace moltenbox {

// The user id of someone else, for files that must belong to another user.
[[nodiscard]] inline uid_t other_uid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

// A user id that belongs neither to the test's user nor to nobody.
constexpr uid_t kThirdUid = 65533;

// Returns the exit status of f run in a child (128 and the signal when a
// signal ended it); f's own result is its status. A fatal stop is printed
// and gives 80. f must not use gtest assertions.
template <class F>
int in_child(F&& f) {
  static_cast<void>(std::fflush(nullptr));
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 90;
    try {
      code = f();
    } catch (const FatalError& e) {
      static_cast<void>(std::fprintf(stderr, "%s\n", e.what()));
      code = 80;
    } catch (...) {
      code = 91;
    }
    ::_exit(code);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs f in a forked child as the user uid (group uid, no other groups) and
// returns what f returns: a description of what it found, or "fatal: " and
// the fatal stop's text. The parent's gtest assertions check it.
template <class F>
std::string as_user(uid_t uid, F&& f) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      out = "could not become the user";
    } else {
      try {
        out = f();
      } catch (const FatalError& e) {
        out = std::string("fatal: ") + e.what();
      } catch (...) {
        out = "another exception";
      }
    }
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return got;
}

}  // namespace moltenbox
