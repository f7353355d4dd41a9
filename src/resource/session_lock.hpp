// One session at a time on res, and res reached through the directory the
// session opened.
#pragma once

#include <initializer_list>
#include <string_view>
#include <utility>

#include "base/unique_fd.hpp"

namespace moltenbox {

// The session's hold on a directory (res): opened once, checked and locked
// on that descriptor, so that only one session at a time works on the files
// in it, and so that the directory a session checked is the one it uses.
//
// While a SessionLock of dir lives, every path "<dir>/..." given to the
// functions above is reached through the descriptor opened here, never
// through dir's name again: renaming or replacing dir meanwhile changes
// nothing for the session. When dir was missing, it stays missing for the
// session: such paths fail as a missing file does, whatever appears later.
//
// The lock is flock(2) on the file ".lock" in dir (mode 0600, made by the
// first session and never replaced), which only the user and root can open;
// a lock on the directory itself could be taken by anyone who may read it.
// Where that file cannot be made (dir not writable by the user) and is not
// there, the directory itself is locked, as nothing else can be.
class SessionLock {
 public:
  // When dir exists, checks that it is private and usable, locks it without
  // blocking and removes the temporary files that an interrupted write left
  // there and, for each of files that is a link, beside its target. Fatal
  // stop "Cannot use <dir>" when dir is another user's link, is not a
  // directory (after the user's or root's links), belongs to someone other
  // than the user or root, is writable by group or others, or cannot be read
  // and searched by the user, or when its lock file is not the user's own
  // regular file; "Vault is open in another session" when another process
  // holds the lock. When dir does not exist, the lock holds nothing.
  // files are the files of a change of several files (transaction.hpp),
  // removable those of them that a change may remove.
  [[nodiscard]] static SessionLock acquire(std::string_view dir,
                                           std::initializer_list<std::string_view> files = {},
                                           std::initializer_list<std::string_view> removable = {});

  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&&) = delete;
  SessionLock(const SessionLock&) = delete;
  ~SessionLock();

  [[nodiscard]] bool held() const noexcept { return lock_.ok(); }

 private:
  SessionLock(UniqueFd dir, UniqueFd lock, bool rooted) noexcept
      : dir_(std::move(dir)), lock_(std::move(lock)), rooted_(rooted) {}
  UniqueFd dir_;
  UniqueFd lock_;
  bool rooted_;  // this lock's dir is the one paths are resolved against
};

}  // namespace moltenbox
