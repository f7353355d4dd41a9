#include "resource/durable_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>  // renameat2
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "base/io.hpp"
#include "resource/path_rules.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kTempTag = ".moltenbox-tmp.";
constexpr std::string_view kBackupTag = ".moltenbox-old.";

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

}  // namespace

std::string temp_name_beside(const std::string& base) { return unique_name(base, kTempTag); }

int place_new(int dir, const std::string& temp, const std::string& base) {
  if (::renameat2(dir, temp.c_str(), dir, base.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system without that rename (some network and FUSE ones): a hard
  // link refuses a name that is there as surely.
  if (::linkat(dir, temp.c_str(), dir, base.c_str(), 0) != 0) return errno;
  ::unlinkat(dir, temp.c_str(), 0);
  return 0;
}

bool dir_within(int dir_fd, std::string_view folder) {
  const At at = locate(folder);
  struct stat top {};
  if (at.missing || ::fstatat(at.dir, at.name.c_str(), &top, 0) != 0) return false;
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return true;  // cannot tell: kept out
  // Up through "..", which a link cannot redirect, to the root, whose
  // parent is itself.
  UniqueFd up;
  for (int depth = 0; depth < 4096; ++depth) {
    if (same_inode(st, top)) return true;
    UniqueFd parent(
        ::openat(depth == 0 ? dir_fd : up.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    // A folder above that cannot be searched is not one the session reaches.
    if (!parent.ok() || ::fstat(parent.get(), &above) != 0) return false;
    if (same_inode(above, st)) return false;
    up = std::move(parent);
    st = above;
  }
  return true;
}

namespace {

// What a write has found out before its temporary file: where the file goes;
// or the refusal that ends it.
struct Target {
  Place place;
  std::optional<Written> refused;
};

Target find_target(std::string_view file_path, const WriteGuard& guard) {
  Target out;
  Resolved resolved;
  if (const std::optional<Guarded> refused =
          prepare_guarded_write(file_path, guard, resolved, out.place)) {
    out.refused = Written{false, *refused, UniqueFd()};
  }
  return out;
}

// A new temporary file beside base in dir, open for reading and writing;
// invalid, with the errno in err, when none can be made.
UniqueFd make_temp(int dir, const std::string& base, std::string& name, int& err) {
  UniqueFd made;
  for (int attempt = 0; attempt < 100 && !made.ok(); ++attempt) {
    name = unique_name(base, kTempTag);
    made = create_private_file(dir, name.c_str(), err, O_RDWR);
    if (!made.ok() && err != EEXIST) break;
  }
  return made;
}

// The rest of a write, once the temporary file holds the new content,
// synced: its close, the link to the previous file, the check, the rename
// and the folder's sync.
Written finish_write(int dir, const std::string& base, TempFile& temp,
                     const BeforeRename& before_rename, bool keep, const WriteGuard& guard) {
  UniqueFd& fd = temp.fd();
  // The close is checked (some file systems report a failed write only
  // there); a duplicate keeps the file for the caller.
  UniqueFd kept(keep ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (keep && !kept.ok()) fatal_errno(kWriteFailed, errno);
  if (const int err = fd.close()) fatal_errno(kWriteFailed, err);

  // A hard link to the previous file lets a failed directory sync put it
  // back; without one (no previous file, or links unsupported) the rename
  // alone decides. It borrows the temporary file's unique suffix.
  const std::string& temp_name = temp.name();
  std::string backup = "." + base + std::string(kBackupTag);
  backup.append(temp_name, temp_name.size() - 6, 6);
  struct stat st {};
  const bool had_previous = ::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (guard.keep_existing && had_previous) return {false, Guarded::existing, UniqueFd()};
  // Checked again: something else may have been put there meanwhile.
  if (had_previous && !S_ISREG(st.st_mode)) fatal(kWriteFailed, kNotRegular);
  if (before_rename && !before_rename(had_previous, st)) {
    return {false, Guarded::written, UniqueFd()};
  }

  bool have_backup = false;
  if (guard.keep_existing) {
    // The look above is no guarantee: a file made since is refused by the
    // step itself.
    if (const int err = place_new(dir, temp.name(), base)) {
      if (err == EEXIST) return {false, Guarded::existing, UniqueFd()};
      if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) {
        return {false, Guarded::unsupported, UniqueFd()};
      }
      fatal_errno(kWriteFailed, err);
    }
  } else {
    have_backup = had_previous && ::linkat(dir, base.c_str(), dir, backup.c_str(), 0) == 0;
    if (::renameat(dir, temp.name().c_str(), dir, base.c_str()) != 0) {
      const int err = errno;
      if (have_backup) ::unlinkat(dir, backup.c_str(), 0);
      fatal_errno(kWriteFailed, err);
    }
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
  return {true, Guarded::written, UniqueFd(kept.release())};
}

bool same_directory(int a, int b) noexcept {
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && same_inode(sa, sb);
}

}  // namespace

Written write_file(std::string_view file_path, const std::function<std::string_view()>& next,
                   const BeforeRename& before_rename, bool keep, const WriteGuard& guard,
                   std::uint64_t size) {
  Target target = find_target(file_path, guard);
  if (target.refused) return std::move(*target.refused);
  const int dir = target.place.dir;
  const std::string& base = target.place.base;
  std::string temp_name;
  int open_err = 0;
  UniqueFd made = make_temp(dir, base, temp_name, open_err);
  if (!made.ok()) fatal_errno(kWriteFailed, open_err);
  // From here on every failure removes the temporary file.
  TempFile temp(dir, temp_name, made.release());
  UniqueFd& fd = temp.fd();
  // Beyond the end, which the writes then move: a size that is off leaves
  // no hole and no stray bytes in the file. Only speed depends on it.
  if (size > 0 && size <= static_cast<std::uint64_t>(INT64_MAX)) {
    static_cast<void>(::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)));
  }
  if (const int failed = write_synced(fd.get(), next)) fatal_errno(kWriteFailed, failed);
  return finish_write(dir, base, temp, before_rename, keep, guard);
}

EarlyTemp& EarlyTemp::operator=(EarlyTemp&& other) noexcept {
  if (this != &other) {
    drop();
    place_ = std::move(other.place_);
    name_ = std::move(other.name_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

void EarlyTemp::drop() noexcept {
  if (fd_.ok()) {
    ::unlinkat(place_.dir, name_.c_str(), 0);
    static_cast<void>(fd_.close());
  }
}

EarlyTemp make_early_temp(std::string_view file_path) {
  EarlyTemp out;
  Target target = find_target(file_path, {});
  if (target.refused) return out;
  std::string name;
  int err = 0;
  UniqueFd made = make_temp(target.place.dir, target.place.base, name, err);
  if (!made.ok()) return out;
  out.place_ = std::move(target.place);
  out.name_ = std::move(name);
  out.fd_ = std::move(made);
  return out;
}

std::optional<Written> write_file_over(EarlyTemp& early, std::string_view head, std::uint64_t from,
                                       const std::function<std::string_view()>& next,
                                       std::uint64_t size, std::string_view file_path,
                                       const BeforeRename& before_rename, bool keep) {
  if (!early.made()) return std::nullopt;
  Target target = find_target(file_path, {});
  // The folder the rename uses now must be the one the file was made in
  // (a link turned since leads elsewhere): else the caller writes anew.
  if (target.refused || target.place.base != early.place_.base ||
      !same_directory(target.place.dir, early.place_.dir)) {
    return std::nullopt;
  }
  const int dir = target.place.dir;
  TempFile temp(dir, std::move(early.name_), early.fd_.release());
  early.place_ = Place();
  const int fd = temp.fd().get();
  // Written as every save writes (write(2) from where the file stands),
  // apart from the early bytes' own writes.
  if (::lseek(fd, 0, SEEK_SET) != 0) fatal_errno(kWriteFailed, errno);
  if (const int err = write_all(fd, head)) fatal_errno(kWriteFailed, err);
  auto at = static_cast<off_t>(from);
  if (::lseek(fd, at, SEEK_SET) != at) fatal_errno(kWriteFailed, errno);
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    if (const int err = write_all(fd, piece)) fatal_errno(kWriteFailed, err);
    start_writeback(fd, at, piece.size());
    at += static_cast<off_t>(piece.size());
  }
  if (static_cast<std::uint64_t>(at) != size) fatal_errno(kWriteFailed, EIO);
  // Cut only where the early bytes went further: on ext4 a truncate waits
  // for the journal even when the size does not change.
  struct stat st {};
  if (::fstat(fd, &st) != 0) fatal_errno(kWriteFailed, errno);
  if (st.st_size != at && ::ftruncate(fd, at) != 0) fatal_errno(kWriteFailed, errno);
  // All of it: what was put in early and what came now.
  if (::fsync(fd) != 0) fatal_errno(kWriteFailed, errno);
  return finish_write(dir, target.place.base, temp, before_rename, keep, {});
}

void write_content_to(std::string_view file_path, std::string_view content) {
  bool given = false;
  const std::function<std::string_view()> next = [&]() -> std::string_view {
    if (given) return {};
    given = true;
    return content;
  };
  static_cast<void>(write_file(file_path, next, {}, false, {}, content.size()));
}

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

void remove_leftovers_behind_link(std::string_view file_path, const struct stat& locked_dir) {
  const At at = locate(file_path);
  struct stat st {};
  if (at.missing || ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISLNK(st.st_mode)) {
    return;
  }
  const Resolved resolved = resolve_links(file_path);
  if (!resolved.refusal.empty()) return;  // reading or writing it will refuse it
  Place place;
  if (open_place(resolved.at, place) != 0 || ::fstat(place.dir, &st) != 0) return;
  if (same_inode(st, locked_dir)) return;  // done already
  remove_leftovers(place.dir, place.base);
}

void start_writeback(int fd, off_t from, std::size_t n) noexcept {
#ifdef SYNC_FILE_RANGE_WRITE
  static_cast<void>(::sync_file_range(fd, from, static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE));
#else
  static_cast<void>(fd);
  static_cast<void>(from);
  static_cast<void>(n);
#endif
}

UniqueFd create_private_file(int dir, const char* name, int& err, int access) noexcept {
  UniqueFd fd(::openat(dir, name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    err = errno;
    return fd;
  }
  // O_CREAT's mode is cut by the umask; fchmod makes it exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) {
    err = errno;
    ::unlinkat(dir, name, 0);
    return UniqueFd();
  }
  err = 0;
  return fd;
}

int write_synced(int fd, const std::function<std::string_view()>& next) {
  off_t written = 0;
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    if (const int err = write_all(fd, piece)) return err;
    start_writeback(fd, written, piece.size());
    written += static_cast<off_t>(piece.size());
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

std::optional<Guarded> prepare_guarded_write(std::string_view file_path, const WriteGuard& guard,
                                             Resolved& resolved, Place& place) {
  resolved = resolve_links(file_path);
  if (!resolved.refusal.empty()) fatal(kWriteFailed, resolved.refusal);
  if (resolved.at.missing) fatal_errno(kWriteFailed, ENOENT);
  // Only a regular file is ever replaced: not a device, FIFO or socket that
  // a link leads to, nor a directory.
  if (resolved.present && !guard.keep_existing && !S_ISREG(resolved.st.st_mode)) {
    fatal(kWriteFailed, kNotRegular);
  }
  if (const int err = open_place(resolved.at, place)) fatal_errno(kWriteFailed, err);
  // Checked on the folder the file will go into, before anything is made
  // in it.
  if (!guard.never_into.empty() && dir_within(place.dir, guard.never_into)) {
    return Guarded::inside;
  }
  if (guard.keep_existing && resolved.present) return Guarded::existing;
  return std::nullopt;
}

}  // namespace moltenbox
