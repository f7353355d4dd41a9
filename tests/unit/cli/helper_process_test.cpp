// The helpers moltenbox-cli runs: what reaches them (their input, their
// environment and nothing more: no descriptor, no ignored or blocked
// signal), what is read back, and a helper that hangs or leaves a process
// holding its pipes. And the process left behind: detached, not dumpable,
// holding only the descriptors it keeps.
#include "cli/helper_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace moltenbox {
namespace {

using std::chrono::milliseconds;

HelperResult run(const Helper& h, std::string_view input = {}, Secret* out = nullptr,
                 std::size_t limit = 1 << 16, std::vector<std::string> env = {}) {
  return run_helper(h, env, input, out, limit, milliseconds(20000));
}

std::set<std::string> lines(std::string_view text) {
  std::set<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

TEST(Helper, InputInOutputBackAndTheCutAtTheLimit) {
  Secret out;
  HelperResult r = run({"/bin/cat", {}}, "s3cret\nsecond line", &out);
  EXPECT_TRUE(r.ok()) << r.status << " " << r.message;
  EXPECT_EQ(out, "s3cret\nsecond line");
  EXPECT_FALSE(r.output_cut);

  // Larger than a pipe holds, both ways.
  const std::string large(1 << 20, 'x');
  r = run({"/bin/cat", {}}, large, &out, large.size());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(out.size(), large.size());
  EXPECT_FALSE(r.output_cut);

  r = run({"/bin/cat", {}}, large, &out, 10);
  EXPECT_EQ(out, "xxxxxxxxxx");
  EXPECT_TRUE(r.output_cut);
}

TEST(Helper, ItsEnvironmentDescriptorsAndSignalsAreCleanOnes) {
  // A descriptor of ours left open on exec, an ignored and a blocked signal.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &before);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &usr1, &old);

  Secret out;
  HelperResult r = run({"/usr/bin/env", {}}, {}, &out, 4096, {"DISPLAY=:3", "HOME=/home/u"});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(lines(out), (std::set<std::string>{"DISPLAY=:3", "HOME=/home/u"}));

  // The descriptors as the shell has them; the signals as the helper itself
  // has them (the shell blocks some of its own while it waits for ls).
  r = run({"/bin/sh", {"-c", "ls /proc/$$/fd"}}, {}, &out);
  EXPECT_TRUE(r.ok()) << r.message;
  std::set<std::string> seen = lines(out);
  r = run({"/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}}, {}, &out);
  EXPECT_TRUE(r.ok()) << r.message;
  for (const std::string& line : lines(out)) {
    if (line.rfind("Sig", 0) != 0) {
      seen.insert(line);
      continue;
    }
    // The signals 1 to 31: the C library keeps some above them for itself.
    const unsigned long long mask = std::stoull(line.substr(line.find('\t') + 1), nullptr, 16);
    seen.insert(line.substr(0, 6) + ((mask & 0x7FFFFFFFULL) == 0 ? " none" : " some"));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"0", "1", "2", "SigBlk none", "SigIgn none"}));

  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::sigaction(SIGINT, &before, nullptr);
  ::close(leaked);
}

TEST(Helper, FailuresAreReportedAndAHangingHelperIsKilled) {
  HelperResult r = run({"/bin/sh", {"-c", "echo 'Error: no display' >&2; exit 3"}});
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.message, "Error: no display\n");
  EXPECT_FALSE(r.ok());

  r = run({"/nonexistent/helper", {}});
  EXPECT_EQ(r.error, ENOENT);

  const auto start = std::chrono::steady_clock::now();
  r = run_helper({"/bin/sleep", {"30"}}, {}, {}, nullptr, 0, milliseconds(200));
  EXPECT_FALSE(r.ended);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// xclip and wl-copy leave a process behind that serves the clipboard,
// holding the pipes: the run ends with the helper, not with that process.
TEST(Helper, AProcessLeftHoldingThePipesIsNotWaitedFor) {
  Secret out;
  const auto start = std::chrono::steady_clock::now();
  const HelperResult r =
      run({"/bin/sh", {"-c", "sleep 30 & echo served; echo note >&2"}}, "in", &out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(out, "served\n");
  EXPECT_EQ(r.message, "note\n");
}

TEST(Helper, AWriteToAPipeNoOneReadsIsAnErrorNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  EXPECT_EQ(write_to_pipe(fds[1], "text"), EPIPE);
  ::close(fds[1]);
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// What the process left behind finds itself to be, written to the pipe it
// keeps.
TEST(Detached, ItIsOnItsOwnHoldingOnlyWhatItKeeps) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);
  const pid_t parent = ::getpid();
  const int keep[] = {fds[1]};
  const int err = start_detached(keep, [&] {
    std::string report;
    // Not the leader of its session either: it can never get a
    // controlling terminal.
    report += ::getsid(0) != ::getsid(parent) ? "own session\n" : "in our session\n";
    report += ::getsid(0) != ::getpid() ? "not its leader\n" : "its leader\n";
    report += ::getppid() != parent ? "not our child\n" : "our child\n";
    report += ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? "not dumpable\n" : "dumpable\n";
    char cwd[PATH_MAX] = {};
    report += std::string("cwd ") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    char null[64] = {};
    static_cast<void>(::readlink("/proc/self/fd/0", null, sizeof null - 1));
    report += std::string("stdin ") + null + "\n";
    DIR* d = ::opendir("/proc/self/fd");
    for (dirent* e; d != nullptr && (e = ::readdir(d)) != nullptr;) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == std::to_string(::dirfd(d))) continue;
      report += "fd " + (std::stoi(name) == fds[1] ? std::string("kept") : name) + "\n";
    }
    if (d != nullptr) ::closedir(d);
    static_cast<void>(::write(fds[1], report.data(), report.size()));
  });
  ASSERT_EQ(err, 0);
  ::close(fds[1]);
  ::close(leaked);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  EXPECT_EQ(lines(report),
            (std::set<std::string>{"own session", "not its leader", "not our child", "not dumpable",
                                   "cwd /", "stdin /dev/null", "fd 0", "fd 1", "fd 2", "fd kept"}))
      << report;
}

}  // namespace
}  // namespace moltenbox
