// The change lock: what lets a read of res go on beside a session, and
// still see the files as they are between two writes.
//
// res/.lock bears two locks that Linux keeps apart. The session lock is
// flock(2) on it (see session_lock.hpp): one session or moltenbox-cli
// change at a time, held for the whole run. The change lock is a pair of
// open-file-description byte-range locks (fcntl F_OFD_SETLKW) on bytes of
// the same, empty, file, as SQLite's shared, pending and exclusive locks:
// - a write (a save of the vault, a registration, the commit of a change of
//   several files and the finish of one a run left) holds it exclusive
//   while it writes, and no longer;
// - a read holds it shared while it reads the files, and no longer: never
//   while it waits for a password or while its output is written.
// A writer first takes the gate byte, which new readers wait on, and then
// waits for the readers in the shared byte to leave: a stream of readers
// cannot hold a writer off. Both waits are short, since nobody holds either
// lock while anything but the disk is slow.
//
// An open file description's lock goes when its last descriptor is closed,
// so a process that dies holds nothing. A process may hold one ChangeLock
// at a time: its locks on one description are one lock.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace moltenbox {

class ChangeLock {
 public:
  // The lock of a write, on the session's lock file (the one the live
  // SessionLock holds), taken exclusive and waited for. Holds nothing when
  // no session holds a lock file (no res; a unit test) or when the file
  // cannot bear the lock (opened read-only, a directory, a file system
  // without these locks): readers see the same and take the session lock
  // instead (see SessionLock).
  [[nodiscard]] static ChangeLock for_writing() noexcept;

  // The same on the lock file of descriptor fd.
  [[nodiscard]] static ChangeLock exclusive(int fd) noexcept;

  // How a shared lock was tried.
  enum class Shared {
    held,         // taken (after waiting for a writer, when one wrote)
    unsupported,  // the file cannot bear it, or holds a lock of another kind
                  // on its bytes (where flock is emulated with byte-range
                  // locks, as on NFS)
  };

  // The lock of a read on the lock file of descriptor fd (open for reading
  // and writing): shared, waited for while a writer writes.
  [[nodiscard]] static std::pair<ChangeLock, Shared> shared(int fd) noexcept;

  ChangeLock() noexcept = default;
  ChangeLock(ChangeLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ChangeLock& operator=(ChangeLock&& other) noexcept;
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;
  ~ChangeLock() { release(); }

  [[nodiscard]] bool held() const noexcept { return fd_ >= 0; }

  // Lets go; nothing when nothing is held.
  void release() noexcept;

 private:
  explicit ChangeLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;  // the descriptor the lock is on; not owned
};

// The session's lock file, for for_writing(): set by SessionLock while it
// holds one (-1: none).
void use_session_lock_file(int fd) noexcept;

// The process that holds the session lock (flock) on the file of descriptor
// fd, as /proc/locks names it; 0 when that cannot be told (no /proc, the
// holder in another pid namespace, or gone meanwhile).
[[nodiscard]] pid_t session_lock_holder(int fd) noexcept;

// What stands at each of paths (after the user's and root's links): device,
// inode, size and times, or its absence, as one value. Two equal values
// mean that nothing replaced those files between the two looks: every
// write of res puts a new file in place, with new times. For a reader that
// reads some files before it takes the change lock and checks them after.
[[nodiscard]] std::string files_seen(std::initializer_list<std::string_view> paths);

}  // namespace moltenbox
