#include "resource/session_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/fatal.hpp"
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

}  // namespace

SessionLock SessionLock::acquire(std::string_view dir,
                                 std::initializer_list<std::string_view> files,
                                 std::initializer_list<std::string_view> removable) {
  const std::string d(dir);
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
    return {UniqueFd(), UniqueFd(), true};
  }
  check_private(d, resolved.st);
  UniqueFd fd(::openat(resolved.at.dir, resolved.at.name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == EACCES) refuse_unreadable(d, resolved.st);
    fatal_errno(message, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fatal_errno(message, errno);
  check_private(d, st);
  // Searching it is what reaching any file in it takes.
  struct stat self {};
  if (::fstatat(fd.get(), ".", &self, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == EACCES) refuse_unreadable(d, st);
    fatal_errno(message, errno);
  }
  UniqueFd lock;
  for (int attempt = 0;; ++attempt) {
    lock = UniqueFd(open_lock_file(fd.get(), d));
    const int target = lock.ok() ? lock.get() : fd.get();
    if (::flock(target, LOCK_EX | LOCK_NB) != 0) {
      fatal_errno(kVaultInUse, errno);
    }
    if (!lock.ok()) break;
    // A lock file removed and made again by hand while another session
    // held the old one would let two sessions in: the lock counts only on
    // the file that bears the name.
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.get(), &held) == 0 &&
        ::fstatat(fd.get(), kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(held, named)) {
      break;
    }
    if (attempt == 10)
      fatal(message, std::string("its lock file ") + kLockName + " keeps changing");
  }
  hold_directory(d, fd.get());
  // Holding the lock, nobody else is writing here: a change of several
  // files that a run left committed is finished, one it left uncommitted is
  // dropped, and whatever temporary file is left is from a session that died
  // mid-write.
  try {
    finish_pending_change(files, removable);
  } catch (...) {
    release_directory();
    throw;
  }
  remove_leftovers(fd.get(), {});
  for (const std::string_view file : files) remove_leftovers_behind_link(file, st);
  if (!lock.ok()) lock = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!lock.ok()) fatal_errno(message, errno);
  return {std::move(fd), std::move(lock), true};
}

SessionLock::SessionLock(SessionLock&& other) noexcept
    : dir_(std::move(other.dir_)),
      lock_(std::move(other.lock_)),
      rooted_(std::exchange(other.rooted_, false)) {}

SessionLock::~SessionLock() {
  if (rooted_) release_directory();
  // The lock goes before the directory (members end in reverse order).
}

}  // namespace moltenbox
