#include "resource/secret_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

#include "base/fatal.hpp"
#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/unique_fd.hpp"
#include "resource/durable_replace.hpp"
#include "resource/path_rules.hpp"

namespace moltenbox {
namespace {

// Signals whose default action ends the process. The stop signals leave it
// to be continued, and SIGKILL cannot be caught.
bool ends_the_process(int sig) noexcept {
  switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
      return false;
    default:
      return sig > 0 && sig < NSIG;
  }
}

// Raised by the program's own faults: blocking them changes nothing but
// how the kernel ends the process.
bool synchronous(int sig) noexcept {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
         sig == SIGSYS;
}

// Every signal that would end the process from outside, held back for the
// scope: one that comes meanwhile takes effect at its end.
class SignalsHeldBack {
 public:
  SignalsHeldBack() noexcept {
    sigset_t held;
    sigemptyset(&held);
    for (int sig = 1; sig < NSIG; ++sig) {
      // The C library's own signals (between SIGSYS and SIGRTMIN) fail here.
      if (ends_the_process(sig) && !synchronous(sig)) static_cast<void>(sigaddset(&held, sig));
    }
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
  }
  ~SignalsHeldBack() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SignalsHeldBack(const SignalsHeldBack&) = delete;
  SignalsHeldBack& operator=(const SignalsHeldBack&) = delete;

 private:
  sigset_t before_{};
};

// The named file that the handler removes; set only while signals are held
// back, read only by the handler.
struct NamedFile {
  volatile sig_atomic_t armed = 0;
  int dir = -1;
  std::array<char, NAME_MAX + 1> name{};
};
NamedFile g_named;

extern "C" void remove_named_file(int sig) {
  const int saved = errno;
  if (g_named.armed != 0) {
    ::unlinkat(g_named.dir, g_named.name.data(), 0);
    g_named.armed = 0;
  }
  errno = saved;
  // SA_RESETHAND has put the default action back; the signal, blocked while
  // this runs, takes it as the handler returns.
  static_cast<void>(::raise(sig));
}

// While it lives, a signal whose default action would end the process
// removes the armed name first, then ends it as it would have. A signal that
// whoever started us ignores or handles stays so.
class RemovedOnSignal {
 public:
  explicit RemovedOnSignal(int dir) noexcept {
    g_named.armed = 0;
    g_named.dir = dir;
    struct sigaction sa {};
    sa.sa_handler = &remove_named_file;
    sa.sa_flags = static_cast<int>(SA_RESETHAND);  // no SA_RESTART: nothing here waits
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (ends_the_process(sig)) static_cast<void>(sigaddset(&sa.sa_mask, sig));
    }
    for (int sig = 1; sig < NSIG; ++sig) {
      if (!ends_the_process(sig)) continue;
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 ||
          old.sa_handler != SIG_DFL) {
        continue;
      }
      if (::sigaction(sig, &sa, nullptr) == 0) static_cast<void>(sigaddset(&installed_, sig));
    }
  }
  ~RemovedOnSignal() {
    const SignalsHeldBack held;
    disarm();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&installed_, sig) == 1) ::sigaction(sig, &dfl, nullptr);
    }
  }
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

  // With signals held back, right after the file is made or before it is
  // renamed away.
  void arm(const std::string& name) noexcept {
    if (name.size() >= g_named.name.size()) return;  // no such name is made
    std::memcpy(g_named.name.data(), name.c_str(), name.size() + 1);
    g_named.armed = 1;
  }
  void disarm() noexcept { g_named.armed = 0; }

 private:
  sigset_t installed_ = [] {
    sigset_t s;
    sigemptyset(&s);
    return s;
  }();
};

// A named file that is removed unless it was put in place.
class NamedTemp {
 public:
  NamedTemp(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~NamedTemp() {
    if (!placed_) ::unlinkat(dir_, name_.c_str(), 0);
  }
  NamedTemp(const NamedTemp&) = delete;
  NamedTemp& operator=(const NamedTemp&) = delete;
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  void placed() noexcept { placed_ = true; }

 private:
  int dir_;
  std::string name_;
  bool placed_ = false;
};

// The unnamed file, and the path through /proc by which linkat names it.
struct Unnamed {
  UniqueFd fd;
  std::string proc_path;
};

// An unnamed file in dir, or none where the file system (or the kernel)
// cannot make one or /proc is not there to name it by. Fatal stop on any
// other failure.
Unnamed open_unnamed(int dir) {
  Unnamed u;
  u.fd = UniqueFd(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!u.fd.ok()) {
    if (errno == EOPNOTSUPP || errno == EISDIR) return Unnamed{UniqueFd(), {}};
    fatal_errno(kWriteFailed, errno);
  }
  // linkat through /proc needs no privilege, unlike AT_EMPTY_PATH.
  u.proc_path = "/proc/self/fd/" + std::to_string(u.fd.get());
  struct stat by_fd {};
  struct stat by_path {};
  if (::fstat(u.fd.get(), &by_fd) != 0 || ::stat(u.proc_path.c_str(), &by_path) != 0 ||
      !same_inode(by_fd, by_path)) {
    return Unnamed{UniqueFd(), {}};
  }
  return u;
}

// Writes every piece to fd, exactly 0600 whatever the umask, and syncs it.
void write_whole(int fd, const std::function<std::string_view()>& next) {
  if (::fchmod(fd, 0600) != 0) fatal_errno(kWriteFailed, errno);
  off_t written = 0;
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    if (const int err = write_all(fd, piece)) fatal_errno(kWriteFailed, err);
    start_writeback(fd, written, piece.size());
    written += static_cast<off_t>(piece.size());
  }
  if (::fsync(fd) != 0) fatal_errno(kWriteFailed, errno);
}

// What stands at base now must be a regular file for a replace.
void check_replaceable(int dir, const std::string& base) {
  struct stat st {};
  if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    fatal(kWriteFailed, kNotRegular);
  }
}

// The name made last, synced into its folder. A failed sync leaves a
// file that is not known to be there: the one made at a new name goes again.
void sync_folder(int dir, const std::string& base, bool made_new) {
  if (::fsync(dir) == 0) return;
  const int err = errno;
  if (made_new) ::unlinkat(dir, base.c_str(), 0);
  fatal_errno(kWriteFailed, err);
}

Guarded write_unnamed(Unnamed& u, int dir, const std::string& base,
                      const std::function<std::string_view()>& next, bool keep_existing) {
  write_whole(u.fd.get(), next);
  if (keep_existing) {
    // A link never replaces: a file made at the name since the first look
    // is left as it is.
    if (::linkat(AT_FDCWD, u.proc_path.c_str(), dir, base.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) return Guarded::existing;
      fatal_errno(kWriteFailed, errno);
    }
    if (const int err = u.fd.close()) {
      ::unlinkat(dir, base.c_str(), 0);
      fatal_errno(kWriteFailed, err);
    }
    sync_folder(dir, base, true);
    return Guarded::written;
  }
  check_replaceable(dir, base);
  {
    // The one moment the whole file has a second name: nothing but SIGKILL
    // can end the run between the link and the rename.
    const SignalsHeldBack held;
    std::string temp;
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      temp = temp_name_beside(base);
      err = ::linkat(AT_FDCWD, u.proc_path.c_str(), dir, temp.c_str(), AT_SYMLINK_FOLLOW) == 0
                ? 0
                : errno;
    }
    if (err != 0) fatal_errno(kWriteFailed, err);
    if (::renameat(dir, temp.c_str(), dir, base.c_str()) != 0) {
      err = errno;
      ::unlinkat(dir, temp.c_str(), 0);
      fatal_errno(kWriteFailed, err);
    }
  }
  if (const int err = u.fd.close()) fatal_errno(kWriteFailed, err);
  sync_folder(dir, base, false);
  return Guarded::written;
}

Guarded write_named(int dir, const std::string& base, const std::function<std::string_view()>& next,
                    bool keep_existing) {
  RemovedOnSignal removal(dir);
  std::string name;
  UniqueFd fd;
  {
    const SignalsHeldBack held;
    for (int attempt = 0; attempt < 100 && !fd.ok(); ++attempt) {
      name = temp_name_beside(base);
      fd = UniqueFd(
          ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.ok() && errno != EEXIST) break;
    }
    if (!fd.ok()) fatal_errno(kWriteFailed, errno);
    removal.arm(name);
  }
  NamedTemp temp(dir, name);
  write_whole(fd.get(), next);
  if (const int err = fd.close()) fatal_errno(kWriteFailed, err);
  if (!keep_existing) check_replaceable(dir, base);
  {
    const SignalsHeldBack held;
    if (keep_existing) {
      if (const int err = place_new(dir, name, base)) {
        if (err == EEXIST) return Guarded::existing;
        if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) return Guarded::unsupported;
        fatal_errno(kWriteFailed, err);
      }
    } else if (::renameat(dir, name.c_str(), dir, base.c_str()) != 0) {
      fatal_errno(kWriteFailed, errno);
    }
    temp.placed();
    removal.disarm();
  }
  sync_folder(dir, base, keep_existing);
  return Guarded::written;
}

}  // namespace

Guarded write_secret_file(std::string_view file_path, const std::function<std::string_view()>& next,
                          const WriteGuard& guard) {
  Resolved resolved;
  Place place;
  if (const std::optional<Guarded> refused =
          prepare_guarded_write(file_path, guard, resolved, place)) {
    return *refused;
  }
  // What a killed earlier write at this name left, so that it does not
  // stay for good.
  remove_leftovers(place.dir, place.base);
  Unnamed u = open_unnamed(place.dir);
  if (u.fd.ok()) return write_unnamed(u, place.dir, place.base, next, guard.keep_existing);
  return write_named(place.dir, place.base, next, guard.keep_existing);
}

}  // namespace moltenbox
