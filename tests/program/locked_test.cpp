// The running program with a small vault: the memory that holds the entries
// and the master password is locked, as /proc shows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/locked_memory.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

// Runs the program in cwd with input, up to the output until, and keeps it
// waiting there for more input.
class Session {
 public:
  // The input goes out in one write before any output is read, so it should be small enough for
  // the pipe to hold; a short write counts as a failure.
  Session(const fs::path& cwd, std::string_view input) {
    const std::string binary = required_binary();
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the program. Only the copies dup2 makes on
    // 0 and 1 stay open in it, since dup2 does not carry the flag over.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    ChildExec exec(binary);
    const std::string dir = cwd.string();
    pid_ = start_child(exec, [&] {
      return ::dup2(in[0], 0) >= 0 && ::dup2(out[1], 1) >= 0 && ::chdir(dir.c_str()) == 0;
    });
    if (pid_ < 0) throw std::runtime_error("fork failed");
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (::write(to_, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      throw std::runtime_error("cannot write to the program");
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // WNOHANG returns 0 while the program still runs, and only then is it killed. The second wait
  // reaps it; if the first one already did, the second just fails.
  ~Session() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  // Output until the n-th time needle appears.
  std::string wait_for(std::string_view needle, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      // Counts from the start of the session, not from the previous call, because out_ is never
      // trimmed. Overlapping matches count too: "aa" is seen twice in "aaa".
      int seen = 0;
      for (std::size_t at = out_.find(needle); at != std::string::npos;
           at = out_.find(needle, at + 1)) {
        ++seen;
      }
      if (seen >= n) return out_;
      // Polling in steps of one second lets the deadline be checked even when the program prints
      // nothing.
      pollfd p{from_, POLLIN, 0};
      if (std::chrono::steady_clock::now() >= deadline || ::poll(&p, 1, 1000) < 0) {
        throw std::runtime_error("no \"" + std::string(needle) + "\" in time: " + out_);
      }
      // After a timeout revents is 0 and the loop goes round again. POLLHUP still leads to a read,
      // as output may be left in the pipe after the writer has gone.
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[65536];
      const ssize_t got = ::read(from_, buf, sizeof buf);
      if (got <= 0) throw std::runtime_error("output ended: " + out_);
      out_.append(buf, static_cast<std::size_t>(got));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string out_;
};

TEST(LockedMemory, SmallVaultAndMasterPasswordAreLocked) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "skipped: reading the memory of a process that is not dumpable needs root";
  }
  const TempDir dir{TempDir::Res::none, TempDir::Cwd::stay};
  fs::create_directory(dir.path() / "res");
  // The mode given by create_directory depends on the umask; replacing it makes it exactly 0700.
  fs::permissions(dir.path() / "res", fs::perms::owner_all, fs::perm_options::replace);
  const std::string password = "Master-Pass-0c9e4b1d";
  const std::string phrases[] = {"Phrase-One-6f2a91c3d8", "Phrase-Two-b47e05a9c1"};
  {
    // A first run registers bob and stores both phrases. The second run is never sent them, so the
    // copies found there come from the loaded vault.
    Session make(dir.path(), "bob\n" + password + "\n" + password + "\n3\nMail\nme\ncustom\n" +
                                 phrases[0] + "\n3\nBank\nme\ncustom\n" + phrases[1] + "\n5\n");
    make.wait_for("Goodbye", 1);
  }
  // Logged in, the vault loaded, and waiting at the menu.
  Session s(dir.path(), "bob\n" + password + "\n");
  s.wait_for(") Quit\n", 1);
  EXPECT_GT(locked_bytes(s.pid()), 0u);
  for (const std::string& phrase : phrases) {
    SCOPED_TRACE(phrase);
    const std::vector<std::uint64_t> copies = copies_in_memory(s.pid(), phrase);
    // With no copies the loop below would check nothing and pass.
    ASSERT_FALSE(copies.empty()) << "the scan does not see the vault";
    for (const std::uint64_t at : copies) {
      const Mapping m = mapping_at(at, s.pid());
      EXPECT_TRUE(m.locked()) << std::hex << at << ": " << m.flags;
      EXPECT_TRUE(m.not_dumped()) << std::hex << at << ": " << m.flags;
    }
  }
  // The session's key, at least, is in locked memory.
  bool key_locked = false;
  // One locked copy is enough here, while each copy of a phrase must be locked. Finding no copy
  // leaves key_locked false and fails the test.
  for (const std::uint64_t at : copies_in_memory(s.pid(), password)) {
    key_locked = key_locked || mapping_at(at, s.pid()).locked();
  }
  EXPECT_TRUE(key_locked);
}

}  // namespace
}  // namespace moltenbox
