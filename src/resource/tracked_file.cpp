#include "resource/tracked_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "base/fatal.hpp"
#include "base/io.hpp"
#include "resource/durable_replace.hpp"
#include "resource/path_rules.hpp"

namespace moltenbox {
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
  OpenFile file = open_regular_file(file_path, kFileReadFailed, kBufferFailed);
  TrackedFile out;
  out.path_ = std::string(file_path);
  out.times_ = times_of<Times>(file.st);
  out.fd_ = std::move(file.fd);
  return out;
}

TrackedFile TrackedFile::absent(std::string_view file_path) {
  TrackedFile out;
  out.path_ = std::string(file_path);
  return out;
}

std::string_view TrackedFile::Reader::window(std::uint64_t offset, std::size_t n) {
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
  const IoResult got = read_full_at(fd_, buffer_.get(), fill, offset);
  if (got.error != 0) fatal_errno(kBufferFailed, got.error);
  if (got.count < fill) fatal(kBufferFailed, "the file was cut short while it was read");
  window_size_ = fill;
  return {buffer_.get(), window_size_};
}

bool TrackedFile::unchanged_since_open() const noexcept {
  if (!fd_.ok()) return true;
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 && same_times(times_of<Times>(st), times_);
}

std::string TrackedFile::keep_linked(const std::function<std::string()>& keep) {
  // Looked at before the link: afterwards its change time hides whether
  // another program wrote the file in between.
  const bool known = unchanged_since_open();
  std::string name = keep();
  struct stat held {};
  if (!known || !fd_.ok() || ::fstat(fd_.get(), &held) != 0) return name;
  const Times now = times_of<Times>(held);
  Times but_ctime = now;
  but_ctime.ctime_sec = times_.ctime_sec;
  but_ctime.ctime_nsec = times_.ctime_nsec;
  const FileState at = file_state(path_);
  if (same_times(but_ctime, times_) && at.error == 0 && at.refusal.empty() &&
      at.dev == held.st_dev && at.ino == held.st_ino) {
    times_ = now;
  }
  return name;
}

bool TrackedFile::replace(const std::function<std::string_view()>& next, std::uint64_t size) {
  const BeforeRename still_known = [this](bool present, const struct stat& /*at_name*/) {
    if (!fd_.ok()) return !present;
    struct stat held {};
    if (!present || ::fstat(fd_.get(), &held) != 0) return false;
    // Where the path leads now, after the user's links (one may have been
    // turned since the write began): the known file, as it was.
    const FileState now = file_state(path_);
    return now.error == 0 && now.refusal.empty() && now.dev == held.st_dev &&
           now.ino == held.st_ino && same_times(times_of<Times>(held), times_);
  };
  Written written = write_file(path_, next, still_known, true, {}, size);
  if (!written.done) return false;
  // Known from now on by the file just written, with the times its rename
  // gave it.
  struct stat st {};
  if (::fstat(written.file.get(), &st) != 0) fatal_errno(kWriteFailed, errno);
  fd_ = std::move(written.file);
  times_ = times_of<Times>(st);
  note_written(path_, &st);
  return true;
}

}  // namespace moltenbox
