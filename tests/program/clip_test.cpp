// moltenbox-cli clip against a real X server (Xvfb, on a display of its own)
// and Debian's xclip and xsel: the field is on the clipboard when clip
// returns, which it does at once; it is on no process's command line or in
// any helper's environment; the helper is run by its absolute path with
// the display's variables alone; the clipboard is emptied after --timeout,
// unless the user copied something else meanwhile, and the process that
// clears it does not hold the vault's lock. A helper that fails copies
// nothing and leaves no process behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "resource/program_path.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = std::chrono::seconds(30);
constexpr std::string_view kMaster = "Master-Pass-7731";
constexpr std::string_view kPhrase = "S3cret-Phrase!";
constexpr std::string_view kOther = "Other-Entry-Phrase-123";
constexpr std::string_view kMark = "MOLTENBOX_TEST_MARK=not-for-helpers";

std::optional<std::string> program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path != nullptr ? path : "/usr/bin:/bin");
}

// Xvfb on a display it chose free (-displayfd), for as long as this lives.
class XServer {
 public:
  XServer() {
    const std::optional<std::string> xvfb = program("Xvfb");
    if (!xvfb) {
      missing_ = "Xvfb is not installed (scripts/bootstrap --dev installs xvfb)";
      return;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ChildExec exec(*xvfb, {"-displayfd", "9", "-nolisten", "tcp", "-screen", "0", "64x64x8"});
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = start_child(exec, [&] {
      return ::setsid() >= 0 && ::dup2(fds[1], 9) == 9 && ::dup2(null, 1) == 1 &&
             ::dup2(null, 2) == 2;
    });
    ::close(null);
    ::close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + kDeadline;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[32];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
  }
  [[nodiscard]] const std::string& missing() const { return missing_; }
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string missing_;
  std::string display_;
};

// Every process's command line and (where it may be read) environment.
struct ProcessText {
  pid_t pid;
  std::string cmdline;  // arguments joined by NUL
  std::string environ;
};

std::vector<ProcessText> processes() {
  std::vector<ProcessText> out;
  for (const std::string& name : list_dir("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + name;
    std::ifstream cmd(dir + "/cmdline", std::ios::binary);
    std::ifstream env(dir + "/environ", std::ios::binary);
    std::ostringstream c, e;
    c << cmd.rdbuf();
    e << env.rdbuf();
    out.push_back({std::stoi(name), c.str(), e.str()});
  }
  return out;
}

// Looks for text in every process's command line and environment, over and
// over while it lives, to catch one that passes by during a run.
class Watch {
 public:
  explicit Watch(std::string text)
      : text_(std::move(text)), thread_([this] {
          while (!stop_) {
            for (const ProcessText& p : processes()) {
              if (p.cmdline.find(text_) != std::string::npos ||
                  p.environ.find(text_) != std::string::npos) {
                const std::lock_guard<std::mutex> hold(mutex_);
                found_.insert(p.pid);
              }
            }
          }
        }) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { static_cast<void>(stop()); }
  // The processes it was seen in.
  std::set<pid_t> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    const std::lock_guard<std::mutex> hold(mutex_);
    return found_;
  }

 private:
  std::string text_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::set<pid_t> found_;
  std::thread thread_;
};

// Whether a moltenbox-cli run with -C dir is running (a zombie has no
// command line).
bool cli_running_in(const fs::path& dir) {
  const std::string args = std::string("\0-C\0", 4) + dir.string() + '\0';
  for (const ProcessText& p : processes()) {
    if (p.cmdline.find(args) != std::string::npos) return true;
  }
  return false;
}

class ClipOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x_.missing().empty()) GTEST_SKIP() << x_.missing();
    xclip_ = program("xclip");
    if (!xclip_) GTEST_SKIP() << "xclip is not installed (scripts/bootstrap --dev installs it)";
    ChildExec reg(required_binary());
    const Outcome o = run_binary(reg, dir_.path(), {false, "bob\n" + pw() + pw() + "5\n"});
    ASSERT_EQ(o.status, 0) << o.err;
    for (const auto& [name, phrase] : {std::pair{"Mail", kPhrase}, std::pair{"Bank", kOther}}) {
      const Outcome add =
          cli({"--password-fd", "0", "add", name, "bob@mail", "--passphrase-fd", "0"},
              pw() + std::string(phrase) + "\n", {});
      ASSERT_EQ(add.status, 0) << add.err;
    }
  }

  // The master password's line.
  static std::string pw() { return std::string(kMaster) + "\n"; }

  // moltenbox-cli -C DIR args with the password on standard input, the
  // display, tools as the whole of PATH (a folder holding links to them)
  // and a variable no helper may get.
  Outcome cli(std::vector<std::string> args, const std::string& input,
              const std::vector<std::string>& tools) {
    fs::path bin = dir_.path() / "bin";
    for (const std::string& t : tools) bin += "-" + t;
    fs::create_directories(bin);
    for (const std::string& t : tools) {
      std::error_code ec;
      fs::create_symlink(*program(t), bin / t, ec);
    }
    args.insert(args.begin(), {"-C", dir_.path().string()});
    ChildExec exec(MOLTENBOX_CLI_PATH, args,
                   {"DISPLAY=" + x_.display(), "HOME=" + dir_.path().string(),
                    "PATH=" + bin.string(), std::string(kMark)});
    return run_binary(exec, dir_.path(), {false, input});
  }

  // What the clipboard holds, as xclip reads it ("" when nothing).
  std::string clipboard() {
    ChildExec exec(*xclip_, {"-o", "-selection", "clipboard"}, {"DISPLAY=" + x_.display()});
    return run_binary(exec, dir_.path(), {}).out;
  }

  // The user copies text with xclip, which stays to serve it.
  void user_copies(const std::string& text) {
    ChildExec exec(*xclip_, {"-selection", "clipboard", "-in"}, {"DISPLAY=" + x_.display()});
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = start_child(exec, [&] {
      return ::dup2(fds[0], 0) == 0 && ::dup2(null, 1) == 1 && ::dup2(null, 2) == 2;
    });
    ::close(null);
    ::close(fds[0]);
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_EQ(clipboard(), text);
  }

  // Waits until no process of this test's runs (their command lines name
  // its folder) is left; false at the deadline.
  bool none_left() {
    const auto deadline = Clock::now() + kDeadline;
    while (cli_running_in(dir_.path())) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  TempDir dir_{TempDir::Res::make, TempDir::Cwd::stay};
  XServer x_;
  std::optional<std::string> xclip_;
};

struct CopyCase {
  const char* tool;
  std::vector<std::string> choice;
  std::string value;
  std::string said;
};

TEST_F(ClipOnX, TheFieldIsCopiedAtOnceThroughAPipeAndClearedAfterTheTimeout) {
  const std::vector<CopyCase> cases = {
      {"xclip",
       {"mail"},
       std::string(kPhrase),
       "Copied the passphrase of Mail to the clipboard; it is cleared in 10 seconds\n"},
      {"xsel",
       {"--number", "1", "--field", "user"},
       "bob@mail",
       "Copied the user name of Mail to the clipboard; it is cleared in 10 seconds\n"},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.tool);
    if (!program(c.tool)) {
      ADD_FAILURE() << c.tool << " is not installed (scripts/bootstrap --dev installs it)";
      continue;
    }
    std::vector<std::string> args = {"--password-fd", "0", "clip"};
    args.insert(args.end(), c.choice.begin(), c.choice.end());
    args.insert(args.end(), {"--timeout", "10"});
    Watch watch(c.value);
    const Outcome o = cli(args, pw(), {c.tool});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.said);
    // It is there when clip has returned: nothing waited for the process
    // that clears it.
    EXPECT_EQ(clipboard(), c.value);

    // The text is on no command line and in no environment that can be
    // read; the helper that serves it runs by its absolute path, with the
    // display alone of the environment.
    bool helper_seen = false;
    const std::string helper = (dir_.path() / ("bin-" + std::string(c.tool)) / c.tool).string();
    for (const ProcessText& p : processes()) {
      EXPECT_EQ(p.cmdline.find(c.value), std::string::npos) << "pid " << p.pid;
      EXPECT_EQ(p.environ.find(c.value), std::string::npos) << "pid " << p.pid;
      if (p.cmdline.rfind(helper + '\0', 0) == 0 &&
          p.environ.find("DISPLAY=" + x_.display() + '\0') != std::string::npos) {
        helper_seen = true;
        EXPECT_EQ(p.environ,
                  "DISPLAY=" + x_.display() + '\0' + "HOME=" + dir_.path().string() + '\0')
            << "pid " << p.pid;
      }
    }
    EXPECT_TRUE(helper_seen) << "no " << helper << " serves the clipboard";
    EXPECT_EQ(watch.stop(), std::set<pid_t>{}) << "processes with the text in their arguments";

    const auto deadline = Clock::now() + kDeadline;
    while (clipboard() == c.value && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(clipboard(), "");
    EXPECT_TRUE(none_left());
  }
}

TEST_F(ClipOnX, AClipboardTheUserChangedMeanwhileIsLeftAlone) {
  const Outcome o = cli({"--password-fd", "0", "clip", "mail", "--timeout", "10"}, pw(), {"xclip"});
  ASSERT_EQ(o.status, 0) << o.err;
  user_copies("the user's own text");
  // The process left behind does not hold the session's lock on res.
  const Outcome list = cli({"--password-fd", "0", "list"}, pw(), {});
  EXPECT_EQ(list.status, 0) << list.err;
  ASSERT_TRUE(none_left()) << "the process that clears the clipboard did not end";
  EXPECT_EQ(clipboard(), "the user's own text");

  // --timeout 0: nothing is left behind to clear it.
  const Outcome never =
      cli({"--password-fd", "0", "clip", "mail", "--timeout", "0"}, pw(), {"xclip"});
  EXPECT_EQ(never.err, "Copied the passphrase of Mail to the clipboard; it is not cleared\n");
  EXPECT_FALSE(cli_running_in(dir_.path()));
  EXPECT_EQ(clipboard(), kPhrase);
}

TEST_F(ClipOnX, AFailedCopyCopiesNothingAndLeavesNothingBehind) {
  user_copies("before");
  // A display no server has: xclip says why.
  ChildExec exec(MOLTENBOX_CLI_PATH,
                 {"-C", dir_.path().string(), "--password-fd", "0", "clip", "mail"},
                 {"DISPLAY=:65000", "PATH=" + fs::path(*xclip_).parent_path().string()});
  const Outcome o = run_binary(exec, dir_.path(), {false, pw()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "moltenbox-cli: xclip failed (exit status 1): Error: Can't open display: :65000; "
            "nothing was copied\n");
  EXPECT_TRUE(none_left());
  EXPECT_EQ(clipboard(), "before");
}

// Every byte of process pid's memory that can be read, region by region
// (regions larger than 1 GiB, the sanitizers' shadow, are left out).
std::vector<std::string> memory_of(pid_t pid) {
  std::vector<std::string> regions;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return regions;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream in(line);
    std::string range, perms;
    in >> range >> perms;
    const std::uint64_t from = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const std::uint64_t to = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (perms[0] != 'r' || to - from > (std::uint64_t{1} << 30)) continue;
    std::string bytes(to - from, '\0');
    const ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
    if (n > 0) regions.push_back(bytes.substr(0, static_cast<std::size_t>(n)));
  }
  ::close(mem);
  return regions;
}

// The process left behind is started before the login: it holds the
// copied text (in locked memory) and neither the master password nor any
// other entry. Only root reads the memory of a process that is not
// dumpable.
TEST_F(ClipOnX, TheProcessLeftBehindHoldsTheCopiedTextAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading a process that is not dumpable needs root";
  const Outcome o =
      cli({"--password-fd", "0", "clip", "mail", "--timeout", "600"}, pw(), {"xclip"});
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string args = std::string("\0-C\0", 4) + dir_.path().string() + '\0';
  pid_t pid = -1;
  for (const ProcessText& p : processes()) {
    if (p.cmdline.find(args) != std::string::npos) pid = p.pid;
  }
  ASSERT_GT(pid, 0) << "no process was left to clear the clipboard";
  std::set<std::string_view> held;
  for (const std::string& region : memory_of(pid)) {
    for (const std::string_view text : {kPhrase, kMaster, kOther}) {
      if (region.find(text) != std::string::npos) held.insert(text);
    }
  }
  EXPECT_EQ(held, std::set<std::string_view>{kPhrase});
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string locked;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmLck:", 0) == 0) locked = line;
  }
  rlimit budget{};
  if (::getrlimit(RLIMIT_MEMLOCK, &budget) == 0 && budget.rlim_cur >= (64 << 10)) {
    EXPECT_NE(locked.find_first_of("123456789"), std::string::npos) << locked;
  }
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(none_left());
}

}  // namespace
}  // namespace moltenbox
