/*
 * Reads a file on demand through a descriptor and later replaces it, refusing when another program
 * has changed it. Opening records the descriptor with its size and times; readers take their bytes
 * from that descriptor up to that size, through a sliding window or a growing buffer that keeps
 * them. A replace hands the writing code a check to run right before the rename, then adopts the
 * new file as the known one. A draft lets a second thread write content early, coordinated by one
 * atomic count of the bytes that are ready.
 */
#include "resource/tracked_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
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
  // A template because TrackedFile::Times is private: its members pass the type in, and this
  // function never has to name it.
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

// The size recorded here also bounds the readers, so bytes appended to the file later are not
// read.
TrackedFile TrackedFile::open(std::string_view file_path) {
  OpenFile file = open_regular_file(file_path, kFileReadFailed, kBufferFailed);
  TrackedFile out;
  out.path_ = std::string(file_path);
  out.times_ = times_of<Times>(file.st);
  out.fd_ = std::move(file.fd);
  return out;
}

// With no descriptor and a size of 0, readers see an empty file and still_known() demands that
// nothing is at the path.
TrackedFile TrackedFile::absent(std::string_view file_path) {
  TrackedFile out;
  out.path_ = std::string(file_path);
  return out;
}

// The mapping is capacity_ bytes long, not size_, so that is the length to unmap. Emptying other
// leaves a single owner; without the self check, a self-move would unmap its own bytes.
FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

void FileBytes::reserve(std::size_t n) {
  if (n <= capacity_) return;
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  // Rounds up to the next 2 MiB multiple beyond the larger of n and one and a half times the old
  // capacity. With 4 MiB held and 5 MiB asked, the larger is 6 MiB and 8 MiB is mapped. Growth may
  // move the bytes, so views taken earlier end here.
  const std::size_t want =
      std::max(n, capacity_ + capacity_ / 2) / kHugePage * kHugePage + kHugePage;
  // Grown by moving the pages, never by copying them.
  void* const at = data_ == nullptr ? ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                    : ::mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  if (at == MAP_FAILED) fatal_errno(kBufferFailed, ENOMEM);
#ifdef MADV_HUGEPAGE
  // A few faults of huge pages instead of thousands of small ones.
  if (want >= 2 * kHugePage) static_cast<void>(::madvise(at, want, MADV_HUGEPAGE));
#endif
  data_ = static_cast<char*>(at);
  capacity_ = want;
}

// kept_ holds the file from byte 0 without gaps, so an ask far ahead reads all that lies before it
// too. For a 3 MiB file with nothing kept, asking for 100 bytes at 0 reads 1 MiB; then 100 bytes
// at 2 MiB reads on to 2 MiB + 100.
std::string_view TrackedFile::Reader::kept_window(std::uint64_t offset, std::size_t want) {
  // Read on from where the last read ended, a MiB at a time or what the
  // ask needs, so that each byte is read once and a tail nobody asks for
  // is not read beyond the next MiB.
  constexpr std::size_t kStep = std::size_t{1} << 20;
  // Cannot overflow: window() has already cut want to what is left before size_.
  const std::uint64_t need = offset + want;
  if (need > kept_.size_) {
    const std::uint64_t upto =
        std::min<std::uint64_t>(size_, std::max<std::uint64_t>(need, kept_.size_ + kStep));
    // Checked before the casts below, which would cut the value short where size_t has 32 bits.
    if (upto > SIZE_MAX / 2) fatal_errno(kBufferFailed, ENOMEM);
    kept_.reserve(static_cast<std::size_t>(upto));
    const std::size_t fill = static_cast<std::size_t>(upto) - kept_.size_;
    const IoResult got = read_full_at(fd_, kept_.data_ + kept_.size_, fill, kept_.size_);
    if (got.error != 0) fatal_errno(kBufferFailed, got.error);
    if (got.count < fill) fatal(kBufferFailed, "the file was cut short while it was read");
    kept_.size_ += fill;
  }
  const auto skip = static_cast<std::size_t>(offset);
  return {kept_.data_ + skip, kept_.size_ - skip};
}

// The view covers room whose bytes may not have been read yet; kept_.size_ does not move. As the
// whole file now fits, later reads find enough capacity and leave the mapping in place.
std::optional<std::string_view> TrackedFile::Reader::whole_room(std::uint64_t most) {
  if (!keep_ || fd_ < 0 || size_ > most) return std::nullopt;
  kept_.reserve(static_cast<std::size_t>(size_));
  return std::string_view(kept_.data_, static_cast<std::size_t>(size_));
}

// Reserves nothing itself, so whole_room() must have succeeded first. It goes on after the bytes
// already kept and passes running totals: 2.5 MiB from nothing gives 1, 2 and 2.5 MiB. When
// everything is kept already, read is not called at all.
void TrackedFile::Reader::read_whole(const std::function<void(std::size_t)>& read) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  while (kept_.size_ < size_) {
    const std::size_t fill =
        std::min<std::size_t>(kStep, static_cast<std::size_t>(size_) - kept_.size_);
    const IoResult got = read_full_at(fd_, kept_.data_ + kept_.size_, fill, kept_.size_);
    if (got.error != 0) fatal_errno(kBufferFailed, got.error);
    if (got.count < fill) fatal(kBufferFailed, "the file was cut short while it was read");
    kept_.size_ += fill;
    read(kept_.size_);
  }
}

std::string_view TrackedFile::Reader::window(std::uint64_t offset, std::size_t n) {
  // A window small enough to stay in the caches between the read and its
  // reader, large enough that the reads cost little.
  constexpr std::size_t kWindow = std::size_t{128} << 10;
  if (fd_ < 0 || offset >= size_) return {};
  const std::uint64_t left = size_ - offset;
  const std::size_t want = left < n ? static_cast<std::size_t>(left) : n;
  if (keep_) return kept_window(offset, want);
  // The comparisons come before the subtractions so that nothing wraps below zero. With 131072
  // bytes buffered from 0, an ask for 40000 at 100000 finds only 31072 there and reads afresh from
  // 100000.
  if (offset >= window_offset_ && offset - window_offset_ <= window_size_ &&
      window_size_ - (offset - window_offset_) >= want) {
    const auto skip = static_cast<std::size_t>(offset - window_offset_);
    return {buffer_.get() + skip, window_size_ - skip};
  }
  const std::size_t fill =
      left < std::max(want, kWindow) ? static_cast<std::size_t>(left) : std::max(want, kWindow);
  if (fill > capacity_) {
    // The old buffer goes before the new one is made, so both never take memory at once; no window
    // may point into it meanwhile.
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
  // The window counts as empty until the read has succeeded, so a failed read leaves no stale
  // bytes to be found.
  window_size_ = 0;
  const IoResult got = read_full_at(fd_, buffer_.get(), fill, offset);
  if (got.error != 0) fatal_errno(kBufferFailed, got.error);
  if (got.count < fill) fatal(kBufferFailed, "the file was cut short while it was read");
  window_size_ = fill;
  return {buffer_.get(), window_size_};
}

// Looks at the descriptor, not at what the path leads to now; still_known() does both. A failed
// fstat counts as a change, and so does a new hard link or chmod, since these move the change
// time.
bool TrackedFile::unchanged_since_open() const noexcept {
  if (!fd_.ok()) return true;
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 && same_times(times_of<Times>(st), times_);
}

// Shared by the caller and the writer thread. Only ready is atomic: error belongs to the thread
// until it is joined, and bytes is a view whose owner must outlive the thread.
struct TrackedFile::Draft::State {
  static constexpr std::size_t kGivenUp = SIZE_MAX;

  EarlyTemp temp;
  std::string_view bytes;
  std::uint64_t at = 0;
  int error = 0;
  std::atomic<std::size_t> ready{0};  // of bytes; kGivenUp when dropped
  std::thread writer;

  void write() noexcept {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    const int fd = temp.fd();
    for (std::size_t done = 0; done < bytes.size() && error == 0;) {
      // A whole piece at a time (or the rest): the same writes however the
      // reads go.
      const std::size_t want = std::min(kPiece, bytes.size() - done);
      std::size_t there = ready.load();
      // kGivenUp is larger than any sum here, so dropping the draft ends the wait as well. With
      // 2.5 MiB in all and 1.2 MiB ready, the first MiB is written and the thread sleeps until 2
      // MiB are there.
      while (there < done + want) {
        ready.wait(there);
        there = ready.load();
      }
      if (there == kGivenUp) {
        error = ECANCELED;
        break;
      }
      const std::string_view piece = bytes.substr(done, want);
      error = write_all_at(fd, piece, at + done);
      start_writeback(fd, static_cast<off_t>(at + done), piece.size());
      done += piece.size();
    }
    // The data only: the last sync, before the rename, takes the rest.
    if (error == 0 && ::fdatasync(fd) != 0) error = errno;
  }

  // Wakes a thread that may be waiting for bytes, then joins it before the members it uses are
  // destroyed. A piece or sync under way is finished first.
  ~State() {
    ready.store(kGivenUp);
    ready.notify_all();
    if (writer.joinable()) writer.join();
  }
};

void TrackedFile::Draft::ready(std::size_t n) noexcept {
  // n is a total, not an increment. Capping it at the size also keeps a large n from being taken
  // for kGivenUp.
  if (!state_) return;
  state_->ready.store(std::min(n, state_->bytes.size()));
  state_->ready.notify_all();
}

// Defined here, where State is complete, as unique_ptr needs that to delete it. Assigning over a
// live draft therefore waits for its thread.
TrackedFile::Draft::Draft() noexcept = default;
TrackedFile::Draft::Draft(Draft&&) noexcept = default;
TrackedFile::Draft& TrackedFile::Draft::operator=(Draft&&) noexcept = default;
TrackedFile::Draft::~Draft() = default;

TrackedFile::Draft TrackedFile::draft(std::string_view bytes, std::uint64_t at,
                                      bool ready) const noexcept {
  Draft out;
  try {
    auto state = std::make_unique<Draft::State>();
    state->temp = make_early_temp(path_);
    if (!state->temp.made()) return out;
    state->bytes = bytes;
    state->at = at;
    state->ready.store(ready ? bytes.size() : 0);
    // A new thread inherits the signal mask, so all signals are blocked around its creation and
    // the caller's mask is put back afterwards, also when no thread could be started.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
      // The thread keeps a bare pointer, which stays valid when the unique_ptr moves into out.
      Draft::State* const s = state.get();
      state->writer = std::thread([s] { s->write(); });
    } catch (const std::system_error&) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (state->writer.joinable()) out.state_ = std::move(state);
  } catch (...) {
    // Only speed depends on a draft; the save reports whatever stops it.
  }
  return out;
}

std::optional<bool> TrackedFile::replace_over(Draft& draft, std::string_view head,
                                              std::uint64_t from,
                                              const std::function<std::string_view()>& next,
                                              std::uint64_t size) {
  // Taken out of draft at once, so it is spent whatever the result.
  const std::unique_ptr<Draft::State> state = std::move(draft.state_);
  if (!state) return std::nullopt;
  // Waits for the whole draft without giving it up: the caller must have reported all its bytes
  // through ready() before, or this never returns.
  state->writer.join();
  if (state->error != 0) return std::nullopt;
  std::optional<Written> written =
      write_file_over(state->temp, head, from, next, size, path_, still_known(), true);
  if (!written) return std::nullopt;
  return now_known(std::move(*written));
}

std::string TrackedFile::keep_linked(const std::function<std::string()>& keep) {
  // Looked at before the link: afterwards its change time hides whether
  // another program wrote the file in between.
  const bool known = unchanged_since_open();
  std::string name = keep();
  struct stat held {};
  if (!known || !fd_.ok() || ::fstat(fd_.get(), &held) != 0) return name;
  const Times now = times_of<Times>(held);
  // The known change time is put in, so that only size and modification time are compared. If the
  // link moved just the change time from 100 to 105, 105 becomes the known one.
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
  return now_known(write_file(path_, next, still_known(), true, {}, size));
}

// The result holds this, so it must be used before the object moves or ends. The path is resolved
// anew and must lead to the inode of the open descriptor, whose times then speak for the file at
// the path.
BeforeRename TrackedFile::still_known() const {
  return [this](bool present, const struct stat& /*at_name*/) {
    if (!fd_.ok()) return !present;
    struct stat held {};
    if (!present || ::fstat(fd_.get(), &held) != 0) return false;
    // Where the path leads now, after the user's links (one may have been
    // turned since the write began): the known file, as it was.
    const FileState now = file_state(path_);
    return now.error == 0 && now.refusal.empty() && now.dev == held.st_dev &&
           now.ino == held.st_ino && same_times(times_of<Times>(held), times_);
  };
}

bool TrackedFile::now_known(Written written) {
  if (!written.done) return false;
  // Known from now on by the file just written, with the times its rename
  // gave it.
  struct stat st {};
  if (::fstat(written.file.get(), &st) != 0) fatal_errno(kWriteFailed, errno);
  // Readers hold the bare descriptor number, so those made before this must no longer be used.
  fd_ = std::move(written.file);
  times_ = times_of<Times>(st);
  note_written(path_, &st);
  return true;
}

}  // namespace moltenbox
