#include "resource/path_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.hpp"

namespace moltenbox {
namespace {

// The directory a SessionLock holds: paths below its name are reached
// through its descriptor. fd -1 with active set: it was missing at the start.
struct Root {
  std::string name;
  int fd = -1;
  bool active = false;
  // note_found's record: each file's path and its state when noted.
  std::vector<std::pair<std::string, FileState>> found;
};
Root g_root;

}  // namespace

void hold_directory(std::string name, int fd) { g_root = {std::move(name), fd, true, {}}; }

void release_directory() noexcept { g_root = {}; }

// "res/auth.dat" gives "res", "auth.dat" gives "." and "/x" gives "/", so the result can be opened
// as a directory in each case.
std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

At locate(std::string_view path) {
  const std::string_view root = g_root.name;
  // Compares text, with the slash as the boundary: with root "res", "res/auth.dat" becomes
  // "auth.dat" under the held descriptor, while "resource/x" and "./res/x" are left to the working
  // directory.
  if (g_root.active && path.size() > root.size() && path.substr(0, root.size()) == root &&
      path[root.size()] == '/') {
    // Stays missing even if a directory of that name has appeared since, so the session does not
    // slip into one it does not hold.
    if (g_root.fd < 0) return {AT_FDCWD, {}, true};
    return {g_root.fd, std::string(path.substr(root.size() + 1)), false};
  }
  if (g_root.active && path == root) {
    if (g_root.fd < 0) return {AT_FDCWD, {}, true};
    return {g_root.fd, ".", false};
  }
  return {AT_FDCWD, std::string(path), false};
}

// Ends in one of three ways: present with st filled in, lstat_errno set when nothing could be
// examined at the name, or refusal set in words. Callers test refusal first. Just the last
// component is checked here; links among the directories before it are followed by the system.
Resolved resolve_links(std::string_view path) {
  const uid_t me = ::geteuid();
  Resolved r;
  r.at = locate(path);
  r.shown = std::string(path);
  if (r.at.missing) {
    r.lstat_errno = ENOENT;
    return r;
  }
  // A chain of 39 links still resolves; with 40, the loop ends before the last target is examined,
  // and ELOOP is reported. This also ends a cycle.
  for (int hops = 0; hops < 40; ++hops) {
    if (::fstatat(r.at.dir, r.at.name.c_str(), &r.st, AT_SYMLINK_NOFOLLOW) != 0) {
      r.lstat_errno = errno;
      return r;  // missing, or unreachable: opening it says why
    }
    if (!S_ISLNK(r.st.st_mode)) {
      r.present = true;
      return r;
    }
    if (r.st.st_uid != me && r.st.st_uid != 0) {
      r.refusal = "symbolic link " + r.shown + " belongs to another user (uid " +
                  std::to_string(r.st.st_uid) + ")";
      return r;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(r.at.dir, r.at.name.c_str(), target.data(), target.size());
    // An empty target is refused too, which keeps front() below from reading an empty string.
    if (n <= 0) {
      r.refusal = std::strerror(n < 0 ? errno : ENOENT);
      return r;
    }
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/') {
      // Copied here and moved on the next line; the other order would leave at with an emptied
      // name.
      r.at = {AT_FDCWD, target, false};
      r.shown = std::move(target);
    } else {
      // Relative to the link's own directory, which the link's name may
      // name below at.dir.
      const auto slash = r.at.name.rfind('/');
      // A link "sub/a" to "../b" gives "sub/../b", still relative to at.dir; a link "a" to
      // "store/b" gives "store/b".
      r.at.name = slash == std::string::npos ? target : r.at.name.substr(0, slash + 1) + target;
      r.shown = dir_of(r.shown) + "/" + target;
    }
  }
  r.refusal = std::strerror(ELOOP);
  return r;
}

FileState file_state(std::string_view path) {
  const Resolved r = resolve_links(path);
  FileState s;
  if (!r.refusal.empty()) {
    s.refusal = r.refusal;
  } else if (!r.present) {
    s.error = r.lstat_errno;
  } else {
    s.dev = r.st.st_dev;
    s.ino = r.st.st_ino;
    s.type = r.st.st_mode & S_IFMT;
    s.size = r.st.st_size;
    s.mtime_sec = r.st.st_mtim.tv_sec;
    s.mtime_nsec = r.st.st_mtim.tv_nsec;
    s.ctime_sec = r.st.st_ctim.tv_sec;
    s.ctime_nsec = r.st.st_ctim.tv_nsec;
  }
  return s;
}

void note_found(std::initializer_list<std::string_view> paths) {
  g_root.found.clear();
  for (const std::string_view path : paths) g_root.found.emplace_back(path, file_state(path));
}

void note_written(std::string_view path, const struct stat* written) {
  for (auto& [noted, state] : g_root.found) {
    if (noted != path) continue;
    state = file_state(path);
    // Another file there already is none of the session's: no later look
    // can find it as noted (no look gives the error -1).
    if (written != nullptr &&
        (state.error != 0 || state.dev != written->st_dev || state.ino != written->st_ino)) {
      state = FileState{};
      state.error = -1;
    }
  }
}

void note_linked(std::string_view path, const FileState& before) {
  const FileState now = file_state(path);
  FileState but_ctime = now;
  but_ctime.ctime_sec = before.ctime_sec;
  but_ctime.ctime_nsec = before.ctime_nsec;
  if (but_ctime != before) return;  // another program's change: let the check find it
  for (auto& [noted, state] : g_root.found) {
    if (noted == path && state == before) state = now;
  }
}

std::string first_changed_file() {
  for (const auto& [path, state] : g_root.found) {
    if (file_state(path) != state) return path;
  }
  return {};
}

// Splits at into an open directory and a last name. For a plain name in the held directory,
// out.dir is borrowed and owned stays empty; for "store/a", "store" is opened, owned holds it and
// out.dir is valid as long as out lives. Returns 0 or an errno.
int open_place(const At& at, Place& out) {
  const auto slash = at.name.rfind('/');
  if (slash == std::string::npos && at.dir != AT_FDCWD) {
    out.base = at.name;
    out.dir = at.dir;
    return 0;
  }
  out.base = slash == std::string::npos ? at.name : at.name.substr(slash + 1);
  out.owned =
      UniqueFd(::openat(at.dir, dir_of(at.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.owned.ok()) return errno;
  out.dir = out.owned.get();
  return 0;
}

OpenFile open_regular_file(std::string_view path, std::string_view open_failed,
                           std::string_view not_regular) {
  const Resolved resolved = resolve_links(path);
  if (!resolved.refusal.empty()) fatal(open_failed, resolved.refusal);
  if (resolved.at.missing) fatal_errno(open_failed, ENOENT);
  // Refused before opening: opening a device can itself do something.
  if (resolved.present && !S_ISREG(resolved.st.st_mode)) fatal(not_regular, kNotRegular);
  // O_NOATIME keeps reads from touching the file's times; only the owner may
  // ask for it, so fall back without it. O_NOFOLLOW: a link put in place
  // since the check above is refused, not followed.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  const char* const name = resolved.at.name.c_str();
  // A name that resolve_links found missing is opened all the same, so that the errno of the open
  // gives the reason.
  int raw = ::openat(resolved.at.dir, name, kFlags | O_NOATIME);
  if (raw < 0 && errno == EPERM) raw = ::openat(resolved.at.dir, name, kFlags);
  OpenFile file{UniqueFd(raw), {}};
  if (!file.fd.ok()) fatal_errno(open_failed, errno);
  if (::fstat(file.fd.get(), &file.st) != 0) fatal_errno(open_failed, errno);
  // Repeats the type check on the open descriptor, because the name may have come to mean another
  // file since the first one.
  if (!S_ISREG(file.st.st_mode)) fatal(not_regular, kNotRegular);
  // Reads of a regular file never block; clear the flag all the same.
  ::fcntl(file.fd.get(), F_SETFL, ::fcntl(file.fd.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

bool path_exists(std::string_view file_path) {
  const At at = locate(file_path);
  if (at.missing) return false;
  struct stat st {};
  // Follows links, so a dangling one counts as absent, as does a path that cannot be reached. Link
  // owners are not checked here.
  return ::fstatat(at.dir, at.name.c_str(), &st, 0) == 0;
}

void check_private(const std::string& dir, const struct stat& st) {
  const std::string message = std::string(kCannotUse) + dir;
  if (!S_ISDIR(st.st_mode)) fatal(message, "not a directory");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    fatal(message, "owned by another user (uid " + std::to_string(st.st_uid) +
                       "); use a directory of your own");
  }
  // Mode 0775 leaves 0020 under this mask and is refused; 0755 leaves 0 and passes. Whoever can
  // write to the directory could swap the files in it.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fatal(message, "writable by group or others; run chmod go-w " + dir);
  }
}

// Does no test of its own: the caller has already found the directory unreadable, and st just
// picks the advice, as chmod helps the owner alone.
[[noreturn]] void refuse_unreadable(const std::string& dir, const struct stat& st) {
  if (st.st_uid == ::geteuid()) {
    fatal(std::string(kCannotUse) + dir,
          "not readable and searchable by you; run chmod u+rx " + dir);
  }
  fatal(std::string(kCannotUse) + dir, "not readable and searchable by you (owned by uid " +
                                           std::to_string(st.st_uid) +
                                           "); use a directory of your own");
}

// The returned descriptor belongs to the caller in both cases: one that open_place opened is moved
// out, and the borrowed one is duplicated so that closing it leaves the session's own open. A
// missing file is no error here; present reports it.
FileHome resource_home(std::string_view file_path) {
  const Resolved resolved = resolve_links(file_path);
  if (!resolved.refusal.empty()) fatal(kWriteFailed, resolved.refusal);
  if (resolved.at.missing) fatal_errno(kWriteFailed, ENOENT);
  Place place;
  if (const int err = open_place(resolved.at, place)) fatal_errno(kWriteFailed, err);
  FileHome home;
  home.dir =
      place.owned.ok() ? std::move(place.owned) : UniqueFd(::fcntl(place.dir, F_DUPFD_CLOEXEC, 0));
  if (!home.dir.ok()) fatal_errno(kWriteFailed, errno);
  home.base = place.base;
  home.present = resolved.present;
  return home;
}

}  // namespace moltenbox
