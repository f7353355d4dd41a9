// The running program seen from outside, as another process of the machine
// sees it: what stays in its memory after secrets are dropped, how it is
// hardened, how it treats standard input that is non-blocking or never ends
// a line, standard output that cannot be written, and standard descriptors
// that are closed at the start.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/locked_memory.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(30);
constexpr uid_t kNobody = 65534;

const bool kIgnoreSigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

struct Options {
  bool as_nobody = false;            // drop to uid and gid 65534 (needs root)
  bool nonblocking = false;          // standard input left non-blocking
  const char* stdin_path = nullptr;  // a file as standard input instead of a pipe
  int stdout_fd = -1;                // standard output instead of a pipe (kept open)
  bool no_reader = false;            // the output pipe's reading end closed at once
  bool ignore_sigpipe = false;       // started with SIGPIPE ignored
  std::vector<int> closed{};         // standard descriptors closed at the start
};

// The program on pipes, driven one answer at a time.
class Program {
 public:
  Program(const fs::path& cwd, const Options& opt) {
    const std::string binary = required_binary();
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    int stdin_fd = in[0];
    if (opt.stdin_path != nullptr) stdin_fd = ::open(opt.stdin_path, O_RDONLY | O_CLOEXEC);
    if (opt.nonblocking) ::fcntl(stdin_fd, F_SETFL, ::fcntl(stdin_fd, F_GETFL) | O_NONBLOCK);
    const int stdout_fd = opt.stdout_fd >= 0 ? opt.stdout_fd : out[1];
    if (opt.no_reader) {
      ::close(out[0]);  // before the program starts: its first write finds no reader
      out[0] = -1;
    }
    const std::vector<int> closed = opt.closed;

    ChildExec exec(binary);
    const std::string dir = cwd.string();

    pid_ = start_child(exec, [&] {
      struct sigaction pipe_action {};
      pipe_action.sa_handler = opt.ignore_sigpipe ? SIG_IGN : SIG_DFL;
      ::sigaction(SIGPIPE, &pipe_action, nullptr);
      if (opt.as_nobody &&
          (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
        return false;
      }
      if (::dup2(stdin_fd, 0) < 0 || ::dup2(stdout_fd, 1) < 0 || ::dup2(err[1], 2) < 0 ||
          ::chdir(dir.c_str()) != 0) {
        return false;
      }
      for (const int fd : closed) ::close(fd);
      return true;
    });
    if (pid_ < 0) throw std::runtime_error("fork failed");
    ::close(in[0]);
    if (stdin_fd != in[0]) ::close(stdin_fd);
    ::close(out[1]);
    ::close(err[1]);
    if (opt.stdout_fd >= 0) ::close(opt.stdout_fd);
    to_ = in[1];
    from_ = out[0];
    err_ = err[0];
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    for (const int fd : {to_, from_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Closes the reading end of standard output: the program's next write
  // finds no reader.
  void close_output() {
    ::close(from_);
    from_ = -1;
  }

  // Standard output read so far and not yet expected.
  [[nodiscard]] const std::string& output() const { return pending_; }

  // A program that has already ended (as one whose first write fails may,
  // before it reads anything) takes no more input: its status and output
  // say what happened.
  void send(std::string_view text) {
    const int err = write_all(to_, text);
    if (err != 0 && err != EPIPE) throw std::runtime_error("cannot write to the program");
  }

  // Standard output up to and including needle.
  std::string expect(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const std::size_t at = pending_.find(needle);
      if (at != std::string::npos) {
        std::string out = pending_.substr(0, at + needle.size());
        pending_.erase(0, at + needle.size());
        return out;
      }
      pollfd p{from_, POLLIN, 0};
      if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 1000) < 0) {
        throw std::runtime_error("no \"" + std::string(needle) + "\" in time");
      }
      char buf[65536];
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("output ended before \"" + std::string(needle) + "\"");
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Closes the input, waits for the end and returns the wait status; the
  // standard error read so far is in error(), the peak memory in max_rss_kb.
  int finish() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      int status = 0;
      rusage usage{};
      const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
      drain(from_, pending_);
      drain(err_, error_);
      if (r == pid_) {
        ended_ = true;
        max_rss_kb = usage.ru_maxrss;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("no end in time");
      ::usleep(10000);
    }
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  long max_rss_kb = 0;

 private:
  static void drain(int fd, std::string& into) {
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
      char buf[65536];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  bool ended_ = false;
  int to_ = -1, from_ = -1, err_ = -1;
  std::string pending_, error_;
};

// A working directory with res/, owned by whoever the program runs as.
class Workdir {
 public:
  explicit Workdir(bool for_nobody) {
    if (for_nobody) {
      for (const fs::path& p : {dir_.path(), dir_.path() / "res"}) {
        if (::chown(p.c_str(), kNobody, kNobody) != 0) throw std::runtime_error("chown failed");
      }
    }
  }
  [[nodiscard]] const fs::path& path() const { return dir_.path(); }

 private:
  TempDir dir_{TempDir::Res::make, TempDir::Cwd::stay};  // res/ made with mode 0700
};

// How many times needle occurs in the readable memory of process pid.
std::size_t count_in_memory(pid_t pid, std::string_view needle) {
  return copies_in_memory(pid, needle).size();
}

void register_account(const fs::path& cwd, bool as_nobody, std::string_view password) {
  Program p(cwd, {as_nobody});
  p.send("bob\n" + std::string(password) + "\n" + std::string(password) + "\n5\n");
  const int status = p.finish();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.error();
}

TEST(Process, DroppedSecretsAreNowhereInMemory) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "reading the memory of a process that is not dumpable needs root";
  }
  const std::string right = "Right-Pass-9d41c2e7";
  // Longer than the right one, so that a buffer reused for the next line
  // without wiping would still hold its tail.
  const std::string wrong = "Wr0ng-Pass-5b7e0a13-with-a-longer-tail-8c2f";
  const Workdir dir(false);
  register_account(dir.path(), false, right);

  Program p(dir.path(), {});
  p.expect("Username: \n");
  p.send("bob\n" + wrong + "\n");
  p.expect("Invalid Credentials");
  p.expect("Username: \n");
  p.send("bob\n" + right + "\n");
  p.expect(") Quit\n");
  p.send("4\n48\ny\ny\n");
  p.expect("Your password is: \x1b[32m");
  const std::string shown = p.expect("\x1b[0m\n");
  const std::string generated = shown.substr(0, shown.size() - 5);
  ASSERT_EQ(generated.size(), 48u);
  p.expect(") Quit\n");
  // A long one, made in pieces on several threads at once.
  p.send("4\n300000\ny\ny\n");
  p.expect("Your password is: \x1b[32m");
  const std::string long_shown = p.expect("\x1b[0m\n");
  const std::string long_generated = long_shown.substr(0, long_shown.size() - 5);
  ASSERT_EQ(long_generated.size(), 300000u);
  p.expect(") Quit\n");

  // The program now waits at the menu. The master password is the vault's
  // key and must be there: that shows the scan sees the heap.
  EXPECT_GT(count_in_memory(p.pid(), right), 0u);
  EXPECT_EQ(count_in_memory(p.pid(), wrong), 0u) << "the refused password is still in memory";
  EXPECT_EQ(count_in_memory(p.pid(), wrong.substr(wrong.size() - 16)), 0u)
      << "the refused password's tail is still in memory";
  EXPECT_EQ(count_in_memory(p.pid(), generated), 0u)
      << "the shown, never stored password is still in memory";
  for (std::size_t at = 1000; at < long_generated.size(); at += 64 * 1024) {
    EXPECT_EQ(count_in_memory(p.pid(), long_generated.substr(at, 32)), 0u)
        << "a piece of the long generated password is still in memory, at " << at;
  }
  p.send("5\n");
  const int status = p.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.error();
}

TEST(Process, NoCoreDumpsAndNotDumpable) {
  const bool root = ::geteuid() == 0;
  const Workdir dir(root);
  Program p(dir.path(), {root});
  p.expect("Username: \n");

  std::ifstream limits("/proc/" + std::to_string(p.pid()) + "/limits");
  std::string line, core;
  while (std::getline(limits, line)) {
    if (line.rfind("Max core file size", 0) == 0) core = line;
  }
  std::istringstream fields(core.substr(std::string_view("Max core file size").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  EXPECT_EQ(soft, "0") << core;
  EXPECT_EQ(hard, "0") << core;

  // The kernel gives the /proc files of a process that is not dumpable to
  // root, whoever runs it; so the program runs as someone else here.
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(p.pid()) + "/status").c_str(), &st), 0);
  const uid_t runs_as = root ? kNobody : ::geteuid();
  ASSERT_NE(runs_as, 0u);
  EXPECT_EQ(st.st_uid, 0u) << "the process is dumpable";
  p.send("\n");  // end of input ends the session
  p.finish();
}

TEST(Process, LineWithoutEndStopsInBoundedMemory) {
  const Workdir dir(false);
  Program p(dir.path(), {false, false, "/dev/zero"});
  const int status = p.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << "wait status " << status;
  EXPECT_EQ(p.error(), "Failed to read line: line too long\n");
  EXPECT_LT(p.max_rss_kb, 256 * 1024) << "kB at peak";
  EXPECT_TRUE(only_lock_file(dir.path() / "res"));
}

TEST(Process, LongestAnswerLineIsTakenOneByteMoreIsNot) {
  for (const std::size_t extra : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(extra);
    const Workdir dir(false);
    Program p(dir.path(), {});
    p.expect("Username: \n");
    // A user name of 1 MiB, or one byte more, then nothing: the first is
    // taken and the program asks for the password, then meets the end.
    p.send(std::string(1024 * 1024 + extra, 'u') + "\n");
    const int status = p.finish();
    if (extra == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.error();
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << "wait status " << status;
      EXPECT_EQ(p.error(), "Failed to read line: line too long\n");
    }
  }
}

TEST(Process, NonBlockingInputIsWaitedFor) {
  const Workdir dir(false);
  Program p(dir.path(), {false, /*nonblocking=*/true});
  p.expect("Username: \n");
  ::usleep(200000);  // the program meets an empty non-blocking pipe first
  p.send("bob\nsecret-one\nsecret-one\n5\n");
  p.expect("Goodbye");
  const int status = p.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.error();
  EXPECT_TRUE(fs::exists(dir.path() / "res" / "auth.dat"));
}

// A write to standard output that fails is a fatal stop, whether the first
// prompt cannot be written (a full disk, a terminal that hung up, a pipe
// nobody reads with SIGPIPE ignored) or the last lines of the run; a pipe
// closed with SIGPIPE at its default action ends the program by SIGPIPE, as
// for any program. Nothing is written to res.
TEST(Process, FailedWriteToStandardOutputIsAFatalStop) {
  struct Case {
    const char* name;
    int stdout_fd;
    bool no_reader;
    bool ignore_sigpipe;
    int signal;  // the signal that ends the run, or 0 for the fatal stop
    int error;
  };
  int master = -1, hung_up = -1;
  ASSERT_EQ(::openpty(&master, &hung_up, nullptr, nullptr, nullptr), 0);
  ::close(master);  // the terminal hangs up: every write to it fails with EIO
  const Case cases[] = {
      {"/dev/full", ::open("/dev/full", O_WRONLY | O_CLOEXEC), false, false, 0, ENOSPC},
      {"a hung-up terminal", hung_up, false, false, 0, EIO},
      {"no reader, SIGPIPE ignored", -1, true, true, 0, EPIPE},
      {"no reader", -1, true, false, SIGPIPE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.no_reader || c.stdout_fd >= 0);
    const Workdir dir(false);
    Options opt;
    opt.stdout_fd = c.stdout_fd;
    opt.no_reader = c.no_reader;
    opt.ignore_sigpipe = c.ignore_sigpipe;
    Program p(dir.path(), opt);
    p.send("bob\nsecret-one\nsecret-one\n5\n");
    const int status = p.finish();
    if (c.signal != 0) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "wait status " << status;
      EXPECT_EQ(p.error(), "");
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << "wait status " << status;
      EXPECT_EQ(p.error(),
                "Failed writing to standard output: " + std::string(std::strerror(c.error)) + "\n");
    }
    EXPECT_TRUE(only_lock_file(dir.path() / "res"));
  }
}

TEST(Process, FailedWriteLaterInTheRunIsAFatalStop) {
  // The reader goes away at the menu; then the goodbye line (written at the
  // very end) or a generated password of 200 000 characters (written in
  // pieces while it is made) cannot be written.
  for (const std::string_view answers : {"5\n", "4\n200000\ny\ny\n5\n"}) {
    for (const bool ignore_sigpipe : {true, false}) {
      SCOPED_TRACE(std::string(answers) + (ignore_sigpipe ? "SIGPIPE ignored" : "SIGPIPE default"));
      const Workdir dir(false);
      Options opt;
      opt.ignore_sigpipe = ignore_sigpipe;
      Program p(dir.path(), opt);
      p.send("bob\nsecret-one\nsecret-one\n");
      p.expect(") Quit\n");
      p.close_output();
      p.send(answers);
      const int status = p.finish();
      if (ignore_sigpipe) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << "wait status " << status;
        EXPECT_EQ(p.error(),
                  "Failed writing to standard output: " + std::string(std::strerror(EPIPE)) + "\n");
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << "wait status " << status;
        EXPECT_EQ(p.error(), "");
      }
    }
  }
}

// Where each descriptor of process pid leads, by number.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> links;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec) links[std::stoi(entry.path().filename().string())] = target;
  }
  return links;
}

// Started with descriptor 0, 1 or 2 closed (or all three), the program
// opens /dev/null on it before anything else, so that its lock on res or a
// file it opens never takes that number: a closed input is the end of
// input, a closed output or error output is written to nothing, and the
// run is otherwise the run with the descriptor open.
TEST(Process, ClosedStandardDescriptorsGetDevNull) {
  std::string unanswered;  // the output of a run whose input ends at once
  {
    const Workdir dir(false);
    Program p(dir.path(), {});
    const int status = p.finish();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.error();
    unanswered = p.output();
  }
  const std::vector<std::vector<int>> cases = {{0}, {1}, {2}, {0, 1, 2}};
  for (const std::vector<int>& closed : cases) {
    std::string name;
    for (const int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    const Workdir dir(false);
    Options opt;
    opt.closed = closed;
    Program p(dir.path(), opt);
    const bool input_closed = closed.front() == 0;
    if (!input_closed) {
      // Once the lock on res is taken, the closed one leads to /dev/null
      // and the lock has a number of its own.
      const std::string res = fs::canonical(dir.path() / "res").string();
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      std::map<int, std::string> links;
      int lock = -1;
      while (lock < 0 && std::chrono::steady_clock::now() < deadline) {
        links = descriptors_of(p.pid());
        for (const auto& [fd, target] : links) {
          if (target == res) lock = fd;
        }
        if (lock < 0) ::usleep(1000);
      }
      ASSERT_GE(lock, 0) << "no lock on res";
      EXPECT_GT(lock, 2);
      for (const int fd : closed) EXPECT_EQ(links[fd], "/dev/null") << "descriptor " << fd;
      p.send("bob\nsecret-one\nsecret-one\n5\n");
    }
    const int status = p.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(p.error(), "");
    if (input_closed) {
      if (closed.size() == 1) {
        EXPECT_EQ(p.output(), unanswered);
      }
      EXPECT_TRUE(only_lock_file(dir.path() / "res"));
    } else {
      EXPECT_TRUE(fs::exists(dir.path() / "res" / "auth.dat"));
      if (closed.front() == 2) {
        EXPECT_NE(p.output().find("Goodbye"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace moltenbox
