#include "agent/client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "agent/folder.hpp"
#include "agent/server.hpp"
#include "base/unique_fd.hpp"

extern char** environ;

namespace moltenbox {
namespace {

using Clock = std::chrono::steady_clock;

// An agent answers at once; this is for one that is stuck.
constexpr auto kAskTimeout = std::chrono::seconds(3);
// A new agent locks its memory and binds before it says it is ready.
constexpr auto kStartTimeout = std::chrono::seconds(10);

int ms_left(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events, or the deadline passes.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms_left(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

// The peer at the other end is the user's own process.
bool peer_is_user(int fd) noexcept {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == ::geteuid();
}

std::optional<AgentReply> exchange(int fd, const Secret& frame, Clock::time_point deadline) {
  for (std::size_t sent = 0; sent < frame.size();) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const bool again = n < 0 && (errno == EAGAIN || errno == EINTR);
    if (!again || !wait_for(fd, POLLOUT, deadline)) return std::nullopt;
  }
  Secret in;
  for (;;) {
    const Frame f = next_frame(in);
    if (f.status == Frame::Status::too_long) return std::nullopt;
    if (f.status == Frame::Status::whole) return decode_reply(f.payload);
    const std::size_t want = in.size() < kFrameHeader ? kFrameHeader - in.size() : 64 * 1024;
    const std::size_t had = in.size();
    make_room_wiped(in, want);
    in.resize(had + want);
    const ssize_t n = ::recv(fd, in.data() + had, want, 0);
    in.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n == 0) return std::nullopt;
    if (n < 0 && ((errno != EAGAIN && errno != EINTR) || !wait_for(fd, POLLIN, deadline))) {
      return std::nullopt;
    }
  }
}

// Runs this program again as the agent, in a session of its own and away
// from every descriptor of this run (the session lock above all), and
// waits for its word: true when it, or an agent already there, listens.
bool start_agent() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  UniqueFd from_agent(ready[0]);
  UniqueFd to_parent(ready[1]);
  // Built before fork: the children call only what is safe after it.
  char argv0[] = "moltenbox-agent";
  char serve[] = "--serve";
  char* const argv[] = {argv0, serve, nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The first child leaves at once, so that the agent is no child of
    // this run and cannot take a terminal back.
    if (::setsid() < 0) ::_exit(1);
    const pid_t agent = ::fork();
    if (agent != 0) ::_exit(agent < 0 ? 1 : 0);
    const int word = ::fcntl(to_parent.get(), F_DUPFD, 10);
    const int null = ::open("/dev/null", O_RDWR);
    if (word < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 ||
        ::dup2(word, 3) < 0 || ::close_range(4, ~0U, 0) != 0 || ::chdir("/") != 0) {
      ::_exit(1);
    }
    ::umask(077);
    ::execve("/proc/self/exe", argv, environ);
    ::_exit(127);
  }
  static_cast<void>(to_parent.close());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto deadline = Clock::now() + kStartTimeout;
  char word = 0;
  for (;;) {
    const ssize_t n = ::read(from_agent.get(), &word, 1);
    if (n == 1) break;
    if (n == 0 || errno != EINTR) return false;
    if (!wait_for(from_agent.get(), POLLIN, deadline)) return false;
  }
  return word == 'R' || word == 'A';
}

}  // namespace

std::optional<AgentReply> ask_agent(const AgentRequest& request) {
  const auto deadline = Clock::now() + kAskTimeout;
  const AgentFolder folder = open_agent_folder(false);
  if (!folder.dir.ok()) return std::nullopt;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return std::nullopt;
  const sockaddr_un addr = agent_socket_address(folder.dir.get());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // A UNIX socket connects at once or not at all (none, refused, its
    // backlog full).
    return std::nullopt;
  }
  if (!peer_is_user(fd.get())) return std::nullopt;
  return exchange(fd.get(), encode_request(request), deadline);
}

std::optional<Secret> agent_password(const ResIdentity& res) {
  AgentRequest request;
  request.kind = AgentRequest::Kind::get;
  request.res = res;
  std::optional<AgentReply> reply = ask_agent(request);
  if (!reply || reply->kind != AgentReply::Kind::password) return std::nullopt;
  return std::move(reply->password);
}

AgentStored agent_store(const ResIdentity& res, const Secret& password, std::uint32_t longest_s,
                        std::uint32_t idle_s) {
  AgentRequest request;
  request.kind = AgentRequest::Kind::unlock;
  request.res = res;
  request.longest_s = longest_s;
  request.idle_s = idle_s;
  request.password = password;
  // An agent that is ending as this asks (its last password just went) is
  // gone by the second start.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (const std::optional<AgentReply> reply = ask_agent(request)) {
      if (reply->kind == AgentReply::Kind::ok) return {true, {}};
      return {false, "the agent holds the passwords of as many vaults as it can (lock --all)"};
    }
    const AgentFolder folder = open_agent_folder(true);
    if (!folder.dir.ok()) {
      return {false, "cannot use the agent's folder " + folder.path + ": " +
                         (folder.problem.empty() ? "it cannot be made" : folder.problem)};
    }
    if (!start_agent()) break;
  }
  return {false, "the agent did not start"};
}

std::optional<bool> agent_forget(const ResIdentity& res) {
  AgentRequest request;
  request.kind = AgentRequest::Kind::lock;
  request.res = res;
  const std::optional<AgentReply> reply = ask_agent(request);
  if (!reply || reply->kind != AgentReply::Kind::ok) return std::nullopt;
  return reply->count != 0;
}

std::optional<std::uint32_t> agent_forget_all() {
  AgentRequest request;
  request.kind = AgentRequest::Kind::lock_all;
  const std::optional<AgentReply> reply = ask_agent(request);
  if (!reply || reply->kind != AgentReply::Kind::ok) return std::nullopt;
  return reply->count;
}

std::optional<AgentStatus> agent_status() {
  AgentRequest request;
  request.kind = AgentRequest::Kind::status;
  const std::optional<AgentReply> reply = ask_agent(request);
  if (!reply || reply->kind != AgentReply::Kind::status) return std::nullopt;
  return AgentStatus{reply->pid, reply->entries};
}

}  // namespace moltenbox
