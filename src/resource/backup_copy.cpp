/*
 * Makes, keeps and reads back copies of the session's files, working through directory descriptors
 * so that a folder renamed midway does not redirect the work. make_backup creates a folder, fills
 * it file by file with copy_into and syncs as it goes, while a Made object stands ready to undo
 * the lot until the last step has succeeded. keep_damaged_copy gives a file a second hard-linked
 * name instead of copying bytes. read_backup lists a folder, loads its members through read_member
 * and hands out a copy once the whole folder has passed; problems there come back as words, not as
 * fatal stops.
 */
#include "resource/backup_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "base/io.hpp"
#include "base/text.hpp"
#include "resource/durable_replace.hpp"
#include "resource/path_rules.hpp"
#include "resource/resource_file.hpp"
#include "resource/tracked_file.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kMaxTextSize = std::size_t{2} << 20;  // as for res's own text files

// The folder that holds path: "bak/" names bak itself, so the slashes at
// the end go before dir_of looks for the last one.
std::string parent_of(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "a/bak//" becomes "a/bak" and gives "a"; "bak/" gives "."; a lone "/" is left whole and gives
  // "/".
  return dir_of(path);
}

std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// What make_backup has made so far, removed unless it is kept.
class Made {
 public:
  explicit Made(std::string dir) : dir_(std::move(dir)) {}
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  // Removal goes by descriptor and by the names noted, so a file that something else put in the
  // folder stays, and rmdir then fails and leaves the folder too. Before opened() there can be no
  // files, and rmdir alone is enough.
  ~Made() {
    if (kept_) return;
    if (fd_ >= 0) {
      for (const std::string& name : files_) ::unlinkat(fd_, name.c_str(), 0);
      ::close(fd_);
    }
    ::rmdir(dir_.c_str());
  }
  // Takes over fd: from here it is closed by keep or the destructor, not by the caller.
  void opened(int fd) noexcept { fd_ = fd; }
  void added(std::string name) { files_.push_back(std::move(name)); }
  // Ends the duty to remove. The descriptor is closed here because the destructor returns at once
  // when kept_ is set, so fd() must not be used afterwards.
  void keep() noexcept {
    kept_ = true;
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const std::vector<std::string>& files() const noexcept { return files_; }

 private:
  std::string dir_;
  int fd_ = -1;
  std::vector<std::string> files_;
  bool kept_ = false;
};

// Copies the file at path (through the session's res) to name in dir_fd.
void copy_into(std::string_view path, int dir_fd, const std::string& name) {
  // Opened before the target is created, so a source that cannot be opened leaves no empty file
  // behind.
  TrackedFile source = TrackedFile::open(path);
  // O_EXCL means the name must be new: two paths with the same last name, such as "a/x" and "b/x",
  // stop the second copy with EEXIST instead of overwriting the first.
  const int fd =
      ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fatal_errno(kWriteFailed, errno);
  try {
    if (::fchmod(fd, 0600) != 0) fatal_errno(kWriteFailed, errno);
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    TrackedFile::Reader bytes = source.reader();
    // The position moves by what window gave, not by kPiece, so a shorter piece leaves no gap. An
    // empty source skips the loop and still yields a synced, empty copy.
    for (std::uint64_t at = 0; at < source.size();) {
      const std::string_view piece = bytes.window(at, kPiece);
      if (const int err = write_all(fd, piece)) fatal_errno(kWriteFailed, err);
      start_writeback(fd, static_cast<off_t>(at), piece.size());
      at += piece.size();
    }
    // Asked after the last read, so that a change made during the loop is noticed and a mix of old
    // and new bytes is not kept as a backup.
    if (!source.unchanged_since_open()) {
      fatal(kWriteFailed, std::string(path) + " changed while it was copied");
    }
    if (::fsync(fd) != 0) fatal_errno(kWriteFailed, errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Outside the try block, since the handler there would close the same descriptor a second time.
  if (::close(fd) != 0) fatal_errno(kWriteFailed, errno);
}

// Reads the regular file name in dir_fd whole, at most limit bytes; the
// problem in words when it cannot.
std::string read_member(int dir_fd, const std::string& shown, const std::string& name,
                        std::size_t limit, std::string& out) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type is checked on the open
  // descriptor right after. O_NOFOLLOW turns a link into ELOOP.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return shown + " is a symbolic link, which a backup never holds";
    return shown + ": " + std::strerror(errno);
  }
  struct stat st {};
  std::string problem;
  if (::fstat(fd, &st) != 0) {
    problem = shown + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = shown + " is not a regular file";
  } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
    problem = shown + " is too large";
  } else {
    out.resize(static_cast<std::size_t>(st.st_size));
    // Reads the size seen by fstat and no more: a file that shrank since is reported as cut short,
    // and out is then not to be used.
    const IoResult r = read_full(fd, out.data(), out.size());
    if (r.error != 0) {
      problem = shown + ": " + std::strerror(r.error);
    } else if (r.count < out.size()) {
      problem = shown + ": cut short while it was read";
    }
  }
  ::close(fd);
  return problem;
}

}  // namespace

BackupMade make_backup(std::string_view dir, std::initializer_list<std::string_view> files) {
  const std::string d(dir);
  // A folder that cannot be made is the caller's input, with nothing
  // written yet: no fatal stop.
  if (::mkdir(d.c_str(), 0700) != 0) return {{}, errno};
  // Built after mkdir has succeeded, so that a folder which was there before is not removed by the
  // destructor.
  Made made(d);
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fatal_errno(kWriteFailed, errno);
  made.opened(fd);
  // mkdir's mode is cut by the umask.
  if (::fchmod(fd, 0700) != 0) fatal_errno(kWriteFailed, errno);
  for (const std::string_view path : files) {
    // A missing file is skipped without error, and its absence from the returned names is how the
    // caller learns of it.
    if (!ResourceFileBin::exists(path)) continue;
    const std::string name(last_name(path));
    // Noted before the copy starts, so that a half-written file is removed as well.
    made.added(name);
    copy_into(path, fd, name);
  }
  // The files were synced one by one; this makes their names in the folder durable, and the sync
  // of the parent below does the same for the folder's own name.
  if (::fsync(fd) != 0) fatal_errno(kWriteFailed, errno);
  const int parent = ::open(parent_of(d).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) fatal_errno(kWriteFailed, errno);
  const int synced = ::fsync(parent);
  // Saved before close, which may overwrite errno.
  const int err = errno;
  ::close(parent);
  if (synced != 0) fatal_errno(kWriteFailed, err);
  // Built before keep(): copying the names can throw, and the folder must then still be removed.
  BackupMade out{made.files(), 0};
  made.keep();
  return out;
}

std::string keep_damaged_copy(std::string_view path, std::string_view stamp) {
  const FileHome home = resource_home(path);
  std::string name;
  // Tries 99 names: for "auth.dat" and stamp S, "auth.dat.damaged-S", then "auth.dat.damaged-S-2",
  // up to "-99".
  for (int n = 1; n < 100; ++n) {
    // Appended piece by piece: g++ 12 at -O3 takes "-" + std::string for an
    // overlapping copy (-Wrestrict).
    name = home.base;
    name.append(".damaged-").append(stamp);
    if (n > 1) name.append("-").append(std::to_string(n));
    // linkat refuses a taken name in the same step that makes the link, so no check beforehand is
    // needed and no file is overwritten.
    if (::linkat(home.dir.get(), home.base.c_str(), home.dir.get(), name.c_str(), 0) == 0) break;
    if (errno != EEXIST) fatal_errno(kWriteFailed, errno);
    // An empty name after the loop is the sign that the tries ran out.
    name.clear();
  }
  if (name.empty()) fatal_errno(kWriteFailed, EEXIST);
  // The second name must be on disk before the caller replaces the file, or a crash could lose the
  // old bytes.
  if (::fsync(home.dir.get()) != 0) fatal_errno(kWriteFailed, errno);
  return name;
}

BackupRead read_backup(std::string_view dir) {
  const std::string d(dir);
  BackupRead out;
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.problem = errno == ENOTDIR ? d + " is not a folder" : d + ": " + std::strerror(errno);
    return out;
  }
  BackupCopy copy;
  bool account = false;
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and fd
  // stays open for reading the members.
  const int listing_fd = ::dup(fd);
  DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
  if (!listing) {
    if (listing_fd >= 0) ::close(listing_fd);
    out.problem = d + ": " + std::strerror(errno);
    ::close(fd);
    return out;
  }
  while (const dirent* e = ::readdir(listing)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string shown = d;
    shown.append("/").append(name);
    std::string content;
    if (name == kBackupAccount || name == kBackupVerifier) {
      out.problem = read_member(fd, shown, name, kMaxTextSize, content);
      if (out.problem.empty() && !is_utf8(content)) out.problem = shown + " is not UTF-8 text";
      if (name == kBackupAccount) {
        copy.account = std::move(content);
        account = true;
      } else {
        copy.verifier = std::move(content);
      }
    } else if (name == kBackupVault) {
      // The vault gets no 2 MiB cap and no UTF-8 check, unlike the two text files.
      out.problem = read_member(fd, shown, name, SIZE_MAX, content);
      copy.vault = std::move(content);
    } else {
      out.problem = d;
      out.problem.append(" holds ").append(name).append(", which a backup never holds");
    }
    if (!out.problem.empty()) break;
  }
  ::closedir(listing);
  ::close(fd);
  // The flag tells an empty account file, which passes here, from one that is absent. The verifier
  // and the vault may be missing.
  if (out.problem.empty() && !account) out.problem = d + " holds no account file auth.dat";
  if (out.problem.empty()) out.copy = std::move(copy);
  return out;
}

}  // namespace moltenbox
