// Test helper: what a program started by a test is given to execve: its
// path as the only argument and, as its whole environment, the sanitizers'
// settings. Built before fork, so that the child only calls execve.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace moltenbox {

class ChildExec {
 public:
  explicit ChildExec(std::string binary) : binary_(std::move(binary)) {
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env_.push_back(std::string(name) + "=" + v);
    }
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    argv_ = {binary_.data(), nullptr};
  }
  ChildExec(const ChildExec&) = delete;
  ChildExec& operator=(const ChildExec&) = delete;

  [[nodiscard]] const char* path() const { return binary_.c_str(); }
  [[nodiscard]] char* const* argv() { return argv_.data(); }
  [[nodiscard]] char* const* envp() { return envp_.data(); }

 private:
  std::string binary_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  std::vector<char*> argv_;
};

}  // namespace moltenbox
