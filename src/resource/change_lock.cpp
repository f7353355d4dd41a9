#include "resource/change_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "resource/path_rules.hpp"

namespace moltenbox {
namespace {

// The bytes of res/.lock that bear the change lock. The file stays empty:
// a lock may lie beyond a file's end.
constexpr off_t kGate = 0;    // held by a writer from before it waits for the readers
constexpr off_t kShared = 1;  // held by every reader while it reads

int session_fd = -1;

// 0, or the errno of the failed fcntl; EINTR retried.
int lock_bytes(int fd, short type, off_t start, off_t length, bool wait) noexcept {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The hex or decimal number at the start of text, and text after it.
template <class T>
bool take_number(std::string_view& text, T& out, int base) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  if (ec != std::errc{}) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// The holder of a FLOCK entry of /proc/locks on the file st, from one line
// ("1: FLOCK  ADVISORY  WRITE 4242 fe:01:131 0 EOF"); 0 for any other
// line, a waiter's ("1: -> FLOCK ...") among them.
pid_t flock_holder_in(std::string_view line, const struct stat& st) {
  std::string_view fields[6];
  std::size_t n = 0;
  while (n < 6) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return 0;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    fields[n++] = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  if (fields[1] != "FLOCK") return 0;
  std::string_view id = fields[5];
  unsigned major_number = 0;
  unsigned minor_number = 0;
  unsigned long long inode = 0;
  if (!take_number(id, major_number, 16) || id.empty() || id.front() != ':') return 0;
  id.remove_prefix(1);
  if (!take_number(id, minor_number, 16) || id.empty() || id.front() != ':') return 0;
  id.remove_prefix(1);
  if (!take_number(id, inode, 10) || !id.empty()) return 0;
  if (major_number != major(st.st_dev) || minor_number != minor(st.st_dev) || inode != st.st_ino) {
    return 0;
  }
  std::string_view pid_text = fields[4];
  pid_t pid = 0;
  if (!take_number(pid_text, pid, 10) || !pid_text.empty() || pid < 0) return 0;
  return pid;
}

}  // namespace

ChangeLock ChangeLock::for_writing() noexcept { return exclusive(session_fd); }

ChangeLock ChangeLock::exclusive(int fd) noexcept {
  if (fd < 0) return {};
  if (lock_bytes(fd, F_WRLCK, kGate, 1, true) != 0) return {};
  if (lock_bytes(fd, F_WRLCK, kShared, 1, true) != 0) {
    static_cast<void>(lock_bytes(fd, F_UNLCK, kGate, 1, false));
    return {};
  }
  return ChangeLock(fd);
}

std::pair<ChangeLock, ChangeLock::Shared> ChangeLock::shared(int fd) noexcept {
  const auto unsupported = [] { return std::pair{ChangeLock(), Shared::unsupported}; };
  for (;;) {
    const int err = lock_bytes(fd, F_RDLCK, kGate, 1, false);
    if (err == 0) break;
    if (err != EAGAIN && err != EACCES) return unsupported();
    // Only a writer's lock is worth the wait: a lock of another kind on the
    // gate (no program of ours takes one) would never go.
    struct flock holder {};
    holder.l_type = F_RDLCK;
    holder.l_whence = SEEK_SET;
    holder.l_start = kGate;
    holder.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &holder) != 0) return unsupported();
    if (holder.l_type == F_UNLCK) continue;  // gone meanwhile
    if (holder.l_pid != -1) return unsupported();
    if (lock_bytes(fd, F_RDLCK, kGate, 1, true) == 0) break;
    return unsupported();
  }
  // Holding the gate, no writer holds the shared byte: this does not wait.
  const int err = lock_bytes(fd, F_RDLCK, kShared, 1, true);
  static_cast<void>(lock_bytes(fd, F_UNLCK, kGate, 1, false));
  if (err != 0) return unsupported();
  return {ChangeLock(fd), Shared::held};
}

ChangeLock& ChangeLock::operator=(ChangeLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ChangeLock::release() noexcept {
  if (fd_ < 0) return;
  static_cast<void>(lock_bytes(std::exchange(fd_, -1), F_UNLCK, kGate, 2, false));
}

void use_session_lock_file(int fd) noexcept { session_fd = fd; }

pid_t session_lock_holder(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  const UniqueFd locks(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
  if (!locks.ok()) return 0;
  try {
    // Read whole: its lines are those of every lock in the system.
    std::string text;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(locks.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > (std::size_t{64} << 20)) return 0;
    }
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      if (const pid_t pid = flock_holder_in(rest.substr(0, nl), st)) return pid;
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
  } catch (...) {
    // Out of memory: the holder is not known.
  }
  return 0;
}

std::string files_seen(std::initializer_list<std::string_view> paths) {
  std::string out;
  for (const std::string_view path : paths) {
    const Resolved r = resolve_links(path);
    if (!r.refusal.empty() || !r.present) {
      out += "-\n";
      continue;
    }
    for (const long long n :
         {static_cast<long long>(r.st.st_dev), static_cast<long long>(r.st.st_ino),
          static_cast<long long>(r.st.st_size), static_cast<long long>(r.st.st_mtim.tv_sec),
          static_cast<long long>(r.st.st_mtim.tv_nsec), static_cast<long long>(r.st.st_ctim.tv_sec),
          static_cast<long long>(r.st.st_ctim.tv_nsec)}) {
      out += std::to_string(n) + " ";
    }
    out += "\n";
  }
  return out;
}

}  // namespace moltenbox
