#include "agent/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "agent/entries.hpp"
#include "agent/folder.hpp"
#include "agent/protocol.hpp"
#include "base/hardening.hpp"
#include "base/io.hpp"
#include "base/secret.hpp"
#include "base/unique_fd.hpp"

namespace moltenbox {
namespace {

// The first password must come this soon after the start.
constexpr std::int64_t kStartGraceMs = 10'000;
// A connection that says nothing for this long is closed.
constexpr std::int64_t kConnectionIdleMs = 5'000;
constexpr std::size_t kMaxConnections = 16;
// How long an ending agent still gives its last replies.
constexpr std::int64_t kDrainMs = 1'000;
constexpr std::size_t kReadChunk = 64 * 1024;

std::int64_t now_ms() noexcept {
  // Runs on through a suspend: a laptop asleep for hours forgets.
  timespec t{};
  ::clock_gettime(CLOCK_BOOTTIME, &t);
  return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1'000'000;
}

void lock_all_memory() noexcept {
#if defined(MCL_ONFAULT)
  // The system call itself: sanitizer runtimes turn mlockall(3) into
  // nothing. On fault: pages are locked as they are touched, so that the
  // whole address space is not read in. Beyond RLIMIT_MEMLOCK it fails, and
  // the secrets' own pages are locked instead (base/locked).
  static_cast<void>(::syscall(SYS_mlockall, MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT));
#endif
}

void report(int ready_fd, char c) noexcept {
  if (ready_fd < 0) return;
  // Nothing more to do when the starter is gone.
  static_cast<void>(write_all(ready_fd, std::string_view(&c, 1)));
  ::close(ready_fd);
}

struct Connection {
  UniqueFd fd;
  Secret in;
  Secret out;
  std::int64_t deadline = 0;
  bool ended = false;  // the peer sent all it will
};

// The peer is the user: the uid the kernel recorded at its connect.
bool peer_is_user(int fd) noexcept {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == ::geteuid();
}

// Binds the listening socket in the working directory (the agent's folder,
// whose lock this agent holds): a socket already there is an earlier
// agent's, killed without removing it, when connecting to it is refused.
// Returns the socket, or -1 with errno.
int listen_in_folder(int dir) {
  UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.ok()) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, kAgentSocketName, std::strlen(kAgentSocketName) + 1);
  const auto* a = reinterpret_cast<const sockaddr*>(&addr);
  if (::bind(s.get(), a, sizeof addr) != 0) {
    if (errno != EADDRINUSE) return -1;
    struct stat st {};
    if (::fstatat(dir, kAgentSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
      errno = EADDRINUSE;
      return -1;
    }
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.ok()) return -1;
    if (::connect(probe.get(), a, sizeof addr) == 0 || errno != ECONNREFUSED) {
      errno = EADDRINUSE;
      return -1;
    }
    if (::unlinkat(dir, kAgentSocketName, 0) != 0 || ::bind(s.get(), a, sizeof addr) != 0) {
      return -1;
    }
  }
  if (::listen(s.get(), 64) != 0) return -1;
  return s.release();
}

class Server {
 public:
  Server(int dir, UniqueFd listener, UniqueFd signals)
      : dir_(dir), listener_(std::move(listener)), signals_(std::move(signals)) {}

  void run() {
    const std::int64_t started = now_ms();
    bool held_any = false;
    for (;;) {
      const std::int64_t now = now_ms();
      entries_.expire(now);
      if (entries_.size() == 0 && (held_any || now - started >= kStartGraceMs)) {
        return drain(now + kDrainMs);
      }
      std::erase_if(connections_, [&](const Connection& c) { return c.deadline <= now; });

      std::int64_t wake = entries_.next_due().value_or(started + kStartGraceMs);
      for (const Connection& c : connections_) wake = std::min(wake, c.deadline);
      std::vector<pollfd> fds = {{listener_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
      for (const Connection& c : connections_) {
        // No more requests are read while a reply waits to go.
        fds.push_back({c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
      }
      const std::int64_t wait = std::clamp<std::int64_t>(wake - now, 0, INT_MAX);
      if (::poll(fds.data(), fds.size(), static_cast<int>(wait)) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;  // told to end
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (fds[i + 2].revents != 0) serve(connections_[i]);
      }
      std::erase_if(connections_, [](const Connection& c) { return !c.fd.ok(); });
      held_any = held_any || entries_.size() != 0;
      if ((fds[0].revents & POLLIN) != 0) accept_all();
    }
  }

  ~Server() {
    // Only this agent, holding the folder's lock, can have bound the name.
    static_cast<void>(::unlinkat(dir_, kAgentSocketName, 0));
  }

 private:
  void accept_all() {
    for (;;) {
      UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.ok()) return;
      if (!peer_is_user(fd.get()) || connections_.size() >= kMaxConnections) continue;
      connections_.push_back({std::move(fd), {}, {}, now_ms() + kConnectionIdleMs, false});
    }
  }

  // Sends what it can of the reply now.
  static void send_some(Connection& c) {
    const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) close(c);
      return;
    }
    c.out.erase(0, static_cast<std::size_t>(n));
    if (c.out.empty() && c.ended) close(c);
  }

  // The replies still to go (the last lock's among them), until deadline.
  void drain(std::int64_t deadline) {
    for (Connection& c : connections_) {
      while (c.fd.ok() && !c.out.empty()) {
        pollfd p{c.fd.get(), POLLOUT, 0};
        const std::int64_t left = deadline - now_ms();
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        send_some(c);
      }
    }
  }

  void serve(Connection& c) {
    if (!c.out.empty()) return send_some(c);
    const std::size_t had = c.in.size();
    make_room_wiped(c.in, kReadChunk);
    c.in.resize(had + kReadChunk);
    const ssize_t n = ::recv(c.fd.get(), c.in.data() + had, kReadChunk, 0);
    c.in.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) close(c);
      return;
    }
    if (n == 0) c.ended = true;
    c.deadline = now_ms() + kConnectionIdleMs;
    for (;;) {
      const Frame frame = next_frame(c.in);
      if (frame.status == Frame::Status::too_long) return close(c);
      if (frame.status == Frame::Status::partial) break;
      std::optional<AgentRequest> request = decode_request(frame.payload);
      if (!request) return close(c);
      const AgentReply reply =
          entries_.handle(std::move(*request), now_ms(), static_cast<std::uint32_t>(::getpid()));
      const Secret bytes = encode_reply(reply);
      make_room_wiped(c.out, bytes.size());
      c.out += bytes;
      c.in.erase(0, frame.size);
    }
    if (!c.out.empty()) return send_some(c);
    if (c.ended) close(c);
  }

  static void close(Connection& c) { c.fd = UniqueFd(); }

  int dir_;
  UniqueFd listener_;
  UniqueFd signals_;
  AgentEntries entries_;
  std::vector<Connection> connections_;
};

}  // namespace

bool is_agent_invocation(int argc, char** argv) noexcept {
  return argc == 2 && std::string_view(argv[0]) == kAgentArgv0 &&
         std::string_view(argv[1]) == kAgentServe;
}

int run_agent(int ready_fd) {
  static_cast<void>(::prctl(PR_SET_NAME, kAgentArgv0, 0, 0, 0));
  harden_process();
  lock_all_memory();
  struct stat st {};
  if (::fstat(ready_fd, &st) != 0 || !S_ISFIFO(st.st_mode)) ready_fd = -1;
  static_cast<void>(::signal(SIGPIPE, SIG_IGN));
  sigset_t ending;
  sigemptyset(&ending);
  for (const int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
  UniqueFd signals;
  if (::sigprocmask(SIG_BLOCK, &ending, nullptr) == 0) {
    signals = UniqueFd(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  const AgentFolder folder = open_agent_folder(true);
  if (!signals.ok() || !folder.dir.ok() || ::fchdir(folder.dir.get()) != 0) {
    report(ready_fd, 'F');
    return 1;
  }
  if (::flock(folder.dir.get(), LOCK_EX | LOCK_NB) != 0) {
    const bool another = errno == EWOULDBLOCK;
    report(ready_fd, another ? 'A' : 'F');
    return another ? 0 : 1;
  }
  ::umask(0177);  // the socket: the user's alone, like its folder
  UniqueFd listener(listen_in_folder(folder.dir.get()));
  if (!listener.ok()) {
    report(ready_fd, 'F');
    return 1;
  }
  report(ready_fd, 'R');
  Server server(folder.dir.get(), std::move(listener), std::move(signals));
  server.run();
  return 0;
}

}  // namespace moltenbox
