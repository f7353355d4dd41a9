// Test helper: the one way the tests start a program. ChildExec is what the
// child gives to execve: the path, the arguments and, as the whole
// environment, the sanitizers' settings; it is built before fork, so that the
// child only calls execve. start_child forks and execs it; run_binary runs it
// to the end on pipes and collects what it wrote.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace moltenbox {

class ChildExec {
 public:
  // env: variables ("NAME=value") added to the sanitizers' settings.
  explicit ChildExec(std::string binary, std::vector<std::string> args = {},
                     std::vector<std::string> env = {})
      : args_(std::move(args)), env_(std::move(env)) {
    args_.insert(args_.begin(), std::move(binary));
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env_.push_back(std::string(name) + "=" + v);
    }
    for (std::string& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    for (std::string& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
  }
  ChildExec(const ChildExec&) = delete;
  ChildExec& operator=(const ChildExec&) = delete;

  [[nodiscard]] const char* path() const { return args_.front().c_str(); }
  [[nodiscard]] char* const* argv() { return argv_.data(); }
  [[nodiscard]] char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  std::vector<char*> argv_;
};

// The program under test, from the test environment; empty when unset.
[[nodiscard]] inline std::string binary_from_env(const char* name = "MOLTENBOX_BINARY") {
  const char* b = std::getenv(name);
  return b != nullptr ? std::string(b) : std::string();
}

// The program under test; throws when the test environment does not name it.
[[nodiscard]] inline std::string required_binary() {
  std::string b = binary_from_env();
  if (b.empty()) throw std::runtime_error("MOLTENBOX_BINARY is not set");
  return b;
}

// Forks; the child runs setup (async-signal-safe calls only; false ends it
// with status 126) and then execs. Returns the child's pid, or -1 when fork
// failed.
template <class Setup>
[[nodiscard]] pid_t start_child(ChildExec& exec, Setup&& setup) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!setup()) ::_exit(126);
    ::execve(exec.path(), exec.argv(), exec.envp());
    ::_exit(127);
  }
  return pid;
}

// What run_binary feeds the program: bytes on a pipe, or a regular file
// open for writing only, so that every read fails.
struct Input {
  bool write_only = false;
  std::string bytes;
};

struct Limits {
  std::chrono::seconds time{60};
  std::uint64_t memory_kib = 0;  // resident memory, 0: no limit
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1
  int signal = 0;   // the signal that ended it, or 0
  bool timed_out = false;
  bool too_big = false;        // killed for passing the memory limit
  std::uint64_t peak_kib = 0;  // peak resident memory

  [[nodiscard]] std::string describe() const {
    if (timed_out) return "timed out";
    if (too_big) return "killed for passing the memory limit";
    if (signal != 0) return std::string("killed by signal ") + ::strsignal(signal);
    return "exit status " + std::to_string(status);
  }
};

namespace child_detail {

// The resident memory of a running process in KiB, 0 when unknown.
inline std::uint64_t resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

}  // namespace child_detail

// Runs exec in cwd, in a session of its own (no controlling terminal), with
// umask 022 and SIGPIPE at its default, until it ends or passes a limit.
inline Outcome run_binary(ChildExec& exec, const std::filesystem::path& cwd, const Input& input,
                          const Limits& limits = {}) {
  // A program that ends without reading all its input must not kill us.
  static const bool ignore_sigpipe = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  static_cast<void>(ignore_sigpipe);

  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  int stdin_fd = -1;
  if (input.write_only) {
    stdin_fd = ::open(std::filesystem::temp_directory_path().c_str(),
                      O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (stdin_fd < 0) throw std::runtime_error("cannot open the write-only input");
  } else {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    stdin_fd = in_pipe[0];
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const std::string dir = cwd.string();
  const pid_t pid = start_child(exec, [&] {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::umask(022);
    return ::setsid() >= 0 && ::dup2(stdin_fd, 0) >= 0 && ::dup2(out_pipe[1], 1) >= 0 &&
           ::dup2(err_pipe[1], 2) >= 0 && ::chdir(dir.c_str()) == 0;
  });
  if (pid < 0) throw std::runtime_error("fork failed");
  ::close(stdin_fd);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  Outcome o;
  int to_child = input.write_only ? -1 : in_pipe[1];
  int from_out = out_pipe[0], from_err = err_pipe[0];
  std::size_t written = 0;
  if (to_child >= 0) ::fcntl(to_child, F_SETFL, ::fcntl(to_child, F_GETFL) | O_NONBLOCK);
  if (to_child >= 0 && input.bytes.empty()) {
    ::close(to_child);
    to_child = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limits.time;
  while (from_out >= 0 || from_err >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      break;
    }
    // With a memory limit, look at the program every 10 ms, so that a run
    // that grows without bound is stopped long before it hurts the machine.
    if (limits.memory_kib != 0 && child_detail::resident_kib(pid) > limits.memory_kib) {
      o.too_big = true;
      break;
    }
    const int wait_ms = limits.memory_kib != 0 ? std::min(10, static_cast<int>(left.count()))
                                               : static_cast<int>(left.count());
    pollfd fds[3] = {{to_child, POLLOUT, 0}, {from_out, POLLIN, 0}, {from_err, POLLIN, 0}};
    if (::poll(fds, 3, wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (to_child >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n =
          ::write(to_child, input.bytes.data() + written, input.bytes.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // The program may end without reading everything (EPIPE): that is its right.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.bytes.size()) {
        ::close(to_child);
        to_child = -1;
      }
    }
    for (auto [fd, sink, index] :
         {std::tuple{&from_out, &o.out, 1}, std::tuple{&from_err, &o.err, 2}}) {
      if (*fd < 0 || (fds[index].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
      char buf[65536];
      const ssize_t n = ::read(*fd, buf, sizeof buf);
      if (n > 0) {
        sink->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }
  for (const int fd : {to_child, from_out, from_err}) {
    if (fd >= 0) ::close(fd);
  }
  if (o.timed_out || o.too_big) ::kill(pid, SIGKILL);
  int wstatus = 0;
  rusage usage{};
  while (::wait4(pid, &wstatus, 0, &usage) < 0 && errno == EINTR) {
  }
  o.peak_kib = static_cast<std::uint64_t>(usage.ru_maxrss);
  if (WIFEXITED(wstatus)) o.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) o.signal = WTERMSIG(wstatus);
  return o;
}

}  // namespace moltenbox
