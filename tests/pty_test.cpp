// The program on a pseudo-terminal: what is typed at a password or passphrase
// prompt is not echoed (what is typed elsewhere is), and the terminal's mode
// after the program ends is the mode it found, also when it is interrupted or
// reaches the end of input at a password prompt.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "scratch_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

constexpr auto kWait = std::chrono::seconds(20);

// The bytes with control characters spelled out, for failure messages.
std::string visible(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0x1b) {
      out += "\\e";
    } else if (c < 0x20 || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string describe(const termios& t) {
  std::ostringstream s;
  s << std::hex << "iflag " << t.c_iflag << " oflag " << t.c_oflag << " cflag " << t.c_cflag
    << " lflag " << t.c_lflag;
  return s.str();
}

// The program started on a new pseudo-terminal in a directory of its own.
// The test keeps the terminal's other side open to look at its mode.
class Session {
 public:
  explicit Session(const fs::path& cwd) {
    const char* binary = std::getenv("MOLTENBOX_BINARY");
    if (binary == nullptr) throw std::runtime_error("MOLTENBOX_BINARY is not set");
    if (::openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    if (::tcgetattr(terminal_, &before_) != 0) throw std::runtime_error("tcgetattr failed");

    const std::string bin = binary;
    const std::string dir = cwd.string();
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(bin.c_str()), nullptr};

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The terminal becomes the controlling terminal of a new session, so
      // that ^C reaches the program as SIGINT. Async-signal-safe calls only.
      if (::setsid() < 0 || ::ioctl(terminal_, TIOCSCTTY, 0) != 0 || ::dup2(terminal_, 0) < 0 ||
          ::dup2(terminal_, 1) < 0 || ::dup2(terminal_, 2) < 0 || ::chdir(dir.c_str()) != 0) {
        ::_exit(127);
      }
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    ::close(master_);
    ::close(terminal_);
  }

  const termios& before() const { return before_; }

  termios now() const {
    termios t{};
    ::tcgetattr(terminal_, &t);
    return t;
  }

  // Everything the program wrote since the last call, up to and including
  // the next needle; throws when the needle does not come in time.
  std::string expect(std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const std::size_t at = pending_.find(needle);
      if (at != std::string::npos) {
        std::string out = pending_.substr(0, at + needle.size());
        pending_.erase(0, at + needle.size());
        return out;
      }
      if (!read_some(deadline)) {
        throw std::runtime_error("no \"" + visible(needle) + "\" in time; got \"" +
                                 visible(pending_) + "\"");
      }
    }
  }

  void type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write to the terminal");
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The wait status of the ended program; throws when it does not end in time.
  int wait_end() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        ended_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("the program did not end in time");
      }
      // Keep the terminal drained so that the program never blocks writing.
      read_some(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || (p.revents & POLLIN) == 0) {
      return false;
    }
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  int terminal_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  termios before_{};
  std::string pending_;
};

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// On the terminal every line feed the program writes arrives as "\r\n".
constexpr std::string_view kUserPrompt = "Username: \r\n";
constexpr std::string_view kPasswordPrompt = "Password: \r\n";
constexpr std::string_view kConfirmPrompt = "Confirm Password: \r\n";
constexpr std::string_view kMenuEnd = ") Quit\r\n";

// What the terminal shows for a typed secret: at most the line end.
void expect_no_echo(std::string_view shown, std::string_view secret) {
  EXPECT_EQ(shown.find(secret), std::string_view::npos) << visible(shown);
  EXPECT_EQ(shown.find_first_not_of("\r\n"), std::string_view::npos) << visible(shown);
}

TEST(Pty, SecretsAreNotEchoedAndTheModeIsKept) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "res");
  Session s(dir.path());

  s.expect(kUserPrompt);
  s.type("Bob\n");
  EXPECT_EQ(visible(s.expect(kPasswordPrompt)), visible("Bob\r\n" + std::string(kPasswordPrompt)));
  EXPECT_EQ(s.now().c_lflag & ECHO, 0u) << "echo is on at the password prompt";
  s.type("secret-one\n");
  const std::string after_password = s.expect(kConfirmPrompt);
  expect_no_echo(after_password.substr(0, after_password.size() - kConfirmPrompt.size()), "secret");
  s.type("secret-one\n");
  const std::string after_confirm = s.expect(kMenuEnd);
  expect_no_echo(after_confirm.substr(0, after_confirm.find(" - \x1b[33m MOLTENBOX")), "secret");

  s.type("3\n");
  s.expect("Select \x1b[36mName\x1b[0m: \r\n");
  s.type("Mail\n");
  EXPECT_EQ(s.expect("\r\n"), "Mail\r\n");
  s.expect("Select \x1b[36mUser\x1b[0m: \r\n");
  s.type("me\n");
  s.expect("]: \r\n");
  s.type("custom\n");
  s.expect("Select \x1b[36mPassphrase\x1b[0m: \r\n");
  s.type("hunter2\n");
  const std::string after_phrase = s.expect("[Saved]");
  expect_no_echo(after_phrase.substr(0, after_phrase.find("\x1b[32m[Saved]")), "hunter2");
  s.expect(kMenuEnd);
  s.type("5\n");
  s.expect("Goodbye");

  const int status = s.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const termios after = s.now();
  EXPECT_TRUE(same_mode(s.before(), after))
      << "before: " << describe(s.before()) << "\nafter:  " << describe(after);
  // The password arrived whole: "bob" under "secret-one".
  EXPECT_EQ(read_file(dir.path() / "res" / "auth.dat"), "EQoB");
}

// Interrupted with ^C, or given the end of input with ^D, at the password
// prompt: the mode is put back, and the program ends as it should.
void end_at_password_prompt(std::string_view key, bool by_signal) {
  ScratchDir dir;
  fs::create_directory(dir.path() / "res");
  Session s(dir.path());
  s.expect(kUserPrompt);
  s.type("bob\n");
  s.expect(kPasswordPrompt);
  const termios waiting = s.now();
  ASSERT_FALSE(same_mode(s.before(), waiting)) << "the password prompt left the mode alone";
  s.type(key);

  const int status = s.wait_end();
  if (by_signal) {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
  const termios after = s.now();
  EXPECT_TRUE(same_mode(s.before(), after))
      << "before: " << describe(s.before()) << "\nafter:  " << describe(after);
  EXPECT_TRUE(fs::is_empty(dir.path() / "res"));
}

TEST(Pty, InterruptAtThePasswordPromptRestoresTheMode) { end_at_password_prompt("\x03", true); }

TEST(Pty, EndOfInputAtThePasswordPromptRestoresTheMode) { end_at_password_prompt("\x04", false); }

}  // namespace
}  // namespace moltenbox
