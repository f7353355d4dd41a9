#include "cli/helper_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/hardening.hpp"
#include "base/locked.hpp"
#include "base/unique_fd.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kMessageLimit = 512;
// How often a helper that holds its pipes is looked at to see whether it
// has ended.
constexpr int kPollMs = 10;

// SIGPIPE held back while this lives: a write to a helper that is gone
// fails with EPIPE instead. One that came meanwhile is taken, unless one
// was pending before.
class PipeSignalHeld {
 public:
  PipeSignalHeld() noexcept {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    static_cast<void>(::pthread_sigmask(SIG_BLOCK, &pipe_, &old_));
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
  ~PipeSignalHeld() {
    if (!was_pending_) {
      const timespec zero{};
      while (::sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    static_cast<void>(::pthread_sigmask(SIG_SETMASK, &old_, nullptr));
  }

 private:
  sigset_t pipe_{};
  sigset_t old_{};
  bool was_pending_ = false;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends are closed on exec; ours is made non-blocking.
int make_pipe(Pipe& p, bool ours_is_read) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  const int ours = ours_is_read ? fds[0] : fds[1];
  if (::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK) != 0) return errno;
  return 0;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
};

// Reads what fd has now; false at its end or on an error. Its standard
// error: the first kMessageLimit bytes are kept in message, the rest read
// and dropped.
bool take_message(int fd, std::string& message) {
  for (;;) {
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const std::size_t room = kMessageLimit - std::min(kMessageLimit, message.size());
      message.append(buf, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// Its standard output: straight into the secret's own buffer (sized
// beforehand, so never moved), up to its size; false at its end, on an
// error or once the buffer is full.
bool take_output(int fd, Secret& output, std::size_t& got) {
  while (got < output.size()) {
    const ssize_t n = ::read(fd, output.data() + got, output.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return false;
}

}  // namespace

int write_to_pipe(int fd, std::string_view data) noexcept {
  const PipeSignalHeld held;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        static_cast<void>(::poll(&p, 1, -1));
        continue;
      }
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

HelperResult run_helper(const Helper& helper, std::span<const std::string> env,
                        std::string_view input, Secret* output, std::size_t output_limit,
                        std::chrono::milliseconds wait) {
  HelperResult result;
  // Built before anything is started: the argument and environment lists.
  // Its name is its whole path, so that a list of processes shows which
  // program was run.
  std::vector<std::string> args = {helper.program};
  args.insert(args.end(), helper.args.begin(), helper.args.end());
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy(env.begin(), env.end());
  std::vector<char*> envp;
  envp.reserve(env_copy.size() + 1);
  for (std::string& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe in, out, err;
  result.error = make_pipe(in, false);
  if (result.error == 0 && output != nullptr) result.error = make_pipe(out, true);
  if (result.error == 0) result.error = make_pipe(err, true);
  if (result.error != 0) return result;
  SpawnSetup setup;
  ::posix_spawn_file_actions_adddup2(&setup.actions_, in.read.get(), STDIN_FILENO);
  if (output != nullptr) {
    ::posix_spawn_file_actions_adddup2(&setup.actions_, out.write.get(), STDOUT_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&setup.actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(&setup.actions_, err.write.get(), STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Ours are all closed on exec; this closes any a library left open.
  ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, STDERR_FILENO + 1);
#endif
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &all);
  ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const PipeSignalHeld held;
  pid_t pid = -1;
  result.error = ::posix_spawn(&pid, helper.program.c_str(), &setup.actions_, &setup.attr_,
                               argv.data(), envp.data());
  if (result.error != 0) return result;
  static_cast<void>(in.read.close());
  static_cast<void>(out.write.close());
  static_cast<void>(err.write.close());

  // One byte more than the limit, to see that the helper wrote more.
  if (output != nullptr) {
    lock_in_memory(*output);
    reserve_wiped(*output, output_limit + 1);
    output->resize(output_limit + 1);
  }
  std::size_t out_got = 0;
  if (input.empty()) static_cast<void>(in.write.close());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int status = 0;
  for (;;) {
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      result.ended = true;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd fds[3] = {
        {in.write.get(), POLLOUT, 0}, {out.read.get(), POLLIN, 0}, {err.read.get(), POLLIN, 0}};
    static_cast<void>(::poll(fds, 3, static_cast<int>(std::min<long long>(kPollMs, left.count()))));
    if (in.write.ok() && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const ssize_t n = ::write(in.write.get(), input.data(), input.size());
      if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
      if (input.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        static_cast<void>(in.write.close());
      }
    }
    if (out.read.ok() && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
        !take_output(out.read.get(), *output, out_got)) {
      static_cast<void>(out.read.close());
    }
    if (err.read.ok() && (fds[2].revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
        !take_message(err.read.get(), result.message)) {
      static_cast<void>(err.read.close());
    }
  }
  // What it wrote before it ended is all in the pipes now.
  if (out.read.ok()) static_cast<void>(take_output(out.read.get(), *output, out_got));
  if (err.read.ok()) static_cast<void>(take_message(err.read.get(), result.message));
  if (output != nullptr) {
    result.output_cut = out_got > output_limit;
    output->resize(std::min(out_got, output_limit));
  }
  if (result.ended) {
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return result;
}

namespace {

// Closes every descriptor from 3 up but those of keep.
void close_all_but(std::span<const int> keep) noexcept {
  std::vector<int> sorted(keep.begin(), keep.end());
  std::sort(sorted.begin(), sorted.end());
  unsigned int from = STDERR_FILENO + 1;
  const auto close_from_to = [](unsigned int lo, unsigned int hi) {
    if (lo > hi) return;
    if (::close_range(lo, hi, 0) == 0) return;
    rlimit files{};
    const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 1024;
    for (rlim_t fd = lo; fd <= hi && fd < most; ++fd) ::close(static_cast<int>(fd));
  };
  for (const int fd : sorted) {
    if (fd <= STDERR_FILENO) continue;
    const auto at = static_cast<unsigned int>(fd);
    if (at > from) close_from_to(from, at - 1);
    from = at + 1;
  }
  close_from_to(from, UINT_MAX);
}

}  // namespace

int start_detached(std::span<const int> keep, const std::function<void()>& body) {
  const pid_t first = ::fork();
  if (first < 0) return errno;
  if (first == 0) {
    // The first child only starts the second: once it has ended, the
    // second belongs to no one here and is nobody's zombie.
    if (::setsid() < 0) ::_exit(1);
    const pid_t second = ::fork();
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    // Out of the way of any mount; "/" can always be entered.
    if (::chdir("/") != 0) ::_exit(1);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) ::_exit(1);
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (::dup2(null, fd) < 0) ::_exit(1);
    }
    close_all_but(keep);
    static_cast<void>(::signal(SIGPIPE, SIG_IGN));
    static_cast<void>(::signal(SIGHUP, SIG_IGN));
    sigset_t none;
    sigemptyset(&none);
    static_cast<void>(::sigprocmask(SIG_SETMASK, &none, nullptr));
    harden_process();
    forget_inherited_locks();
    lock_stack();  // its pages are copies, which hold no lock of the parent's
    try {
      body();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(first, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EAGAIN;
}

}  // namespace moltenbox
