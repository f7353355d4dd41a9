// One session at a time on res, and res reached through the directory the
// session opened.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.hpp"
#include "resource/change_lock.hpp"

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
// there, the directory itself is locked, as nothing else can be. A session
// writes under the change lock (change_lock.hpp) on the same file, which
// readers take shared.
class SessionLock {
 public:
  // When dir exists, checks that it is private and usable, locks it without
  // blocking and removes the temporary files that an interrupted write left
  // there and, for each of files that is a link, beside its target; a
  // change of several files that a run left is finished under the change
  // lock first (see transaction.hpp). Fatal stop "Cannot use <dir>" when
  // dir is another user's link, is not a directory (after the user's or
  // root's links), belongs to someone other than the user or root, is
  // writable by group or others, or cannot be read and searched by the
  // user, or when its lock file is not the user's own regular file; "Vault
  // is open in another session" when another process holds the lock. When
  // dir does not exist, the lock holds nothing. files are the files of a
  // change of several files (transaction.hpp), removable those of them
  // that a change may remove.
  [[nodiscard]] static SessionLock acquire(std::string_view dir,
                                           std::initializer_list<std::string_view> files = {},
                                           std::initializer_list<std::string_view> removable = {});

  // As acquire, but when another process holds the lock: nothing, with
  // holder set to that process's id (0 when it cannot be told).
  [[nodiscard]] static std::optional<SessionLock> try_acquire(
      std::string_view dir, std::initializer_list<std::string_view> files,
      std::initializer_list<std::string_view> removable, pid_t& holder);

  // A reader's hold on dir: checked and held as acquire does, but without
  // the session lock, so that it goes on beside a session; it reads
  // between start_reading() and stop_reading(). Where the change lock
  // cannot be had on the lock file (it cannot be opened for writing, or is
  // missing and cannot be made), readers take the session lock as acquire
  // does, here or in start_reading(): nothing, with holder, when another
  // process holds it.
  [[nodiscard]] static std::optional<SessionLock> try_acquire_reader(
      std::string_view dir, std::initializer_list<std::string_view> files,
      std::initializer_list<std::string_view> removable, pid_t& holder);

  // A reader's start: takes the change lock shared, waiting while a writer
  // writes, so that the files stay as they are until stop_reading(). A
  // change of several files that a run left committed is finished first:
  // by this reader, under the session lock for a moment, when no session
  // holds it; else by that session, which does so as it starts, this
  // reader waiting up to patience_ms for it. False, with holder, when that
  // wait ends first. The fatal stops of finish_pending_change. Nothing for
  // a session's lock, or when dir was missing.
  [[nodiscard]] bool start_reading(std::initializer_list<std::string_view> files,
                                   std::initializer_list<std::string_view> removable, pid_t& holder,
                                   int patience_ms = 10000);

  // A reader's end: the change lock goes; the files may change from here.
  void stop_reading() noexcept { reading_.release(); }

  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&&) = delete;
  SessionLock(const SessionLock&) = delete;
  ~SessionLock();

  // The session lock is held (not a reader's hold).
  [[nodiscard]] bool held() const noexcept { return lock_.ok() && !reader_; }

 private:
  SessionLock(std::string name, UniqueFd dir, UniqueFd lock, bool reader) noexcept;
  std::string name_;  // dir as given, for messages
  UniqueFd dir_;
  UniqueFd lock_;
  bool reader_;
  bool registered_;     // its lock file is the one writes take the change lock on
  bool rooted_ = true;  // this lock's dir is the one paths are resolved against
  ChangeLock reading_;  // a reader's, from start_reading() to stop_reading()
};

}  // namespace moltenbox
