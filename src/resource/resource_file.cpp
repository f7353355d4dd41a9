#include "resource/resource_file.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "base/io.hpp"
#include "base/locked.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"
#include "resource/durable_replace.hpp"
#include "resource/path_rules.hpp"
#include "resource/secret_file.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kTooLarge = "file too large (the limit is 2 MiB)";

// The account file and the verifier are one short line each: the longest
// user name the screens accept enciphers to about 1.4 MiB.
constexpr std::size_t kMaxTextSize = std::size_t{2} << 20;

// Reads until end of file; size is the file's size when opened. Returns 0,
// the errno of the failed read, or EFBIG once more than limit bytes came.
int read_all(int fd, std::uint64_t size, std::size_t limit, std::string& out) {
  // One byte beyond what is expected sees the end of file, or the excess, in
  // one read.
  const std::size_t most = limit == SIZE_MAX ? limit : limit + 1;
  std::size_t cap = 64 * 1024;
  if (size > 0) cap = size < most ? static_cast<std::size_t>(size) + 1 : most;
  resize_fresh(out, std::min(cap, most));
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used == most) {
        out.clear();
        return EFBIG;
      }
      out.resize(std::min(most, out.size() * 2));
    }
    const IoResult r = read_full(fd, out.data() + used, out.size() - used);
    if (r.error != 0) {
      out.clear();
      return r.error;
    }
    const bool ended = r.count < out.size() - used;
    used += r.count;
    if (ended) break;
  }
  out.resize(used);
  return 0;
}

}  // namespace

bool ResourceFile::exists(std::string_view file_path) { return path_exists(file_path); }

ResourceFile ResourceFile::read(std::string_view file_path) {
  const OpenFile file = open_regular_file(file_path, kFileReadFailed, kFileReadFailed);
  if (file.size() > kMaxTextSize) fatal(kFileReadFailed, kTooLarge);
  std::string content;
  if (const int err = read_all(file.fd.get(), file.size(), kMaxTextSize, content)) {
    if (err == EFBIG) fatal(kFileReadFailed, kTooLarge);
    fatal_errno(kFileReadFailed, err);
  }
  if (!is_utf8(content)) fatal(kFileReadFailed, kNotUtf8Stream);
  return {std::string(file_path), std::move(content)};
}

ResourceFile ResourceFile::write(std::string_view file_path, std::string content) {
  write_content_to(file_path, content);
  return {std::string(file_path), std::move(content)};
}

bool ResourceFileBin::exists(std::string_view file_path) { return path_exists(file_path); }

ResourceFileBin ResourceFileBin::read(std::string_view file_path) {
  const OpenFile file = open_regular_file(file_path, kFileReadFailed, kBufferFailed);
  std::string content;
  if (const int err = read_all(file.fd.get(), file.size(), SIZE_MAX, content)) {
    fatal_errno(kBufferFailed, err);
  }
  return {std::string(file_path), std::move(content)};
}

namespace {
// Large enough that a piece is one read, small enough to stay in cache
// while it is used.
constexpr std::size_t kPiece = std::size_t{1} << 20;
}  // namespace

PieceReader::PieceReader(std::string_view file_path) {
  OpenFile file = open_regular_file(file_path, kFileReadFailed, kBufferFailed);
  // Populated at once: its pages are written by the first read anyway.
  void* at = ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  buffer_ = static_cast<char*>(at);
  locked_ = lock_mapping(buffer_, kPiece);
  fd_ = std::move(file.fd);
  size_ = file.size();
}

PieceReader::~PieceReader() {
  sodium_memzero(buffer_, kPiece);
  unlock_mapping(buffer_, locked_);
  ::munmap(buffer_, kPiece);
}

std::string_view PieceReader::next() {
  const IoResult r = read_full(fd_.get(), buffer_, kPiece);
  if (r.error != 0) fatal_errno(kBufferFailed, r.error);
  return {buffer_, r.count};
}

ResourceFileBin ResourceFileBin::write(std::string_view file_path, std::string content) {
  write_content_to(file_path, content);
  return {std::string(file_path), std::move(content)};
}

Guarded ResourceFileBin::write_stream(std::string_view file_path,
                                      const std::function<std::string_view()>& next,
                                      const WriteGuard& guard) {
  return write_secret_file(file_path, next, guard);
}

bool leads_into(std::string_view file_path, std::string_view folder) {
  const Resolved resolved = resolve_links(file_path);
  if (!resolved.refusal.empty() || resolved.at.missing) return false;
  Place place;
  return open_place(resolved.at, place) == 0 && dir_within(place.dir, folder);
}

bool leads_to_folder(std::string_view path) {
  const At at = locate(path);
  struct stat st {};
  return !at.missing && ::fstatat(at.dir, at.name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

ReadLook look_before_reading(std::string_view file_path) {
  using Kind = ReadLook::Kind;
  const Resolved resolved = resolve_links(file_path);
  if (!resolved.refusal.empty()) return {Kind::refused, 0, resolved.refusal};
  if (resolved.at.missing) return {Kind::missing, 0, {}};
  struct stat st = resolved.st;
  if (!resolved.present) {
    // Where the links lead nowhere a reader goes (a pipe's /proc name, as
    // /dev/stdin has on one), what the path is, for the message alone.
    const At at = locate(file_path);
    if (::fstatat(at.dir, at.name.c_str(), &st, 0) != 0) {
      if (errno == ENOENT) return {Kind::missing, 0, {}};
      return {Kind::error, errno, {}};
    }
  }
  if (S_ISDIR(st.st_mode)) return {Kind::directory, 0, {}};
  if (S_ISFIFO(st.st_mode)) return {Kind::fifo, 0, {}};
  if (S_ISSOCK(st.st_mode)) return {Kind::socket, 0, {}};
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return {Kind::device, 0, {}};
  if (!resolved.present) return {Kind::error, resolved.lstat_errno, {}};
  // Opened as a reader opens it, so that a refusal comes before anything
  // else is asked.
  const UniqueFd fd(::openat(resolved.at.dir, resolved.at.name.c_str(),
                             O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd.ok()) return {Kind::error, errno, {}};
  return {Kind::regular, 0, {}};
}

bool resource_known_absent(std::string_view file_path) {
  // Through the session's res, like every other look at its files.
  const At at = locate(file_path);
  if (at.missing) return true;
  struct stat st {};
  return ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

int make_private_folder(std::string_view path) {
  const std::string name(path);
  if (::mkdir(name.c_str(), 0700) != 0) return errno;
  // The umask may have taken the owner's rights away; nobody else's are
  // ever given.
  if (::chmod(name.c_str(), 0700) != 0) {
    const int err = errno;
    static_cast<void>(::rmdir(name.c_str()));
    return err;
  }
  const std::string::size_type slash = name.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : name.substr(0, slash + 1);
  if (const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    static_cast<void>(::fsync(fd));
    ::close(fd);
  }
  return 0;
}

}  // namespace moltenbox
