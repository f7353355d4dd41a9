// The program on a pseudo-terminal: what is typed at a password or passphrase
// prompt is not echoed (what is typed elsewhere is), and the terminal's mode
// after the program ends is the mode it found, also when it is interrupted or
// reaches the end of input at a password prompt. Signals that end or stop it
// put the mode back first, signals ignored at the start stay ignored, a
// prompt reached in the background stops the job, and a terminal closed at
// any prompt ends the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/hostile_entry.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

std::string describe(const termios& t) {
  std::ostringstream s;
  s << std::hex << "iflag " << t.c_iflag << " oflag " << t.c_oflag << " cflag " << t.c_cflag
    << " lflag " << t.c_lflag;
  return s.str();
}

// Set in the session leader only (after its fork): what its handlers need.
pid_t leader_job = -1;
int leader_terminal = -1;

// The leader's handlers, as a shell moves its jobs: SIGUSR1 takes the
// terminal for the leader's own group (the job is then in the background),
// SIGUSR2 gives it back to the job.
extern "C" void leader_takes_terminal(int) { ::tcsetpgrp(leader_terminal, ::getpgrp()); }
extern "C" void leader_gives_terminal(int) { ::tcsetpgrp(leader_terminal, leader_job); }

struct SessionOptions {
  std::vector<int> ignored;  // signals the program starts with ignored
};

// The program started on a new pseudo-terminal in a directory of its own.
// The test keeps the terminal's other side open to look at its mode.
class Session {
 public:
  explicit Session(const fs::path& cwd, const SessionOptions& options = {}) {
    const std::string binary = required_binary();
    if (::openpty(&master_, &terminal_, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);
    termios start{};
    if (::tcgetattr(terminal_, &start) != 0) throw std::runtime_error("tcgetattr failed");
    // A read timer and minimum that canonical mode does not use: the
    // program must clear both while it reads a secret byte by byte.
    start.c_cc[VMIN] = 3;
    start.c_cc[VTIME] = 5;
    if (::tcsetattr(terminal_, TCSANOW, &start) != 0 || ::tcgetattr(terminal_, &before_) != 0) {
      throw std::runtime_error("tcsetattr failed");
    }
    const std::vector<int> ignored = options.ignored;

    ChildExec exec(binary);
    const std::string dir = cwd.string();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    leader_ = ::fork();
    if (leader_ < 0) throw std::runtime_error("fork failed");
    if (leader_ == 0) {
      // As a shell runs a job: a session leader that owns the terminal, and
      // the program in a process group of its own as the terminal's
      // foreground group (a session leader's own group could not be
      // stopped by the terminal). The leader ends as the program ended.
      // Async-signal-safe calls only.
      // Only the test holds the terminal's other end, so that closing it
      // hangs the terminal up.
      ::close(master_);
      if (::setsid() < 0 || ::ioctl(terminal_, TIOCSCTTY, 0) != 0) ::_exit(127);
      const pid_t job = start_child(exec, [&] {
        struct sigaction ign {
        }, dfl{};
        ign.sa_handler = SIG_IGN;
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGTTOU, &ign, nullptr);
        if (::setpgid(0, 0) != 0 || ::tcsetpgrp(terminal_, ::getpid()) != 0) return false;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        for (const int sig : ignored) ::sigaction(sig, &ign, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        return ::dup2(terminal_, 0) >= 0 && ::dup2(terminal_, 1) >= 0 &&
               ::dup2(terminal_, 2) >= 0 && ::chdir(dir.c_str()) == 0;
      });
      // The leader outlives a hang-up (the kernel sends it SIGHUP when the
      // terminal's other end closes) to pass the job's end on; the job gets
      // a SIGHUP only when the test sends one, as a shell would.
      leader_job = job;
      leader_terminal = terminal_;
      struct sigaction ign {
      }, take{}, give{};
      ign.sa_handler = SIG_IGN;
      take.sa_handler = &leader_takes_terminal;
      give.sa_handler = &leader_gives_terminal;
      ::sigaction(SIGHUP, &ign, nullptr);
      ::sigaction(SIGTTOU, &ign, nullptr);
      ::sigaction(SIGUSR1, &take, nullptr);
      ::sigaction(SIGUSR2, &give, nullptr);
      if (job < 0 || ::write(report[1], &job, sizeof job) != sizeof job) ::_exit(127);
      int status = 0;
      while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      if (WIFSIGNALED(status)) {
        const rlimit no_core{0, 0};  // SIGQUIT must not dump this process
        ::setrlimit(RLIMIT_CORE, &no_core);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(WTERMSIG(status), &dfl, nullptr);
        ::kill(::getpid(), WTERMSIG(status));
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 127);
    }
    ::close(report[1]);
    if (::read(report[0], &pid_, sizeof pid_) != sizeof pid_) {
      ::close(report[0]);
      throw std::runtime_error("the job did not start");
    }
    ::close(report[0]);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (leader_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::kill(leader_, SIGKILL);
      int ignored = 0;
      ::waitpid(leader_, &ignored, 0);
    }
    if (master_ >= 0) ::close(master_);
    ::close(terminal_);
  }

  const termios& before() const { return before_; }

  // Closes the terminal's other end, as closing a terminal window does: the
  // terminal hangs up.
  void hang_up() {
    ::close(master_);
    master_ = -1;
  }

  // Moves the terminal to the leader's group (the job goes to the
  // background) or back to the job, and waits until it is there.
  void give_terminal_to(bool job) {
    const pid_t group = job ? pid_ : leader_;
    ::kill(leader_, job ? SIGUSR2 : SIGUSR1);
    const auto deadline = std::chrono::steady_clock::now() + kTerminalWait;
    while (::tcgetpgrp(master_) != group) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("the terminal did not change hands");
      }
      ::usleep(1000);
    }
  }

  termios now() const {
    termios t{};
    ::tcgetattr(terminal_, &t);
    return t;
  }

  // Everything the program wrote since the last call, up to and including
  // the next needle; throws when the needle does not come in time.
  std::string expect(std::string_view needle) { return expect_output(master_, pending_, needle); }

  void type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::runtime_error("cannot write to the terminal");
      keys.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The program's process.
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The bytes the program has read so far (rchar of /proc/PID/io), or -1
  // when they cannot be seen: the program is not dumpable, so only root
  // sees its io file.
  [[nodiscard]] long long bytes_read() const {
    std::ifstream io("/proc/" + std::to_string(pid_) + "/io");
    std::string field;
    long long value = 0;
    while (io >> field >> value) {
      if (field == "rchar:") return value;
    }
    return -1;
  }

  // Types keys and waits until the program has read them. Without root,
  // only until the terminal holds none of them, which does not quite prove
  // that the program has them.
  void type_and_wait_read(std::string_view keys) {
    const long long before = bytes_read();
    type(keys);
    const auto deadline = std::chrono::steady_clock::now() + kTerminalWait;
    const auto taken = [&] {
      if (before >= 0) return bytes_read() >= before + static_cast<long long>(keys.size());
      int waiting = 0;
      return ::ioctl(terminal_, FIONREAD, &waiting) != 0 || waiting == 0;
    };
    while (!taken()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("the program did not read what was typed");
      }
      ::usleep(1000);
    }
  }

  // Waits until the program is stopped (or, with stopped false, running).
  void wait_state(bool stopped) {
    const auto deadline = std::chrono::steady_clock::now() + kTerminalWait;
    while ((process_state(pid_) == 'T') != stopped) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error(
            std::string(stopped ? "the program did not stop" : "it did not go on") + " (state " +
            process_state(pid_) + ", output \"" + visible(pending_) + "\")" + signals_of(pid_));
      }
      read_some(std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    }
  }

  // The wait status of the ended program (as its session leader passes it
  // on); throws when it does not end within limit.
  int wait_end(std::chrono::milliseconds limit = kTerminalWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(leader_, &status, WNOHANG);
      if (r == leader_) {
        ended_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error(std::string("the program did not end in time (state ") +
                                 process_state(pid_) + ")" + signals_of(pid_));
      }
      // Keep the terminal drained so that the program never blocks writing.
      read_some(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    }
  }

 private:
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    return moltenbox::read_some(master_, pending_, deadline);  // after a hang-up (-1) only waits
  }

  static std::string signals_of(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string l, out;
    while (std::getline(st, l)) {
      if (l.rfind("Sig", 0) == 0 || l.rfind("ShdPnd", 0) == 0) out += " " + l;
    }
    return out;
  }

  // The state letter of /proc/PID/stat: 'T' when stopped.
  static char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
  }

  int master_ = -1;
  int terminal_ = -1;
  pid_t leader_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  termios before_{};
  std::string pending_;
};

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
  TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  Session s(dir.path());

  s.expect(kUserPrompt);
  s.type("Bob\n");
  EXPECT_EQ(visible(s.expect(kPasswordPrompt)), visible("Bob\r\n" + std::string(kPasswordPrompt)));
  const termios quiet = s.now();
  EXPECT_EQ(quiet.c_lflag & ECHO, 0u) << "echo is on at the password prompt";
  // Each read hands over what there is at once: the reads run with the
  // signals blocked, so none may wait for more bytes or for a timer.
  EXPECT_EQ(quiet.c_cc[VMIN], 0) << "VMIN at the password prompt";
  EXPECT_EQ(quiet.c_cc[VTIME], 0) << "VTIME at the password prompt";
  // Typed with a slip put right by the terminal's erase key (DEL).
  s.type(
      "secret-onX\x7f"
      "e\n");
  // Exactly the line end is shown, as ECHONL shows it.
  EXPECT_EQ(visible(s.expect(kConfirmPrompt)), visible("\r\n" + std::string(kConfirmPrompt)));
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
  EXPECT_EQ(visible(after_phrase), visible("\r\n\x1b[32m[Saved]"));
  s.expect(kMenuEnd);
  s.type("5\n");
  s.expect("Goodbye");

  const int status = s.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  const termios after = s.now();
  EXPECT_TRUE(same_mode(s.before(), after))
      << "before: " << describe(s.before()) << "\nafter:  " << describe(after);
  // The password arrived whole: "bob" under "secret-one".
  EXPECT_EQ(slurp((dir.path() / "res" / "auth.dat").string()), "EQoB");
}

// Interrupted with ^C, or given the end of input with ^D, at the password
// prompt: the mode is put back, and the program ends as it should.
void end_at_password_prompt(std::string_view key, bool by_signal) {
  TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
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
  EXPECT_TRUE(only_lock_file(dir.path() / "res"));
}

TEST(Pty, InterruptAtThePasswordPromptRestoresTheMode) { end_at_password_prompt("\x03", true); }

TEST(Pty, EndOfInputAtThePasswordPromptRestoresTheMode) { end_at_password_prompt("\x04", false); }

constexpr std::string_view kPhrasePrompt = "Select \x1b[36mPassphrase\x1b[0m: \r\n";

// At a secret prompt: type part of a secret, suspend with ^Z, look at the
// terminal while the program is stopped, continue it. The partial secret is
// dropped; the prompt is written again with echo off; nothing typed shows.
void suspend_and_continue(Session& s, std::string_view prompt) {
  SCOPED_TRACE(visible(prompt));
  s.type("dropped");
  s.type("\x1a");  // ^Z, the terminal's suspend character
  s.wait_state(true);
  const termios stopped = s.now();
  EXPECT_TRUE(same_mode(s.before(), stopped))
      << "while stopped: " << describe(stopped) << "\nat start:     " << describe(s.before());
  ::kill(s.pid(), SIGCONT);
  s.wait_state(false);
  // Only the prompt again: no byte of what was typed.
  EXPECT_EQ(visible(s.expect(prompt)), visible(prompt));
  EXPECT_EQ(s.now().c_lflag & ECHO, 0u) << "echo is on after continuing";
}

TEST(Pty, SuspendAtEachSecretPromptThenContinue) {
  TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  Session s(dir.path());
  s.expect(kUserPrompt);
  s.type("bob\n");
  s.expect(kPasswordPrompt);
  suspend_and_continue(s, kPasswordPrompt);
  s.type("secret-one\n");
  EXPECT_EQ(visible(s.expect(kConfirmPrompt)), visible("\r\n" + std::string(kConfirmPrompt)));
  suspend_and_continue(s, kConfirmPrompt);
  s.type("secret-one\n");
  s.expect(kMenuEnd);

  s.type("3\nMail\nme\ncustom\n");
  s.expect(kPhrasePrompt);
  suspend_and_continue(s, kPhrasePrompt);
  s.type("hunter2\n");
  EXPECT_EQ(visible(s.expect("[Saved]")), visible("\r\n\x1b[32m[Saved]"));
  s.expect(kMenuEnd);
  // The view shows what was stored: the line typed after continuing.
  s.type("2\nmail\n");
  EXPECT_NE(s.expect(kMenuEnd).find("Passphrase:\t\x1b[32mhunter2\x1b[0m"), std::string::npos);
  s.type("5\n");
  const int status = s.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_TRUE(same_mode(s.before(), s.now()));
  // The password typed after continuing is the one registered.
  EXPECT_EQ(slurp((dir.path() / "res" / "auth.dat").string()), "EQoB");
}

// At the password prompt, with part of it typed.
void at_password_prompt(Session& s) {
  s.expect(kUserPrompt);
  s.type("bob\n");
  s.expect(kPasswordPrompt);
  s.type("secr");
  ASSERT_EQ(s.now().c_lflag & ECHO, 0u);
}

// From the confirmation prompt on: the same password again and Quit; the
// program ends well with the account bob / secret-one stored in dir.
void confirm_and_quit(Session& s, const fs::path& dir) {
  s.expect(kConfirmPrompt);
  s.type("secret-one\n5\n");
  s.expect("Goodbye");
  const int status = s.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(slurp((dir / "res" / "auth.dat").string()), "EQoB");
}

// Every signal whose default action ends the program, the rare and the
// real-time ones included. SIGSEGV, SIGBUS and SIGFPE are left out: the
// sanitizers' own handlers take them in the sanitizer builds.
TEST(Pty, EachEndingSignalPutsTheModeBackThenEnds) {
  std::vector<int> ending = {SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGUSR1,
                             SIGUSR2,   SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                             SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS};
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ending.push_back(sig);
  for (const int sig : ending) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
    Session s(dir.path());
    at_password_prompt(s);
    ::kill(s.pid(), sig);
    const int status = s.wait_end();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "wait status " << status;
    EXPECT_TRUE(same_mode(s.before(), s.now())) << describe(s.now());
    EXPECT_TRUE(only_lock_file(dir.path() / "res"));
  }
}

// The bit of sig in a signal mask line of /proc/PID/status ("SigIgn:\t...").
bool in_mask(pid_t pid, std::string_view field, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) != 0) continue;
    const std::uint64_t mask = std::stoull(line.substr(field.size() + 1), nullptr, 16);
    return ((mask >> (sig - 1)) & 1) != 0;
  }
  throw std::runtime_error("no " + std::string(field) + " in /proc status");
}

// Started with signals ignored (a wrapper's trap '' INT, nohup): at a
// password prompt they stay ignored, and sending them changes nothing.
TEST(Pty, SignalsIgnoredAtTheStartStayIgnored) {
  const std::vector<int> ignored = {SIGINT, SIGQUIT, SIGHUP, SIGTSTP, SIGRTMIN};
  TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  Session s(dir.path(), {ignored});
  at_password_prompt(s);
  // The prompt's trap is in place: a signal left at its default is caught.
  EXPECT_TRUE(in_mask(s.pid(), "SigCgt", SIGTERM));
  for (const int sig : ignored) {
    SCOPED_TRACE(strsignal(sig));
    EXPECT_TRUE(in_mask(s.pid(), "SigIgn", sig));
    EXPECT_FALSE(in_mask(s.pid(), "SigCgt", sig));
    ::kill(s.pid(), sig);
  }
  s.type("et-one\n");
  confirm_and_quit(s, dir.path());
  EXPECT_TRUE(same_mode(s.before(), s.now()));
}

TEST(Pty, EachStopSignalPutsTheModeBackAndTheSessionGoesOn) {
  for (const int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
    Session s(dir.path());
    at_password_prompt(s);
    ::kill(s.pid(), sig);
    s.wait_state(true);
    EXPECT_TRUE(same_mode(s.before(), s.now())) << describe(s.now());
    ::kill(s.pid(), SIGCONT);
    EXPECT_EQ(visible(s.expect(kPasswordPrompt)), visible(kPasswordPrompt));
    s.type("secret-one\n");
    confirm_and_quit(s, dir.path());
  }
}

// Suspended at a password prompt, then continued in the background (bg):
// the program reaches the prompt again without the terminal and stops
// again, as a terminal stops a background reader, instead of failing its
// read with EIO at the first key, whether that was typed before bg or
// after. Brought back (fg), it goes on.
TEST(Pty, PromptReachedInTheBackgroundStopsTheJobAgain) {
  for (const bool key_first : {true, false}) {
    SCOPED_TRACE(key_first ? "key typed before bg" : "key typed after bg");
    TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
    Session s(dir.path());
    at_password_prompt(s);
    s.type("\x1a");  // ^Z
    s.wait_state(true);
    s.give_terminal_to(false);
    if (key_first) s.type("x");
    ::kill(s.pid(), SIGCONT);  // bg
    s.expect(kPasswordPrompt);
    if (!key_first) s.type("x");
    s.wait_state(true);
    EXPECT_TRUE(same_mode(s.before(), s.now())) << describe(s.now());
    s.give_terminal_to(true);
    ::kill(s.pid(), SIGCONT);  // fg
    s.expect(kPasswordPrompt);
    s.type("\x15secret-one\n");  // ^U drops the key typed in the background
    confirm_and_quit(s, dir.path());
    EXPECT_TRUE(same_mode(s.before(), s.now()));
  }
}

// The terminal closed at each secret prompt and at a menu prompt: with
// SIGHUP sent to the job afterwards, as a shell does; without it; and with
// SIGHUP ignored from the start (nohup). The program ends at once every
// time (the bound below only keeps a hang from stalling the test): by
// SIGHUP, or through the end of input, with the half-typed secret dropped,
// no file touched and its session lock released.
TEST(Pty, ClosingTheTerminalAtAnyPromptEndsTheProgram) {
  TempDir registered{TempDir::Res::make, TempDir::Cwd::stay};
  {
    Session s(registered.path());
    s.expect(kUserPrompt);
    s.type("bob\nsecret-one\nsecret-one\n5\n");
    s.expect("Goodbye");
    s.wait_end();
  }
  const std::string account = slurp((registered.path() / "res" / "auth.dat").string());
  ASSERT_EQ(account, "EQoB");

  enum class Prompt { registration, confirmation, login, menu, passphrase };
  enum class Hangup { then_sighup, alone, sighup_ignored };
  struct Case {
    Prompt prompt;
    const char* name;
  };
  const Case prompts[] = {{Prompt::registration, "registration password"},
                          {Prompt::confirmation, "registration confirmation"},
                          {Prompt::login, "login password"},
                          {Prompt::menu, "menu"},
                          {Prompt::passphrase, "custom passphrase"}};
  for (const Case& c : prompts) {
    for (const Hangup how : {Hangup::then_sighup, Hangup::alone, Hangup::sighup_ignored}) {
      SCOPED_TRACE(std::string(c.name) + (how == Hangup::then_sighup ? ", then SIGHUP"
                                          : how == Hangup::alone     ? ", no signal"
                                                                     : ", SIGHUP ignored"));
      const bool registering = c.prompt == Prompt::registration || c.prompt == Prompt::confirmation;
      TempDir fresh{TempDir::Res::make, TempDir::Cwd::stay};
      const fs::path& cwd = registering ? fresh.path() : registered.path();
      SessionOptions options;
      if (how == Hangup::sighup_ignored) options.ignored = {SIGHUP};
      Session s(cwd, options);
      s.expect(kUserPrompt);
      switch (c.prompt) {
        case Prompt::registration:
        case Prompt::login:
          s.type("bob\n");
          s.expect(kPasswordPrompt);
          break;
        case Prompt::confirmation:
          s.type("bob\nsecret-one\n");
          s.expect(kConfirmPrompt);
          break;
        case Prompt::menu:
          s.type("bob\nsecret-one\n");
          s.expect(kMenuEnd);
          break;
        case Prompt::passphrase:
          s.type("bob\nsecret-one\n3\nMail\nme\ncustom\n");
          s.expect(kPhrasePrompt);
          break;
      }
      if (c.prompt != Prompt::menu) {
        // Half of it read by the program when the terminal goes: it must
        // neither be taken as the answer nor stored.
        ASSERT_EQ(s.now().c_lflag & ECHO, 0u);
        s.type_and_wait_read("half-typ");
      }
      s.hang_up();
      if (how == Hangup::then_sighup) ::kill(s.pid(), SIGHUP);
      int status = 0;
      try {
        status = s.wait_end(std::chrono::seconds(2));
      } catch (const std::runtime_error& e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      const bool by_end = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (how == Hangup::then_sighup) {
        EXPECT_TRUE(by_end || (WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP))
            << "wait status " << status;
      } else {
        EXPECT_TRUE(by_end) << "wait status " << status;
      }
      EXPECT_TRUE(only_lock_file(fresh.path() / "res"));
      EXPECT_EQ(slurp((registered.path() / "res" / "auth.dat").string()), account);
      EXPECT_FALSE(fs::exists(registered.path() / "res" / "manager.dat"));
    }
  }
}

// Longer than the terminal's own line limit of 4095 bytes: stored whole.
TEST(Pty, LongSecretIsStoredWhole) {
  TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  Session s(dir.path());
  s.expect(kUserPrompt);
  s.type("bob\nsecret-one\nsecret-one\n");
  s.expect(kMenuEnd);
  std::string phrase;
  for (int i = 0; phrase.size() < 5000; ++i) phrase += static_cast<char>('a' + i % 26);
  s.type("3\nLong\nme\ncustom\n");
  s.expect(kPhrasePrompt);
  s.type(phrase + "\n");
  EXPECT_EQ(visible(s.expect("[Saved]")), visible("\r\n\x1b[32m[Saved]"));
  s.expect(kMenuEnd);
  s.type("2\nlong\n");
  const std::string view = s.expect(kMenuEnd);
  EXPECT_NE(view.find("Passphrase:\t\x1b[32m" + phrase + "\x1b[0m\r\n"), std::string::npos)
      << view.size() << " bytes of view";
  s.type("5\n");
  s.wait_end();
}

// An entry whose fields would drive the terminal: at a terminal the list and
// view pages show them escaped, and nothing but the program's own colours
// reaches it; through a pipe the same pages carry the bytes as stored.
TEST(Pty, OutsideTextIsShownEscapedAtATerminalAndRawThroughAPipe) {
  TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  make_hostile_entry(dir.path());
  const std::string name(kHostileName);
  {
    ChildExec exec(required_binary());
    const Outcome o = run_binary(exec, dir.path(), {false, "bob\npw\n1\n2\n" + name + "\n5\n"});
    ASSERT_EQ(o.status, 0) << o.describe() << "\n" << o.err;
    EXPECT_NE(o.out.find("\x1b[32m1\x1b[0m) \x1b[36m" + name + "\x1b[0m\t(\x1b[35m" +
                         std::string(kHostileUser) + "\x1b[0m)\n"),
              std::string::npos)
        << visible(o.out);
    EXPECT_NE(o.out.find(": \x1b[36m" + name + "\x1b[0m - \nUsername:\t\x1b[35m" +
                         std::string(kHostileUser) + "\x1b[0m\nPassphrase:\t\x1b[32m" +
                         std::string(kHostilePhrase) + "\x1b[0m\n"),
              std::string::npos)
        << visible(o.out);
  }
  Session s(dir.path());
  s.expect(kUserPrompt);
  s.type("bob\n");
  s.expect(kPasswordPrompt);
  s.type("pw\n");
  s.expect(kMenuEnd);
  s.type("1\n");
  const std::string list = s.expect(kMenuEnd);
  EXPECT_NE(list.find("\x1b[32m1\x1b[0m) \x1b[36m" + std::string(kShownName) +
                      "\x1b[0m\t(\x1b[35m" + std::string(kShownUser) + "\x1b[0m)\r\n"),
            std::string::npos)
      << visible(list);
  EXPECT_EQ(stray_control(list), "") << visible(list);
  s.type("2\n");
  s.expect("Select \x1b[36mName\x1b[0m: \r\n");
  s.type(name + "\n");
  s.expect("\r\n");  // the terminal's echo of the name typed
  const std::string view = s.expect(kMenuEnd);
  EXPECT_NE(view.find(": \x1b[36m" + std::string(kShownName) + "\x1b[0m - \r\nUsername:\t\x1b[35m" +
                      std::string(kShownUser) + "\x1b[0m\r\nPassphrase:\t\x1b[32m" +
                      std::string(kShownPhrase) + "\x1b[0m\r\n"),
            std::string::npos)
      << visible(view);
  EXPECT_EQ(stray_control(view), "") << visible(view);
  s.type("5\n");
  const int status = s.wait_end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

}  // namespace
}  // namespace moltenbox
