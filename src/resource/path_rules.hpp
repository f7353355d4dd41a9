// How the resource module reaches a path: through the directory a
// SessionLock holds, following only the user's and root's links, and only
// to regular files. For the resource module's own files; the rest of the
// program goes through ResourceFile, TrackedFile and SessionLock.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/messages.hpp"
#include "base/unique_fd.hpp"

namespace moltenbox {

// From now on, paths "<name>/..." are reached through fd, the directory
// that name was when a session opened it; fd -1: name was missing then,
// and such paths stay missing.
void hold_directory(std::string name, int fd);

// Paths are reached by their names again.
void release_directory() noexcept;

[[nodiscard]] std::string dir_of(const std::string& path);

// Where a path is reached from: a directory descriptor (AT_FDCWD for the
// working directory) and a name relative to it; missing when the path lies
// in a held directory that was missing at the start.
struct At {
  int dir = AT_FDCWD;
  std::string name;
  bool missing = false;
};

[[nodiscard]] At locate(std::string_view path);

// Where a path leads once the symbolic links at its end are followed.
struct Resolved {
  At at;              // the first name on the path that is not a link
  std::string shown;  // that name as the user would write it, for messages
  struct stat st {};  // its lstat, when present
  bool present = false;
  int lstat_errno = 0;  // why it is not, when it is not
  std::string refusal;  // why the path may not be followed; empty when it may
};

// Follows the symbolic links at the end of path, so that a write replaces
// the file a link points to rather than the link. Only links made by the
// user or by root are followed: a link someone else planted would otherwise
// lead a read or a write wherever its owner chose.
[[nodiscard]] Resolved resolve_links(std::string_view path);

// Whether a and b are the status of one file: the same device and inode.
[[nodiscard]] inline bool same_inode(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What stands at a path, after the user's or root's links at its end: by
// this a session tells that another program has made, removed, replaced or
// written a file since the session looked at it. Two looks are equal when
// nothing changed in between: the same file (device and inode) with the same
// size, modification time and change time, or no file for the same reason.
struct FileState {
  int error = 0;        // 0: a file is there; else why not (ENOENT: none)
  std::string refusal;  // a link that may not be followed (error is 0)
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t type = 0;  // S_IFMT of the file
  std::int64_t size = 0, mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
  bool operator==(const FileState&) const = default;
};
[[nodiscard]] FileState file_state(std::string_view path);

// The session's record of some files of the held directory, as it found
// them: what a change of several files checks right before its commit.
// Dropped with the held directory. note_found replaces the record with the
// state of each of paths now.
void note_found(std::initializer_list<std::string_view> paths);
// After the session's own write of path (nothing when path is not in the
// record): the file there now is the one known, when it is the file
// written (written: its status; nullptr: whatever stands there now);
// otherwise nothing there is known, and a later check fails.
void note_written(std::string_view path, const struct stat* written);
// After the session's own link to the file at path, which changes its
// change time alone: where the record holds path as before (its state when
// the link was made), it holds the file's state now, if that is the same
// file with the same size and modification time.
void note_linked(std::string_view path, const FileState& before);
// The first file of the record whose state is not the one noted; empty when
// every one is as noted (or nothing is noted).
[[nodiscard]] std::string first_changed_file();

// The directory that holds a resolved name, open for *at calls and for
// fsync, and the name's last component in it.
struct Place {
  UniqueFd owned;  // the directory, when it had to be opened here
  int dir = -1;
  std::string base;
};

// Opens the directory that holds at.name into out. Returns 0 or the errno
// of the failed open.
[[nodiscard]] int open_place(const At& at, Place& out);

// The folder that holds the file file_path leads to (after the user's or
// root's own links at its end, as a write follows them), open, and the
// file's name in it: where a change of several files stages each new file.
// present tells whether the file (not a link) is there. Fatal stop "Failed
// writing to file" on another user's link, a link loop, a held directory
// that was missing, or a folder that cannot be opened.
struct FileHome {
  UniqueFd dir;
  std::string base;
  bool present = false;
};
[[nodiscard]] FileHome resource_home(std::string_view file_path);

// A file opened for reading, and its status when opened.
struct OpenFile {
  UniqueFd fd;
  struct stat st {};
  [[nodiscard]] std::uint64_t size() const noexcept {
    return static_cast<std::uint64_t>(st.st_size);
  }
};

// Opens path read-only, following only the user's own links and without
// blocking (a FIFO must not hang); fatal stop open_failed when it cannot be
// opened, not_regular when it is anything but a regular file.
[[nodiscard]] OpenFile open_regular_file(std::string_view path, std::string_view open_failed,
                                         std::string_view not_regular);

// True when the path's status can be obtained, following symbolic links.
[[nodiscard]] bool path_exists(std::string_view file_path);

// dir, after a link to it, must be a directory of the user's own (or
// root's) that nobody else may write: anyone who can add names to it could
// plant a link that a read or a save then follows. Fatal stop "Cannot use
// <dir>" otherwise.
void check_private(const std::string& dir, const struct stat& st);

// Fatal stop "Cannot use <dir>": the user cannot read and search dir.
[[noreturn]] void refuse_unreadable(const std::string& dir, const struct stat& st);

}  // namespace moltenbox
