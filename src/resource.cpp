#include "resource.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "fatal.hpp"
#include "text.hpp"
#include "transaction.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kReadFailed = "Failed to read file.";
constexpr std::string_view kBufferFailed = "Failed to buffer file.";
constexpr std::string_view kWriteFailed = "Failed writing to file";
constexpr std::string_view kTempTag = ".moltenbox-tmp.";
constexpr std::string_view kBackupTag = ".moltenbox-old.";
constexpr std::string_view kNotRegular = "not a regular file";
constexpr std::string_view kTooLarge = "file too large (the limit is 2 MiB)";

// The account file and the verifier are one short line each: the longest
// user name the screens accept enciphers to about 1.4 MiB.
constexpr std::size_t kMaxTextSize = std::size_t{2} << 20;

// Owns a descriptor. The destructor closes it without retrying on EINTR (on
// Linux the descriptor is gone either way); paths that must know whether the
// close succeeded call close() and check it.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool ok() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Returns 0 or the errno of the failed close.
  [[nodiscard]] int close() noexcept {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The directory a SessionLock holds: paths below its name are reached
// through its descriptor. fd -1 with active set: it was missing at the start.
struct Root {
  std::string name;
  int fd = -1;
  bool active = false;
};
Root g_root;

// Where a path is reached from: a directory descriptor (AT_FDCWD for the
// working directory) and a name relative to it; missing when the path lies
// in a held directory that was missing at the start.
struct At {
  int dir = AT_FDCWD;
  std::string name;
  bool missing = false;
};

At locate(std::string_view path) {
  const std::string_view root = g_root.name;
  if (g_root.active && path.size() > root.size() && path.substr(0, root.size()) == root &&
      path[root.size()] == '/') {
    if (g_root.fd < 0) return {AT_FDCWD, {}, true};
    return {g_root.fd, std::string(path.substr(root.size() + 1)), false};
  }
  if (g_root.active && path == root) {
    if (g_root.fd < 0) return {AT_FDCWD, {}, true};
    return {g_root.fd, ".", false};
  }
  return {AT_FDCWD, std::string(path), false};
}

// Where a path leads once the symbolic links at its end are followed.
struct Resolved {
  At at;              // the first name on the way that is not a link
  std::string shown;  // that name as the user would write it, for messages
  struct stat st {};  // its lstat, when present
  bool present = false;
  int lstat_errno = 0;  // why it is not, when it is not
  std::string refusal;  // why the way may not be taken; empty when it may
};

// Follows the symbolic links at the end of path, so that a write replaces
// the file a link points to rather than the link. Only links made by the
// user or by root are followed: a link someone else planted would otherwise
// lead a read or a write wherever its owner chose.
Resolved resolve_links(std::string_view path) {
  const uid_t me = ::geteuid();
  Resolved r;
  r.at = locate(path);
  r.shown = std::string(path);
  if (r.at.missing) {
    r.lstat_errno = ENOENT;
    return r;
  }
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
    if (n <= 0) {
      r.refusal = std::strerror(n < 0 ? errno : ENOENT);
      return r;
    }
    target.resize(static_cast<std::size_t>(n));
    if (target.front() == '/') {
      r.at = {AT_FDCWD, target, false};
      r.shown = std::move(target);
    } else {
      // Relative to the link's own directory, which the link's name may
      // name below at.dir.
      const auto slash = r.at.name.rfind('/');
      r.at.name = slash == std::string::npos ? target : r.at.name.substr(0, slash + 1) + target;
      r.shown = dir_of(r.shown) + "/" + target;
    }
  }
  r.refusal = std::strerror(ELOOP);
  return r;
}

// The directory that holds a resolved name, open for *at calls and for
// fsync, and the name's last component in it.
struct Place {
  UniqueFd owned;  // the directory, when it had to be opened here
  int dir = -1;
  std::string base;
};

// Returns 0 or the errno of the failed open.
int open_place(const At& at, Place& out) {
  const auto slash = at.name.rfind('/');
  if (slash == std::string::npos && at.dir != AT_FDCWD) {
    out.base = at.name;
    out.dir = at.dir;
    return 0;
  }
  out.base = slash == std::string::npos ? at.name : at.name.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? std::string(".")
                             : slash == 0               ? std::string("/")
                                                        : at.name.substr(0, slash);
  out.owned = UniqueFd(::openat(at.dir, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.owned.ok()) return errno;
  out.dir = out.owned.get();
  return 0;
}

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
OpenFile open_regular_file(std::string_view path, std::string_view open_failed,
                           std::string_view not_regular) {
  const Resolved way = resolve_links(path);
  if (!way.refusal.empty()) fatal(open_failed, way.refusal);
  if (way.at.missing) fatal_errno(open_failed, ENOENT);
  // Refused before opening: opening a device can itself do something.
  if (way.present && !S_ISREG(way.st.st_mode)) fatal(not_regular, kNotRegular);
  // O_NOATIME keeps reads from touching the file's times; only the owner may
  // ask for it, so fall back without it. O_NOFOLLOW: a link put in place
  // since the check above is refused, not followed.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  const char* const name = way.at.name.c_str();
  int raw = ::openat(way.at.dir, name, kFlags | O_NOATIME);
  if (raw < 0 && errno == EPERM) raw = ::openat(way.at.dir, name, kFlags);
  OpenFile file{UniqueFd(raw), {}};
  if (!file.fd.ok()) fatal_errno(open_failed, errno);
  if (::fstat(file.fd.get(), &file.st) != 0) fatal_errno(open_failed, errno);
  if (!S_ISREG(file.st.st_mode)) fatal(not_regular, kNotRegular);
  // Reads of a regular file never block; clear the flag all the same.
  ::fcntl(file.fd.get(), F_SETFL, ::fcntl(file.fd.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

// Reads until end of file; size is the file's size when opened. Returns 0,
// the errno of the failed read, or EFBIG once more than limit bytes came.
int read_all(int fd, std::uint64_t size, std::size_t limit, std::string& out) {
  // One byte beyond what is expected sees the end of file, or the excess, in
  // one read.
  const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t cap = 64 * 1024;
  if (size > 0) cap = size < most ? static_cast<std::size_t>(size) + 1 : most;
  out.resize(std::min(cap, most));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used == most) {
        out.clear();
        return EFBIG;
      }
      out.resize(std::min(most, out.size() * 2));
    }
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return errno;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return 0;
}

// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that takes nothing would loop for ever
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A name for a temporary file beside base: ".<base><tag>XXXXXX", the
// suffix being six letters or digits, as mkstemp makes them.
std::string unique_name(const std::string& base, std::string_view tag) {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Only uniqueness matters, and O_EXCL checks it; the clock will do.
    const auto t = static_cast<std::uint64_t>(::clock());
    for (std::size_t i = 0; i < sizeof random; ++i) {
      random[i] = static_cast<unsigned char>(t >> (8 * i));
    }
  }
  std::string name = "." + base + std::string(tag);
  for (const unsigned char r : random) name.push_back(kLetters[r % kLetters.size()]);
  return name;
}

// The temporary file of a write, removed when the write does not get to
// rename it.
class TempFile {
 public:
  TempFile(int dir, std::string name, int fd) : dir_(dir), name_(std::move(name)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!renamed_) ::unlinkat(dir_, name_.c_str(), 0);
  }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] UniqueFd& fd() noexcept { return fd_; }
  void renamed() noexcept { renamed_ = true; }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
  bool renamed_ = false;
};

// What a write checks right before its rename: true to go on. st is the
// status of what stands at the name now (valid when present).
using BeforeRename = std::function<bool(bool present, const struct stat& st)>;

// What write_file did: done is false when before_rename refused, with
// nothing replaced; file is the descriptor of the file now at the path when
// the caller asked to keep it.
struct Written {
  bool done = false;
  UniqueFd file;
};

// Writes the pieces next() gives (until an empty one) as the new content of
// file_path; see ResourceFile::write.
Written write_file(std::string_view file_path, const std::function<std::string_view()>& next,
                   const BeforeRename& before_rename, bool keep) {
  const Resolved way = resolve_links(file_path);
  if (!way.refusal.empty()) fatal(kWriteFailed, way.refusal);
  if (way.at.missing) fatal_errno(kWriteFailed, ENOENT);
  // Only a regular file is ever replaced: not a device, FIFO or socket that
  // a link leads to, nor a directory.
  if (way.present && !S_ISREG(way.st.st_mode)) fatal(kWriteFailed, kNotRegular);
  Place place;
  if (const int err = open_place(way.at, place)) fatal_errno(kWriteFailed, err);
  const int dir = place.dir;
  const std::string& base = place.base;

  std::string temp_name;
  int raw = -1;
  for (int attempt = 0; attempt < 100 && raw < 0; ++attempt) {
    temp_name = unique_name(base, kTempTag);
    raw =
        ::openat(dir, temp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0 && errno != EEXIST) break;
  }
  if (raw < 0) fatal_errno(kWriteFailed, errno);
  // From here on every failure removes the temporary file.
  TempFile temp(dir, temp_name, raw);
  UniqueFd& fd = temp.fd();
  // O_CREAT's mode is cut by the umask; fchmod makes it exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) fatal_errno(kWriteFailed, errno);
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    if (const int err = write_all(fd.get(), piece)) fatal_errno(kWriteFailed, err);
  }
  if (::fsync(fd.get()) != 0) fatal_errno(kWriteFailed, errno);
  // The close is checked (some file systems report a failed write only
  // there); a duplicate keeps the file for the caller.
  UniqueFd kept(keep ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (keep && !kept.ok()) fatal_errno(kWriteFailed, errno);
  if (const int err = fd.close()) fatal_errno(kWriteFailed, err);

  // A hard link to the previous file lets a failed directory sync put it
  // back; without one (no previous file, or links unsupported) the rename
  // alone decides. It borrows the temporary file's unique suffix.
  std::string backup = "." + base + std::string(kBackupTag);
  backup.append(temp_name, temp_name.size() - 6, 6);
  struct stat st {};
  const bool had_previous = ::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // Checked again: something else may have been put there meanwhile.
  if (had_previous && !S_ISREG(st.st_mode)) fatal(kWriteFailed, kNotRegular);
  if (before_rename && !before_rename(had_previous, st)) return {false, UniqueFd()};
  const bool have_backup = had_previous && ::linkat(dir, base.c_str(), dir, backup.c_str(), 0) == 0;

  if (::renameat(dir, temp.name().c_str(), dir, base.c_str()) != 0) {
    const int err = errno;
    if (have_backup) ::unlinkat(dir, backup.c_str(), 0);
    fatal_errno(kWriteFailed, err);
  }
  temp.renamed();
  // The folder that holds the file (a link's target's, for a link) makes
  // the rename durable.
  if (::fsync(dir) != 0) {
    const int err = errno;
    if (have_backup) {
      static_cast<void>(::renameat(dir, backup.c_str(), dir, base.c_str()));
    } else if (!had_previous) {
      ::unlinkat(dir, base.c_str(), 0);
    }
    fatal_errno(kWriteFailed, err);
  }
  if (have_backup) ::unlinkat(dir, backup.c_str(), 0);
  return {true, UniqueFd(kept.release())};
}

void write_pieces_to(std::string_view file_path, std::span<const std::string_view> pieces) {
  std::size_t i = 0;
  const std::function<std::string_view()> next = [&]() -> std::string_view {
    // Empty pieces are skipped: an empty one ends the content.
    while (i < pieces.size() && pieces[i].empty()) ++i;
    return i < pieces.size() ? pieces[i++] : std::string_view{};
  };
  static_cast<void>(write_file(file_path, next, {}, false));
}

bool path_exists(std::string_view file_path) {
  const At at = locate(file_path);
  if (at.missing) return false;
  struct stat st {};
  return ::fstatat(at.dir, at.name.c_str(), &st, 0) == 0;
}

bool is_leftover(std::string_view name) {
  return !name.empty() && name.front() == '.' &&
         (name.find(kTempTag) != std::string_view::npos ||
          name.find(kBackupTag) != std::string_view::npos);
}

// True when name is one that write_file makes beside the file base:
// ".<base>.moltenbox-tmp.XXXXXX" or ".<base>.moltenbox-old.XXXXXX", the
// suffix being six letters or digits.
bool is_leftover_of(std::string_view name, std::string_view base) {
  if (name.size() != 1 + base.size() + kTempTag.size() + 6 || name.front() != '.') return false;
  name.remove_prefix(1);
  if (name.substr(0, base.size()) != base) return false;
  name.remove_prefix(base.size());
  const std::string_view tag = name.substr(0, kTempTag.size());
  if (tag != kTempTag && tag != kBackupTag) return false;
  name.remove_prefix(tag.size());
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Removes the leftovers of interrupted writes from dir_fd: every one when
// base is empty, otherwise only those of base.
void remove_leftovers(int dir_fd, std::string_view base) {
  const int listing_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  if (DIR* listing = ::fdopendir(listing_fd)) {
    while (const dirent* e = ::readdir(listing)) {
      const bool ours = base.empty() ? is_leftover(e->d_name) : is_leftover_of(e->d_name, base);
      if (ours) ::unlinkat(dir_fd, e->d_name, 0);
    }
    ::closedir(listing);
  } else {
    ::close(listing_fd);
  }
}

// A file of the vault kept elsewhere through a link is saved beside its
// target, so an interrupted save leaves its leftovers there.
void remove_leftovers_behind_link(std::string_view file_path, const struct stat& locked_dir) {
  const At at = locate(file_path);
  struct stat st {};
  if (at.missing || ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(st.st_mode)) {
    return;
  }
  const Resolved way = resolve_links(file_path);
  if (!way.refusal.empty()) return;  // reading or writing it will refuse it
  Place place;
  if (open_place(way.at, place) != 0 || ::fstat(place.dir, &st) != 0) return;
  if (st.st_dev == locked_dir.st_dev && st.st_ino == locked_dir.st_ino) return;  // done already
  remove_leftovers(place.dir, place.base);
}

// dir, after a link to it, must be a directory of the user's own (or
// root's) that nobody else may write: anyone who can add names to it could
// plant a link that a read or a save then follows.
void check_private(const std::string& dir, const struct stat& st) {
  const std::string message = "Cannot use " + dir;
  if (!S_ISDIR(st.st_mode)) fatal(message, "not a directory");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    fatal(message, "owned by another user (uid " + std::to_string(st.st_uid) +
                       "); use a directory of your own");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fatal(message, "writable by group or others; run chmod go-w " + dir);
  }
}

// The user must be able to list dir (to lock and sync it) and to search it
// (to reach the files in it); otherwise every file in it would fail later,
// after the user typed a password, with a bare "Permission denied".
[[noreturn]] void refuse_unreadable(const std::string& dir, const struct stat& st) {
  if (st.st_uid == ::geteuid()) {
    fatal("Cannot use " + dir, "not readable and searchable by you; run chmod u+rx " + dir);
  }
  fatal("Cannot use " + dir, "not readable and searchable by you (owned by uid " +
                                 std::to_string(st.st_uid) + "); use a directory of your own");
}

constexpr const char* kLockName = ".lock";

// The lock file in the directory dir_fd, opened (made first when missing);
// -1 when it is missing and cannot be made because the user may not write
// the directory. Fatal stop when it is anything but the user's own regular
// file.
int open_lock_file(int dir_fd, const std::string& dir) {
  const std::string message = "Cannot use " + dir;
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

bool ResourceFile::exists(std::string_view file_path) { return path_exists(file_path); }

ResourceFile ResourceFile::read(std::string_view file_path) {
  const OpenFile file = open_regular_file(file_path, kReadFailed, kReadFailed);
  if (file.size() > kMaxTextSize) fatal(kReadFailed, kTooLarge);
  std::string content;
  if (const int err = read_all(file.fd.get(), file.size(), kMaxTextSize, content)) {
    if (err == EFBIG) fatal(kReadFailed, kTooLarge);
    fatal_errno(kReadFailed, err);
  }
  if (!is_utf8(content)) fatal(kReadFailed, "stream did not contain valid UTF-8");
  return {std::string(file_path), std::move(content)};
}

ResourceFile ResourceFile::write(std::string_view file_path, std::string content) {
  const std::string_view piece = content;
  write_pieces_to(file_path, {&piece, 1});
  return {std::string(file_path), std::move(content)};
}

bool ResourceFileBin::exists(std::string_view file_path) { return path_exists(file_path); }

ResourceFileBin ResourceFileBin::read(std::string_view file_path) {
  const OpenFile file = open_regular_file(file_path, kReadFailed, kBufferFailed);
  std::string content;
  if (const int err = read_all(file.fd.get(), file.size(), SIZE_MAX, content)) {
    fatal_errno(kBufferFailed, err);
  }
  return {std::string(file_path), std::move(content)};
}

ResourceFileBin ResourceFileBin::write(std::string_view file_path, std::string content) {
  const std::string_view piece = content;
  write_pieces_to(file_path, {&piece, 1});
  return {std::string(file_path), std::move(content)};
}

void ResourceFileBin::write_pieces(std::string_view file_path,
                                   std::span<const std::string_view> pieces) {
  write_pieces_to(file_path, pieces);
}

void ResourceFileBin::write_stream(std::string_view file_path,
                                   const std::function<std::string_view()>& next) {
  static_cast<void>(write_file(file_path, next, {}, false));
}

namespace {

// The size and times by which another writer shows.
template <class Times>
Times times_of(const struct stat& st) {
  Times t;
  t.mtime_sec = st.st_mtim.tv_sec;
  t.mtime_nsec = st.st_mtim.tv_nsec;
  t.ctime_sec = st.st_ctim.tv_sec;
  t.ctime_nsec = st.st_ctim.tv_nsec;
  t.size = static_cast<std::uint64_t>(st.st_size);
  return t;
}

template <class Times>
bool same_times(const Times& a, const Times& b) noexcept {
  return a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec && a.ctime_sec == b.ctime_sec &&
         a.ctime_nsec == b.ctime_nsec && a.size == b.size;
}

}  // namespace

TrackedFile TrackedFile::open(std::string_view file_path) {
  OpenFile file = open_regular_file(file_path, kReadFailed, kBufferFailed);
  TrackedFile out;
  out.path_ = std::string(file_path);
  out.size_ = file.size();
  out.times_ = times_of<Times>(file.st);
  out.fd_ = file.fd.release();
  return out;
}

TrackedFile TrackedFile::absent(std::string_view file_path) {
  TrackedFile out;
  out.path_ = std::string(file_path);
  return out;
}

TrackedFile::TrackedFile(TrackedFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      times_(other.times_),
      buffer_(std::move(other.buffer_)),
      capacity_(std::exchange(other.capacity_, 0)),
      window_offset_(other.window_offset_),
      window_size_(std::exchange(other.window_size_, 0)) {}

TrackedFile& TrackedFile::operator=(TrackedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    times_ = other.times_;
    buffer_ = std::move(other.buffer_);
    capacity_ = std::exchange(other.capacity_, 0);
    window_offset_ = other.window_offset_;
    window_size_ = std::exchange(other.window_size_, 0);
  }
  return *this;
}

TrackedFile::~TrackedFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TrackedFile::drop_buffer() noexcept {
  buffer_.reset();
  capacity_ = 0;
  window_size_ = 0;
}

std::string_view TrackedFile::window(std::uint64_t offset, std::size_t n) {
  // A window small enough to stay in the caches between the read and its
  // reader, large enough that the reads cost little.
  constexpr std::size_t kWindow = std::size_t{128} << 10;
  if (fd_ < 0 || offset >= size_) return {};
  const std::uint64_t left = size_ - offset;
  const std::size_t want = left < n ? static_cast<std::size_t>(left) : n;
  if (offset >= window_offset_ && offset - window_offset_ <= window_size_ &&
      window_size_ - (offset - window_offset_) >= want) {
    const auto skip = static_cast<std::size_t>(offset - window_offset_);
    return {buffer_.get() + skip, window_size_ - skip};
  }
  const std::size_t fill =
      left < std::max(want, kWindow) ? static_cast<std::size_t>(left) : std::max(want, kWindow);
  if (fill > capacity_) {
    window_size_ = 0;
    buffer_.reset();
    try {
      buffer_ = std::make_unique_for_overwrite<char[]>(fill);
    } catch (const std::bad_alloc&) {
      capacity_ = 0;
      fatal_errno(kBufferFailed, ENOMEM);
    }
    capacity_ = fill;
  }
  window_offset_ = offset;
  window_size_ = 0;
  while (window_size_ < fill) {
    const ssize_t got = ::pread(fd_, buffer_.get() + window_size_, fill - window_size_,
                                static_cast<off_t>(offset + window_size_));
    if (got < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      window_size_ = 0;
      fatal_errno(kBufferFailed, err);
    }
    if (got == 0) {
      window_size_ = 0;
      fatal(kBufferFailed, "the file was cut short while it was read");
    }
    window_size_ += static_cast<std::size_t>(got);
  }
  return {buffer_.get(), window_size_};
}

bool TrackedFile::unchanged_since_open() const noexcept {
  if (fd_ < 0) return true;
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && same_times(times_of<Times>(st), times_);
}

bool TrackedFile::replace(const std::function<std::string_view()>& next) {
  const BeforeRename still_known = [this](bool present, const struct stat& st) {
    if (fd_ < 0) return !present;
    struct stat held {};
    if (!present || ::fstat(fd_, &held) != 0) return false;
    return st.st_dev == held.st_dev && st.st_ino == held.st_ino &&
           same_times(times_of<Times>(held), times_);
  };
  Written written = write_file(path_, next, still_known, true);
  if (!written.done) return false;
  // Known from now on by the file just written, with the times its rename
  // gave it.
  struct stat st {};
  if (::fstat(written.file.get(), &st) != 0) fatal_errno(kWriteFailed, errno);
  if (fd_ >= 0) ::close(fd_);
  fd_ = written.file.release();
  size_ = static_cast<std::uint64_t>(st.st_size);
  times_ = times_of<Times>(st);
  return true;
}

SessionLock SessionLock::acquire(std::string_view dir,
                                 std::initializer_list<std::string_view> files) {
  const std::string d(dir);
  const std::string message = "Cannot use " + d;
  // Paths are resolved as before any lock: res itself through the working
  // directory.
  g_root = {};
  const Resolved way = resolve_links(d);
  if (!way.refusal.empty()) fatal(message, way.refusal + "; use a directory of your own");
  if (!way.present) {
    // Missing: it stays missing for the whole session, and the first write
    // says so.
    g_root = {d, -1, true};
    return {-1, -1, true};
  }
  check_private(d, way.st);
  UniqueFd fd(
      ::openat(way.at.dir, way.at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == EACCES) refuse_unreadable(d, way.st);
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
      fatal_errno("Vault is open in another session", errno);
    }
    if (!lock.ok()) break;
    // A lock file removed and made again by hand while another session
    // held the old one would let two sessions in: the lock counts only on
    // the file that bears the name.
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.get(), &held) == 0 &&
        ::fstatat(fd.get(), kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      break;
    }
    if (attempt == 10)
      fatal(message, std::string("its lock file ") + kLockName + " keeps changing");
  }
  g_root = {d, fd.get(), true};
  // Holding the lock, nobody else is writing here: a change of several
  // files that a run left committed is finished, one it left uncommitted is
  // dropped, and whatever temporary file is left is from a session that died
  // mid-write.
  try {
    finish_pending_change(files);
  } catch (...) {
    g_root = {};
    throw;
  }
  remove_leftovers(fd.get(), {});
  for (const std::string_view file : files) remove_leftovers_behind_link(file, st);
  const int lock_fd = lock.ok() ? lock.release() : ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (lock_fd < 0) fatal_errno(message, errno);
  return {fd.release(), lock_fd, true};
}

SessionLock::SessionLock(SessionLock&& other) noexcept
    : dir_fd_(std::exchange(other.dir_fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      rooted_(std::exchange(other.rooted_, false)) {}

SessionLock::~SessionLock() {
  if (rooted_) g_root = {};
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

FileHome::FileHome(FileHome&& other) noexcept
    : dir(std::exchange(other.dir, -1)), base(std::move(other.base)), present(other.present) {}

FileHome::~FileHome() {
  if (dir >= 0) ::close(dir);
}

FileHome resource_home(std::string_view file_path) {
  const Resolved way = resolve_links(file_path);
  if (!way.refusal.empty()) fatal(kWriteFailed, way.refusal);
  if (way.at.missing) fatal_errno(kWriteFailed, ENOENT);
  Place place;
  if (const int err = open_place(way.at, place)) fatal_errno(kWriteFailed, err);
  FileHome home;
  home.dir = place.owned.ok() ? place.owned.release() : ::fcntl(place.dir, F_DUPFD_CLOEXEC, 0);
  if (home.dir < 0) fatal_errno(kWriteFailed, errno);
  home.base = place.base;
  home.present = way.present;
  return home;
}

bool resource_missing(std::string_view file_path) {
  // Through the session's res, like every other look at its files.
  const At at = locate(file_path);
  if (at.missing) return true;
  struct stat st {};
  return ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

}  // namespace moltenbox
