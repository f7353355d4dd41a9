#include "resource.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

// Opens path read-only without blocking (a FIFO would wait for a writer) and
// refuses anything but a regular file: fatal stop "Failed to read file."
// when the open fails, buffer_error for anything after it; st gets the status.
UniqueFd open_regular_file(std::string_view path, std::string_view buffer_error, struct stat& st) {
  const std::string p(path);
  int raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
  if (raw < 0 && errno == EPERM) raw = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  UniqueFd fd(raw);
  if (!fd.ok()) fatal_errno(kReadFailed, errno);
  if (::fstat(fd.get(), &st) != 0) fatal_errno(buffer_error, errno);
  if (!S_ISREG(st.st_mode)) fatal(buffer_error, "not a regular file");
  return fd;
}

int open_for_reading(std::string_view path) {
  const std::string p(path);
  // O_NOATIME keeps reads from touching the file's times; only the owner may
  // ask for it, so fall back without it.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  return fd;
}

// Reads until end of file. Returns 0 or the errno of the failed read.
int read_all(int fd, std::string& out) {
  struct stat st {};
  std::size_t cap = 64 * 1024;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    cap = static_cast<std::size_t>(st.st_size) + 1;  // +1 sees end of file in one read
  }
  out.resize(cap);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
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

std::string read_file(std::string_view path, std::string_view read_error) {
  UniqueFd fd(open_for_reading(path));
  if (!fd.ok()) fatal_errno(kReadFailed, errno);
  std::string content;
  if (const int err = read_all(fd.get(), content)) fatal_errno(read_error, err);
  return content;
}

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Follows symbolic links at the end of path, so that a write replaces the
// file a link points to rather than the link.
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) fatal_errno(kWriteFailed, n < 0 ? errno : ENOENT);
    target.resize(static_cast<std::size_t>(n));
    if (target.front() != '/') target.insert(0, dir_of(path) + "/");
    path = std::move(target);
  }
  fatal_errno(kWriteFailed, ELOOP);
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
  const std::string path = resolve_links(std::string(file_path));
  const std::string dir = dir_of(path);
  const std::string base = path.substr(path.rfind('/') + 1);

  std::string temp = unique_name(dir, base, kTempTag);
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd.ok()) fatal_errno(kWriteFailed, errno);

  // From here on every failure removes the temporary file.
  const auto fail = [&](int err) {
    ::unlink(temp.c_str());
    fatal_errno(kWriteFailed, err);
  };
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
  const bool have_backup =
      had_previous && S_ISREG(st.st_mode) && ::link(path.c_str(), backup.c_str()) == 0;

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

}  // namespace

bool ResourceFile::exists(std::string_view file_path) { return path_exists(file_path); }

ResourceFile ResourceFile::read(std::string_view file_path) {
  std::string content = read_file(file_path, kReadFailed);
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
  return {std::string(file_path), read_file(file_path, kBufferFailed)};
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
  struct stat st {};
  const UniqueFd fd = open_regular_file(file_path, kBufferFailed, st);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) return {};  // nothing to map, and mmap refuses a length of 0
  void* const data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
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

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

SessionLock SessionLock::acquire(std::string_view dir) {
  const std::string d(dir);
  UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return SessionLock(-1);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    fatal_errno("Vault is open in another session", errno);
  }
  // Holding the lock, nobody else is writing here: whatever temporary file
  // is left is from a session that died mid-write.
  if (DIR* listing = ::opendir(d.c_str())) {
    while (const dirent* e = ::readdir(listing)) {
      if (is_leftover(e->d_name)) ::unlinkat(fd.get(), e->d_name, 0);
    }
    ::closedir(listing);
  }
  return SessionLock(fd.release());
}

SessionLock::~SessionLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace moltenbox
