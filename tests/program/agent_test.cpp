// moltenbox-cli's agent, run for real: moltenbox-cli unlock starts it, the
// other verbs ask it, lock and its times end it. Each test has its own
// runtime folder (XDG_RUNTIME_DIR) and so its own agent, which it ends;
// the agent's own state is read through agent/client.hpp, its process
// through /proc.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/client.hpp"
#include "agent/folder.hpp"
#include "agent/identity.hpp"
#include "agent/protocol.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/locked_memory.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
const std::string kUnlocked =
    "Unlocked res: the agent forgets its master password after 10m unused, 2h at most\n";
const std::string kNoTerminal =
    "moltenbox-cli: no terminal to ask for the master password (use --password-fd)\n"
    "usage: moltenbox-cli list [--json]\n";

// Waits for process pid to end; false when it is still there after wait.
bool ended(pid_t pid, std::chrono::seconds wait = std::chrono::seconds(20)) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(wait).count()));
  ::close(fd);
  return n == 1;
}

// The line of /proc/PID/status that starts with key, without it.
std::string proc_status(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return line.substr(key.size());
  }
  return "";
}

// The process that listens on the agent socket at path, whoever's it is
// (the kernel tells the connecting side too); 0 when none does.
pid_t listener_of(const fs::path& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ucred cred{};
  socklen_t len = sizeof cred;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  ::close(fd);
  return ok ? cred.pid : 0;
}

// res's identity as moltenbox-cli sees it in dir.
ResIdentity identity_in(const fs::path& dir) {
  const fs::path was = fs::current_path();
  fs::current_path(dir);
  const std::optional<ResIdentity> id = current_res_identity();
  fs::current_path(was);
  EXPECT_TRUE(id);
  return id.value_or(ResIdentity{});
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = tmp_.path() / "runtime";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    // agent/client.hpp in this process finds the same agent.
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    work_ = make_vault("work", "pw");
  }

  void TearDown() override {
    if (const std::optional<AgentStatus> s = agent_status()) {
      static_cast<void>(agent_forget_all());
      EXPECT_TRUE(ended(static_cast<pid_t>(s->pid))) << "the agent did not end";
    }
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // A folder with res, an account bob with password, and one entry.
  fs::path make_vault(const std::string& name, const std::string& password) {
    const fs::path dir = tmp_.path() / name;
    fs::create_directories(dir / "res");
    fs::permissions(dir / "res", fs::perms::owner_all);
    ChildExec program(binary_from_env());
    const Outcome r =
        run_binary(program, dir, {false, "bob\n" + password + "\n" + password + "\n5\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli(dir, {"--password-fd", "0", "add", "Mail", "bob", "--passphrase-fd", "0"},
                  password + "\nhunter2\n")
                  .status,
              0);
    return dir;
  }

  // moltenbox-cli with args in dir, the runtime folder given (runtime_
  // unless said), as the test's user or as nobody.
  Outcome cli(const fs::path& dir, std::vector<std::string> args, const std::string& input = "",
              bool as_nobody = false, const fs::path& runtime = {}) {
    std::vector<std::string> argv;
    if (as_nobody) {
      argv = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
              // LeakSanitizer cannot look into a process that is not
              // dumpable without root.
              "ASAN_OPTIONS=detect_leaks=0"};
    }
    argv.push_back("XDG_RUNTIME_DIR=" + (runtime.empty() ? runtime_ : runtime).string());
    argv.push_back(MOLTENBOX_CLI_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    ChildExec exec(as_nobody ? "/usr/bin/setpriv" : "/usr/bin/env", argv);
    return run_binary(exec, dir, {false, input});
  }

  Outcome unlock(const fs::path& dir, const std::string& password = "pw",
                 std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--password-fd", "0", "unlock"};
    args.insert(args.end(), more.begin(), more.end());
    return cli(dir, args, password + "\n");
  }

  pid_t agent_pid() {
    const std::optional<AgentStatus> s = agent_status();
    EXPECT_TRUE(s) << "no agent answers";
    return s ? static_cast<pid_t>(s->pid) : 0;
  }

  fs::path folder() const { return runtime_ / "moltenbox"; }

  // Makes the test's folders reachable for nobody; its own stay its own.
  void open_for_nobody() {
    fs::permissions(tmp_.path(), fs::perms::owner_all | fs::perms::others_exec);
  }

  TempDir tmp_{TempDir::Res::none, TempDir::Cwd::stay};
  fs::path runtime_;
  fs::path work_;
};

TEST_F(AgentTest, AfterUnlockEveryVerbRunsWithoutThePassword) {
  const Outcome u = unlock(work_);
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, kUnlocked);
  EXPECT_EQ(u.err, "");
  // No terminal and no --password-fd: only the agent can have given it.
  Outcome r = cli(work_, {"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1\tMail\tbob\n");
  r = cli(work_, {"show", "Mail", "--field", "passphrase"});
  EXPECT_EQ(r.out, "hunter2\n");
  r = cli(work_, {"add", "Shop", "alice", "--generate", "8"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cli(work_, {"list"}).out, "1\tMail\tbob\n2\tShop\talice\n");
  // --no-agent asks, and a password given on a descriptor is used as given.
  r = cli(work_, {"--no-agent", "list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kNoTerminal);
  r = cli(work_, {"--password-fd", "0", "list"}, "wrong\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Invalid Credentials\n");
  // A wrong password is never handed over.
  r = unlock(work_, "wrong");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(cli(work_, {"list"}).status, 0);
  EXPECT_EQ(agent_status()->entries, 1U);
}

TEST_F(AgentTest, LockForgetsThisResAndLockAllEveryOne) {
  const fs::path other = make_vault("other", "pw2");
  ASSERT_EQ(unlock(work_).status, 0);
  ASSERT_EQ(unlock(other, "pw2").status, 0);
  EXPECT_EQ(agent_status()->entries, 2U);
  const pid_t pid = agent_pid();

  Outcome r = cli(work_, {"lock"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Locked res: the agent forgot its master password\n");
  EXPECT_EQ(cli(work_, {"list"}).err, kNoTerminal);
  EXPECT_EQ(cli(other, {"list"}).out, "1\tMail\tbob\n");
  r = cli(work_, {"lock"});
  EXPECT_EQ(r.out, "The agent holds no password for res\n");

  r = cli(work_, {"lock", "--all"});
  EXPECT_EQ(r.out, "Locked: the agent forgot 1 password\n");
  EXPECT_EQ(cli(other, {"list"}).err, kNoTerminal);
  // Holding none, the agent ends and takes its socket with it.
  EXPECT_TRUE(ended(pid));
  EXPECT_EQ(list_dir(folder().string()), Names{});
  r = cli(work_, {"lock", "--all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No agent is running: no password is held\n");
}

TEST_F(AgentTest, ThePasswordIsForgottenAtTheLongestTime) {
  const auto start = Clock::now();
  const Outcome u = unlock(work_, "pw", {"--timeout", "3s"});
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, "Unlocked res: the agent forgets its master password in 3s\n");
  const pid_t pid = agent_pid();
  EXPECT_EQ(cli(work_, {"list"}).out, "1\tMail\tbob\n");
  // Its only password gone, the agent ends: that is the moment to wait for.
  ASSERT_TRUE(ended(pid));
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(3)) << "forgotten too early";
  EXPECT_EQ(cli(work_, {"list"}).err, kNoTerminal);

  for (const char* bad : {"0s", "25h", "1.5h", "10x"}) {
    const Outcome r = unlock(work_, "pw", {"--timeout", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err.rfind("moltenbox-cli: --timeout takes a time from 1s to 24h", 0), 0U) << r.err;
  }
  EXPECT_FALSE(agent_status());
}

// The account the password was checked against is no longer there: a new
// password (here the same one, so that only the check can refuse it) or the
// account file written again, byte for byte.
TEST_F(AgentTest, AChangedAccountIsNeverGivenTheHeldPassword) {
  ASSERT_EQ(unlock(work_).status, 0);
  pid_t pid = agent_pid();
  Outcome r = cli(work_, {"passwd", "--new-password-fd", "0"}, "pw\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cli(work_, {"list"}).err, kNoTerminal);
  EXPECT_TRUE(ended(pid));

  ASSERT_EQ(unlock(work_).status, 0);
  pid = agent_pid();
  const std::string account = (work_ / "res/auth.dat").string();
  const std::string bytes = slurp(account);
  put_file(account, bytes);
  EXPECT_EQ(cli(work_, {"list"}).err, kNoTerminal);
  EXPECT_TRUE(ended(pid));
}

TEST_F(AgentTest, AnotherUserGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root (setpriv)";
  ASSERT_EQ(unlock(work_).status, 0);
  AgentRequest get;
  get.kind = AgentRequest::Kind::get;
  get.res = identity_in(work_);
  // The very request gives the password to the user.
  const std::optional<AgentReply> mine = ask_agent(get);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->password, "pw");

  // Past the folder, which keeps others out, the agent itself refuses
  // whoever is not the user: nobody reaches the socket here and gets no
  // byte back.
  const Secret frame = encode_request(get);
  const std::string socket_path = (folder() / kAgentSocketName).string();
  open_for_nobody();
  fs::permissions(runtime_, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(folder(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(socket_path, fs::perms::all);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(2);
    static_cast<void>(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL));
    char byte = 0;
    ::_exit(::recv(fd, &byte, 1, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2) << "nobody could not reach the socket: nothing was tried";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the agent answered another user";
  fs::permissions(folder(), fs::perms::owner_all);
  fs::permissions(runtime_, fs::perms::owner_all);

  // moltenbox-cli run by nobody on a copy of the vault of its own, pointed
  // at the user's agent, asks the password like any other run.
  const fs::path theirs = tmp_.path() / "theirs";
  fs::create_directories(theirs / "res");
  for (const char* f : {"auth.dat", "auth.hash", "manager.dat"}) {
    fs::copy_file(work_ / "res" / f, theirs / "res" / f);
  }
  ASSERT_EQ(std::system(("chown -R 65534:65534 " + theirs.string()).c_str()), 0);
  const Outcome r = cli(theirs, {"list"}, "", true);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNoTerminal);
  // The user still has it.
  EXPECT_EQ(cli(work_, {"list"}).status, 0);
}

TEST_F(AgentTest, AKilledAgentLeavesOnlyItsSocketAndTheNextUnlockReplacesIt) {
  const Names res_before = list_dir((work_ / "res").string());
  ASSERT_EQ(unlock(work_).status, 0);
  const pid_t pid = agent_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(ended(pid));
  EXPECT_EQ(list_dir(folder().string()), Names{kAgentSocketName});
  EXPECT_EQ(list_dir(runtime_.string()), Names{"moltenbox"});
  EXPECT_EQ(list_dir((work_ / "res").string()), res_before);
  // Nothing answers there now.
  EXPECT_EQ(cli(work_, {"list"}).err, kNoTerminal);

  const Outcome u = unlock(work_);
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_NE(agent_pid(), pid);
  EXPECT_EQ(cli(work_, {"list"}).out, "1\tMail\tbob\n");
}

// The user's other processes cannot read the agent's memory, nor does it
// reach a core file or swap. Whether a process is dumpable shows in the
// owner of its /proc files when it runs as someone other than root.
TEST_F(AgentTest, TheAgentIsNotDumpableAndItsMemoryIsLocked) {
  ASSERT_EQ(unlock(work_).status, 0);
  const pid_t pid = agent_pid();
  EXPECT_NE(proc_status(pid, "VmLck:"), "\t       0 kB");
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string core;
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max core file size", 0) == 0) core = line;
  }
  EXPECT_NE(core.find(" 0                    0 "), std::string::npos) << core;

  if (::geteuid() != 0) GTEST_SKIP() << "running the agent as another user needs root (setpriv)";
  // As nobody, within the usual limit on locked memory, which mlockall
  // passes: the pages of the password itself are locked.
  const std::string password = "Agent-Pass-3f9c0e71d2";
  const fs::path source = make_vault("source", password);
  open_for_nobody();
  const fs::path theirs = tmp_.path() / "theirs";
  const fs::path their_runtime = tmp_.path() / "their-runtime";
  fs::create_directories(theirs / "res");
  fs::create_directory(their_runtime);
  for (const char* f : {"auth.dat", "auth.hash", "manager.dat"}) {
    fs::copy_file(source / "res" / f, theirs / "res" / f);
  }
  ASSERT_EQ(std::system(("chown -R 65534:65534 " + theirs.string() + " " + their_runtime.string() +
                         " && chmod 700 " + theirs.string() + "/res " + their_runtime.string())
                            .c_str()),
            0);
  const Outcome u =
      cli(theirs, {"--password-fd", "0", "unlock"}, password + "\n", true, their_runtime);
  ASSERT_EQ(u.status, 0) << u.err;
  const pid_t theirs_pid = listener_of(their_runtime / "moltenbox" / kAgentSocketName);
  ASSERT_NE(theirs_pid, 0);
  EXPECT_EQ(proc_status(theirs_pid, "Uid:").substr(0, 6), "\t65534");
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(theirs_pid) + "/status").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0U) << "the agent is dumpable";
  EXPECT_NE(proc_status(theirs_pid, "VmLck:"), "\t       0 kB");
  const std::vector<std::uint64_t> copies = copies_in_memory(theirs_pid, password);
  EXPECT_FALSE(copies.empty()) << "the scan does not see the agent's memory";
  for (const std::uint64_t at : copies) {
    const Mapping m = mapping_at(at, theirs_pid);
    EXPECT_TRUE(m.locked()) << std::hex << at << ": " << m.flags;
  }
  EXPECT_EQ(cli(theirs, {"lock", "--all"}, "", true, their_runtime).status, 0);
  EXPECT_TRUE(ended(theirs_pid));
}

}  // namespace
}  // namespace moltenbox
