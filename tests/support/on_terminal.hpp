// Test helper: a program started by forkpty in a folder, the terminal its
// controlling terminal and its standard descriptors; the test types at the
// terminal's other end and reads what the program shows there.
#pragma once

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/child.hpp"
#include "support/terminal.hpp"

namespace moltenbox {

class OnTerminal {
 public:
  OnTerminal(const std::filesystem::path& cwd, const std::string& program,
             std::vector<std::string> args, std::vector<std::string> env = {})
      : exec_(program, std::move(args), std::move(env)) {
    const std::string dir = cwd.string();
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(exec_.path(), exec_.argv(), exec_.envp());
      ::_exit(127);
    }
    if (::tcgetattr(master_, &before_) != 0) throw std::runtime_error("tcgetattr failed");
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;
  ~OnTerminal() {
    if (!ended_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    ::close(master_);
  }

  // Everything written since the last call, up to and including needle.
  std::string expect(std::string_view needle) { return expect_output(master_, pending_, needle); }

  void type(std::string_view keys) {
    if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      throw std::runtime_error("cannot write to the terminal");
    }
  }

  [[nodiscard]] termios now() const {
    termios t{};
    ::tcgetattr(master_, &t);
    return t;
  }
  [[nodiscard]] const termios& before() const { return before_; }

  // The exit status, with what was written after the last expect in rest;
  // -1 when it had not ended by the deadline.
  int wait_end(std::string& rest) {
    const auto deadline = std::chrono::steady_clock::now() + kTerminalWait;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        while (read_some(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) {
        }
        rest = std::move(pending_);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        rest = std::move(pending_);
        return -1;
      }
      read_some(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    return moltenbox::read_some(master_, pending_, deadline);
  }

  ChildExec exec_;  // built before fork, so that the child only calls chdir and execve
  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  termios before_{};
  std::string pending_;
};

}  // namespace moltenbox
