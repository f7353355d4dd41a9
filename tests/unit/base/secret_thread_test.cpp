// Stacks that hold secrets: a SecretThread's frames, and the main thread's
// once lock_stack has run, are locked and left out of core dumps, and a
// SecretThread's stack is gone once it ends. Each case runs in a forked
// child whose memory the test reads from outside, so that the only copy of
// the secret the child makes is the one under test: it computes the bytes
// from a seed the test sends it after the fork.
#include "base/secret_thread.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/locked.hpp"
#include "support/locked_memory.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kLength = 48;

char secret_byte(std::uint32_t seed, std::size_t i) {
  const std::uint32_t x = seed * 2654435761U + static_cast<std::uint32_t>(i) * 40503U;
  return static_cast<char>('A' + (x >> 16) % 26);
}

std::string secret_of(std::uint32_t seed) {
  std::string s;
  for (std::size_t i = 0; i < kLength; ++i) s += secret_byte(seed, i);
  return s;
}

// Writes the secret into a frame of its own, a few calls deep as the
// codec's are, then calls back with it still there.
template <class Then>
[[gnu::noinline]] void with_secret_in_frame(std::uint32_t seed, const Then& then) {
  volatile char frame[kLength];
  for (std::size_t i = 0; i < kLength; ++i) frame[i] = secret_byte(seed, i);
  then();
  asm volatile("" : : "r"(frame) : "memory");
}

// A child process and two pipes to step it along: the test sends the seed,
// then a byte at each step; the child answers a byte when it has done one.
class Child {
 public:
  // body(seed, step) runs in the child; step() tells the test and waits.
  template <class Body>
  explicit Child(const Body& body) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      const int in = to[0], out = from[1];
      std::uint32_t seed = 0;
      if (::read(in, &seed, sizeof seed) != sizeof seed) ::_exit(2);
      const auto step = [&] {
        char c = 's';
        if (::write(out, &c, 1) != 1 || ::read(in, &c, 1) != 1) ::_exit(3);
      };
      ::_exit(body(seed, step));
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }
  void send_seed(std::uint32_t seed) const {
    ASSERT_EQ(::write(to_, &seed, sizeof seed), static_cast<ssize_t>(sizeof seed));
  }
  // Waits for the child's next step; false when it ended instead.
  [[nodiscard]] bool reached() const {
    char c = 0;
    return ::read(from_, &c, 1) == 1;
  }
  void go_on() const { ASSERT_EQ(::write(to_, "g", 1), 1); }
  // The child's exit status once it has ended.
  [[nodiscard]] int status() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

bool budget_allows_locks() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur >= (std::size_t{4} << 20);
}

// Every copy of secret in pid's memory is locked and left out of dumps;
// there is at least one.
void expect_locked_copies(pid_t pid, const std::string& secret) {
  const std::vector<std::uint64_t> copies = copies_in_memory(pid, secret);
  ASSERT_FALSE(copies.empty()) << "the scan does not see the secret";
  for (const std::uint64_t at : copies) {
    const Mapping m = mapping_at(at, pid);
    EXPECT_TRUE(m.locked()) << std::hex << at << ":" << m.flags;
    EXPECT_TRUE(m.not_dumped()) << std::hex << at << ":" << m.flags;
  }
}

TEST(SecretThread, ItsStackIsLockedWhileItRunsAndGoneAfter) {
  if (!budget_allows_locks()) GTEST_SKIP() << "skipped: RLIMIT_MEMLOCK allows less than 4 MiB";
  Child child([](std::uint32_t seed, const auto& step) {
    bool signals_blocked = false;
    {
      const SecretThread thread([&] {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        signals_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1;
        with_secret_in_frame(seed, step);
      });
    }
    step();  // the thread has ended
    return signals_blocked ? 0 : 1;
  });
  const std::uint32_t seed = static_cast<std::uint32_t>(::getpid()) ^ 0x5EC2E7U;
  child.send_seed(seed);
  const std::string secret = secret_of(seed);
  ASSERT_TRUE(child.reached());
  expect_locked_copies(child.pid(), secret);
  child.go_on();
  ASSERT_TRUE(child.reached());
  EXPECT_TRUE(copies_in_memory(child.pid(), secret).empty())
      << "a thread's frame outlives the thread";
  child.go_on();
  EXPECT_EQ(child.status(), 0) << "the thread took signals";
}

TEST(LockStack, FramesBelowTheCallerAreLocked) {
  if (!budget_allows_locks()) GTEST_SKIP() << "skipped: RLIMIT_MEMLOCK allows less than 4 MiB";
  Child child([](std::uint32_t seed, const auto& step) {
    if (!lock_stack()) return 1;
    // A few frames deep, as a kernel of the codec under the stages is.
    with_secret_in_frame(seed, [&] { with_secret_in_frame(seed ^ 1U, step); });
    return 0;
  });
  const std::uint32_t seed = static_cast<std::uint32_t>(::getpid()) ^ 0x57AC4U;
  child.send_seed(seed);
  ASSERT_TRUE(child.reached()) << "lock_stack locked nothing";
  expect_locked_copies(child.pid(), secret_of(seed));
  expect_locked_copies(child.pid(), secret_of(seed ^ 1U));
  child.go_on();
  EXPECT_EQ(child.status(), 0);
}

}  // namespace
}  // namespace moltenbox
