#include "resource/session_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "resource/change_lock.hpp"
#include "resource/durable_replace.hpp"
#include "resource/path_rules.hpp"
#include "resource/transaction.hpp"

namespace moltenbox {
namespace {

constexpr const char* kLockName = ".lock";

// The lock file in the directory dir_fd, opened (made first when missing);
// -1 when it is missing and cannot be made because the user may not write
// the directory. Fatal stop when it is anything but the user's own regular
// file.
int open_lock_file(int dir_fd, const std::string& dir) {
  const std::string message = std::string(kCannotUse) + dir;
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  int fd = ::openat(dir_fd, kLockName, O_RDWR | O_CREAT | kFlags, 0600);
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::openat(dir_fd, kLockName, O_RDONLY | kFlags);
    if (fd < 0 && errno == ENOENT) return -1;
  }
  if (fd < 0)
    fatal(message, std::string("its lock file ") + kLockName + ": " + std::strerror(errno));
  UniqueFd lock(fd);
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) fatal_errno(message, errno);
  if (!S_ISREG(st.st_mode)) {
    fatal(message, std::string("its lock file ") + kLockName + " is not a regular file");
  }
  if (st.st_uid != ::geteuid()) {
    fatal(message, std::string("its lock file ") + kLockName + " belongs to another user (uid " +
                       std::to_string(st.st_uid) + "); remove it");
  }
  // Whoever may open it may take the lock: only the user.
  if ((st.st_mode & 07777) != 0600) static_cast<void>(::fchmod(lock.get(), 0600));
  return lock.release();
}

// Where a run left off: a committed change of several files finished
// (under the change lock, which readers wait on), one left uncommitted
// dropped, and the temporary files of interrupted writes removed. Only the
// holder of the session lock may do this: nobody else is writing.
void tidy_up(int dir_fd, int lock_fd, const struct stat& dir_st,
             std::initializer_list<std::string_view> files,
             std::initializer_list<std::string_view> removable) {
  {
    const ChangeLock write = ChangeLock::exclusive(lock_fd);
    finish_pending_change(files, removable);
  }
  remove_leftovers(dir_fd, {});
  for (const std::string_view file : files) remove_leftovers_behind_link(file, dir_st);
}

// res opened and checked: its descriptor and status, or none when it is
// missing (which the session then holds as missing).
struct OpenedDir {
  UniqueFd fd;
  struct stat st {};
};

std::optional<OpenedDir> open_dir(const std::string& d) {
  const std::string message = std::string(kCannotUse) + d;
  // Paths are resolved as before any lock: res itself through the working
  // directory.
  release_directory();
  const Resolved resolved = resolve_links(d);
  if (!resolved.refusal.empty()) fatal(message, resolved.refusal + "; use a directory of your own");
  if (!resolved.present) {
    // Missing: it stays missing for the whole session, and the first write
    // says so.
    hold_directory(d, -1);
    return std::nullopt;
  }
  check_private(d, resolved.st);
  OpenedDir out;
  out.fd = UniqueFd(::openat(resolved.at.dir, resolved.at.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd.ok()) {
    if (errno == EACCES) refuse_unreadable(d, resolved.st);
    fatal_errno(message, errno);
  }
  if (::fstat(out.fd.get(), &out.st) != 0) fatal_errno(message, errno);
  check_private(d, out.st);
  // Searching it is what reaching any file in it takes.
  struct stat self {};
  if (::fstatat(out.fd.get(), ".", &self, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == EACCES) refuse_unreadable(d, out.st);
    fatal_errno(message, errno);
  }
  return out;
}

// Whether lock is the file that bears the lock file's name in dir_fd: a
// lock file removed and made again by hand while another session held the
// old one would let two sessions in, so the lock counts only on that one.
bool is_named_lock_file(int dir_fd, int lock) {
  struct stat held {};
  struct stat named {};
  return ::fstat(lock, &held) == 0 &&
         ::fstatat(dir_fd, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(held, named);
}

// The session lock on the lock file in dir (the directory itself when
// there is none), taken without blocking; none, with holder, when another
// process holds it.
std::optional<UniqueFd> lock_session(const OpenedDir& dir, const std::string& d, pid_t& holder) {
  const std::string message = std::string(kCannotUse) + d;
  for (int attempt = 0;; ++attempt) {
    UniqueFd lock(open_lock_file(dir.fd.get(), d));
    const int target = lock.ok() ? lock.get() : dir.fd.get();
    if (::flock(target, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err != EWOULDBLOCK) fatal_errno(kVaultInUse, err);
      holder = session_lock_holder(target);
      return std::nullopt;
    }
    if (!lock.ok()) return lock;
    if (is_named_lock_file(dir.fd.get(), lock.get())) return lock;
    if (attempt == 10)
      fatal(message, std::string("its lock file ") + kLockName + " keeps changing");
  }
}

// Whether fd is open for writing: what a writer's change lock takes.
bool writable(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_RDWR;
}

}  // namespace

SessionLock::SessionLock(std::string name, UniqueFd dir, UniqueFd lock, bool reader) noexcept
    : name_(std::move(name)),
      dir_(std::move(dir)),
      lock_(std::move(lock)),
      reader_(reader),
      registered_(!reader) {
  if (registered_) use_session_lock_file(lock_.get());
}

std::optional<SessionLock> SessionLock::try_acquire(
    std::string_view dir, std::initializer_list<std::string_view> files,
    std::initializer_list<std::string_view> removable, pid_t& holder) {
  const std::string d(dir);
  std::optional<OpenedDir> opened = open_dir(d);
  if (!opened) return SessionLock(d, UniqueFd(), UniqueFd(), false);
  std::optional<UniqueFd> lock = lock_session(*opened, d, holder);
  if (!lock) return std::nullopt;
  hold_directory(d, opened->fd.get());
  try {
    tidy_up(opened->fd.get(), lock->get(), opened->st, files, removable);
  } catch (...) {
    release_directory();
    throw;
  }
  if (!lock->ok()) *lock = UniqueFd(::fcntl(opened->fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock->ok()) fatal_errno(std::string(kCannotUse) + d, errno);
  return SessionLock(d, std::move(opened->fd), std::move(*lock), false);
}

SessionLock SessionLock::acquire(std::string_view dir,
                                 std::initializer_list<std::string_view> files,
                                 std::initializer_list<std::string_view> removable) {
  pid_t holder = 0;
  std::optional<SessionLock> lock = try_acquire(dir, files, removable, holder);
  if (!lock) fatal_errno(kVaultInUse, EWOULDBLOCK);
  return std::move(*lock);
}

std::optional<SessionLock> SessionLock::try_acquire_reader(
    std::string_view dir, std::initializer_list<std::string_view> files,
    std::initializer_list<std::string_view> removable, pid_t& holder) {
  const std::string d(dir);
  std::optional<OpenedDir> opened = open_dir(d);
  if (!opened) return SessionLock(d, UniqueFd(), UniqueFd(), true);
  UniqueFd lock(open_lock_file(opened->fd.get(), d));
  // Without a lock file that writers can lock for writing, they write
  // without the change lock: the reader takes the session lock.
  if (!lock.ok() || !writable(lock.get())) {
    lock = UniqueFd();
    return try_acquire(dir, files, removable, holder);
  }
  hold_directory(d, opened->fd.get());
  return SessionLock(d, std::move(opened->fd), std::move(lock), true);
}

bool SessionLock::start_reading(std::initializer_list<std::string_view> files,
                                std::initializer_list<std::string_view> removable, pid_t& holder,
                                int patience_ms) {
  if (!reader_ || !lock_.ok() || reading_.held()) return true;
  constexpr int kPause = 20;  // ms between looks while a session finishes a change
  int waited = 0;
  for (int reopened = 0;;) {
    auto [lock, how] = ChangeLock::shared(lock_.get());
    if (how == ChangeLock::Shared::unsupported) {
      // The file cannot bear the change lock: the session lock, as a
      // session takes it, with what a session does first.
      if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) fatal_errno(kVaultInUse, err);
        holder = session_lock_holder(lock_.get());
        return false;
      }
      reader_ = false;
      struct stat st {};
      if (::fstat(dir_.get(), &st) != 0) fatal_errno(std::string(kCannotUse) + name_, errno);
      // Every other reader takes the session lock too: nobody reads or
      // writes meanwhile.
      tidy_up(dir_.get(), -1, st, files, removable);
      return true;
    }
    if (!is_named_lock_file(dir_.get(), lock_.get())) {
      lock.release();
      if (++reopened == 10)
        fatal(std::string(kCannotUse) + name_,
              std::string("its lock file ") + kLockName + " keeps changing");
      lock_ = UniqueFd(open_lock_file(dir_.get(), name_));
      if (!lock_.ok() || !writable(lock_.get())) {
        lock_ = UniqueFd();
        fatal(std::string(kCannotUse) + name_,
              std::string("its lock file ") + kLockName + " cannot be opened for writing");
      }
      continue;
    }
    // Only a run that died mid-change leaves a journal for a reader to see:
    // every writer holds the change lock from before it writes one until
    // it has removed it.
    if (!resource_home(kJournalPath).present) {
      reading_ = std::move(lock);
      return true;
    }
    lock.release();
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) {
      // No session: this reader finishes it, as the next session would.
      try {
        const ChangeLock write = ChangeLock::exclusive(lock_.get());
        finish_pending_change(files, removable);
      } catch (...) {
        static_cast<void>(::flock(lock_.get(), LOCK_UN));
        throw;
      }
      static_cast<void>(::flock(lock_.get(), LOCK_UN));
      continue;
    }
    if (errno != EWOULDBLOCK) fatal_errno(kVaultInUse, errno);
    // A session that has just started finishes it under the change lock.
    if (waited >= patience_ms) {
      holder = session_lock_holder(lock_.get());
      return false;
    }
    ::usleep(kPause * 1000);
    waited += kPause;
  }
}

SessionLock::SessionLock(SessionLock&& other) noexcept
    : name_(std::move(other.name_)),
      dir_(std::move(other.dir_)),
      lock_(std::move(other.lock_)),
      reader_(other.reader_),
      registered_(other.registered_),
      rooted_(std::exchange(other.rooted_, false)),
      reading_(std::move(other.reading_)) {}

SessionLock::~SessionLock() {
  reading_.release();
  if (!rooted_) return;
  if (registered_) use_session_lock_file(-1);
  release_directory();
  // The lock goes before the directory (members end in reverse order).
}

}  // namespace moltenbox
