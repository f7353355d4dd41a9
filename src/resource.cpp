#include "resource.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "fatal.hpp"
#include "text.hpp"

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
  UniqueFd& operator=(UniqueFd&&) = delete;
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

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Where a path leads once the symbolic links at its end are followed.
struct Resolved {
  std::string path;   // the first name on the way that is not a link
  struct stat st {};  // its lstat, when present
  bool present = false;
  std::string refusal;  // why the way may not be taken; empty when it may
};

// Follows the symbolic links at the end of path, so that a write replaces
// the file a link points to rather than the link. Only links made by the
// user or by root are followed: a link someone else planted would otherwise
// lead a read or a write wherever its owner chose.
Resolved resolve_links(std::string path) {
  const uid_t me = ::geteuid();
  Resolved r;
  for (int hops = 0; hops < 40; ++hops) {
    if (::lstat(path.c_str(), &r.st) != 0) {
      r.path = std::move(path);
      return r;  // missing, or unreachable: opening it says why
    }
    if (!S_ISLNK(r.st.st_mode)) {
      r.path = std::move(path);
      r.present = true;
      return r;
    }
    if (r.st.st_uid != me && r.st.st_uid != 0) {
      r.refusal = "symbolic link " + path + " belongs to another user (uid " +
                  std::to_string(r.st.st_uid) + ")";
      return r;
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) {
      r.refusal = std::strerror(n < 0 ? errno : ENOENT);
      return r;
    }
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') target.insert(0, dir_of(path) + "/");
    path = std::move(target);
  }
  r.refusal = std::strerror(ELOOP);
  return r;
}

// A file opened for reading, and its size when opened.
struct OpenFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens path read-only, following only the user's own links and without
// blocking (a FIFO must not hang); fatal stop open_failed when it cannot be
// opened, not_regular when it is anything but a regular file.
OpenFile open_regular_file(std::string_view path, std::string_view open_failed,
                           std::string_view not_regular) {
  const Resolved way = resolve_links(std::string(path));
  if (!way.refusal.empty()) fatal(open_failed, way.refusal);
  // Refused before opening: opening a device can itself do something.
  if (way.present && !S_ISREG(way.st.st_mode)) fatal(not_regular, kNotRegular);
  // O_NOATIME keeps reads from touching the file's times; only the owner may
  // ask for it, so fall back without it. O_NOFOLLOW: a link put in place
  // since the check above is refused, not followed.
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
  int raw = ::open(way.path.c_str(), kFlags | O_NOATIME);
  if (raw < 0 && errno == EPERM) raw = ::open(way.path.c_str(), kFlags);
  UniqueFd fd(raw);
  if (!fd.ok()) fatal_errno(open_failed, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fatal_errno(open_failed, errno);
  if (!S_ISREG(st.st_mode)) fatal(not_regular, kNotRegular);
  // Reads of a regular file never block; clear the flag all the same.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return {std::move(fd), static_cast<std::uint64_t>(st.st_size)};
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

int sync_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return fd.close();
}

std::string unique_name(const std::string& dir, const std::string& base, std::string_view tag) {
  return dir + "/." + base + std::string(tag) + "XXXXXX";
}

void write_file(std::string_view file_path, std::span<const std::string_view> pieces) {
  const Resolved way = resolve_links(std::string(file_path));
  if (!way.refusal.empty()) fatal(kWriteFailed, way.refusal);
  // Only a regular file is ever replaced: not a device, FIFO or socket that
  // a link leads to, nor a directory.
  if (way.present && !S_ISREG(way.st.st_mode)) fatal(kWriteFailed, kNotRegular);
  const std::string& path = way.path;
  const std::string dir = dir_of(path);
  const std::string base = base_of(path);

  std::string temp = unique_name(dir, base, kTempTag);
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.ok()) fatal_errno(kWriteFailed, errno);

  // From here on every failure removes the temporary file.
  const auto fail_because = [&](std::string_view cause) {
    ::unlink(temp.c_str());
    fatal(kWriteFailed, cause);
  };
  const auto fail = [&](int err) { fail_because(std::strerror(err)); };
  // mkostemp already uses 0600; fchmod makes it independent of the umask.
  if (::fchmod(fd.get(), 0600) != 0) fail(errno);
  for (const std::string_view piece : pieces) {
    if (const int err = write_all(fd.get(), piece)) fail(err);
  }
  if (::fsync(fd.get()) != 0) fail(errno);
  if (const int err = fd.close()) fail(err);

  // A hard link to the previous file lets a failed directory sync put it
  // back; without one (no previous file, or links unsupported) the rename
  // alone decides. It borrows the temporary file's unique suffix.
  std::string backup = unique_name(dir, base, kBackupTag);
  backup.replace(backup.size() - 6, 6, temp, temp.size() - 6, 6);
  struct stat st {};
  const bool had_previous = ::lstat(path.c_str(), &st) == 0;
  // Checked again: something else may have been put there meanwhile.
  if (had_previous && !S_ISREG(st.st_mode)) fail_because(kNotRegular);
  const bool have_backup = had_previous && ::link(path.c_str(), backup.c_str()) == 0;

  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (have_backup) ::unlink(backup.c_str());
    fail(err);
  }
  if (const int err = sync_dir(dir)) {
    if (have_backup) {
      static_cast<void>(::rename(backup.c_str(), path.c_str()));
    } else if (!had_previous) {
      ::unlink(path.c_str());
    }
    fatal_errno(kWriteFailed, err);
  }
  if (have_backup) ::unlink(backup.c_str());
}

bool path_exists(std::string_view file_path) {
  struct stat st {};
  return ::stat(std::string(file_path).c_str(), &st) == 0;
}

bool is_leftover(std::string_view name) {
  return !name.empty() && name.front() == '.' &&
         (name.find(kTempTag) != std::string_view::npos ||
          name.find(kBackupTag) != std::string_view::npos);
}

// True when name is one that write_file makes beside the file base:
// ".<base>.moltenbox-tmp.XXXXXX" or ".<base>.moltenbox-old.XXXXXX", the
// suffix being mkostemp's six letters or digits.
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

// Removes the leftovers of interrupted writes from dir_fd, listed as dir:
// every one when base is empty, otherwise only those of base.
void remove_leftovers(int dir_fd, const std::string& dir, std::string_view base) {
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(listing)) {
      const bool ours = base.empty() ? is_leftover(e->d_name) : is_leftover_of(e->d_name, base);
      if (ours) ::unlinkat(dir_fd, e->d_name, 0);
    }
    ::closedir(listing);
  }
}

// A file of the vault kept elsewhere through a link is saved beside its
// target, so an interrupted save leaves its leftovers there.
void remove_leftovers_behind_link(std::string_view file_path, const struct stat& locked_dir) {
  struct stat st {};
  const std::string path(file_path);
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return;
  const Resolved way = resolve_links(path);
  if (!way.refusal.empty()) return;  // reading or writing it will refuse it
  const std::string dir = dir_of(way.path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return;
  if (st.st_dev == locked_dir.st_dev && st.st_ino == locked_dir.st_ino) return;  // done already
  remove_leftovers(fd.get(), dir, base_of(way.path));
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

}  // namespace

bool ResourceFile::exists(std::string_view file_path) { return path_exists(file_path); }

ResourceFile ResourceFile::read(std::string_view file_path) {
  const OpenFile file = open_regular_file(file_path, kReadFailed, kReadFailed);
  if (file.size > kMaxTextSize) fatal(kReadFailed, kTooLarge);
  std::string content;
  if (const int err = read_all(file.fd.get(), file.size, kMaxTextSize, content)) {
    if (err == EFBIG) fatal(kReadFailed, kTooLarge);
    fatal_errno(kReadFailed, err);
  }
  if (!is_utf8(content)) fatal(kReadFailed, "stream did not contain valid UTF-8");
  return {std::string(file_path), std::move(content)};
}

ResourceFile ResourceFile::write(std::string_view file_path, std::string content) {
  const std::string_view piece = content;
  write_file(file_path, {&piece, 1});
  return {std::string(file_path), std::move(content)};
}

bool ResourceFileBin::exists(std::string_view file_path) { return path_exists(file_path); }

ResourceFileBin ResourceFileBin::read(std::string_view file_path) {
  const OpenFile file = open_regular_file(file_path, kReadFailed, kBufferFailed);
  std::string content;
  if (const int err = read_all(file.fd.get(), file.size, SIZE_MAX, content)) {
    fatal_errno(kBufferFailed, err);
  }
  return {std::string(file_path), std::move(content)};
}

ResourceFileBin ResourceFileBin::write(std::string_view file_path, std::string content) {
  const std::string_view piece = content;
  write_file(file_path, {&piece, 1});
  return {std::string(file_path), std::move(content)};
}

void ResourceFileBin::write_pieces(std::string_view file_path,
                                   std::span<const std::string_view> pieces) {
  write_file(file_path, pieces);
}

MappedFile MappedFile::open(std::string_view file_path) {
  const OpenFile file = open_regular_file(file_path, kReadFailed, kBufferFailed);
  if (file.size == 0) return {};  // nothing to map, and mmap refuses a length of 0
  if (file.size > SIZE_MAX) fatal_errno(kBufferFailed, EFBIG);
  const auto size = static_cast<std::size_t>(file.size);
  void* const data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd.get(), 0);
  if (data == MAP_FAILED) fatal_errno(kBufferFailed, errno);
  return {data, size};
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void MappedFile::release_before(std::size_t end) const noexcept {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t n = std::min(end, size_) / page * page;
  // Read-only and never written, so nothing is lost: the pages come back
  // from the file.
  if (n > 0) static_cast<void>(::madvise(data_, n, MADV_DONTNEED));
}

void MappedFile::populate(std::size_t from, std::size_t end) const noexcept {
#ifdef MADV_POPULATE_READ
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t start = std::min(from, size_) / page * page;
  const std::size_t stop = std::min(end, size_);
  // Kernels before 5.14 refuse the advice; it changes nothing but speed.
  if (stop > start) {
    static_cast<void>(
        ::madvise(static_cast<char*>(data_) + start, stop - start, MADV_POPULATE_READ));
  }
#else
  static_cast<void>(from);
  static_cast<void>(end);
#endif
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

SessionLock SessionLock::acquire(std::string_view dir,
                                 std::initializer_list<std::string_view> files) {
  const std::string d(dir);
  struct stat st {};
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) {
    // Missing: the first write says so. Present but not listable: checked
    // all the same, nothing to lock.
    if (::stat(d.c_str(), &st) == 0) check_private(d, st);
    return SessionLock(-1);
  }
  if (::fstat(fd.get(), &st) != 0) fatal_errno("Cannot use " + d, errno);
  check_private(d, st);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    fatal_errno("Vault is open in another session", errno);
  }
  // Holding the lock, nobody else is writing here: whatever temporary file
  // is left is from a session that died mid-write.
  remove_leftovers(fd.get(), d, {});
  for (const std::string_view file : files) remove_leftovers_behind_link(file, st);
  return SessionLock(fd.release());
}

SessionLock::~SessionLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool resource_missing(std::string_view file_path) {
  struct stat st {};
  return ::lstat(std::string(file_path).c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace moltenbox
