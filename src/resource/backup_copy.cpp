#include "resource/backup_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>  // renameat2
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "base/io.hpp"
#include "base/sodium.hpp"
#include "base/text.hpp"
#include "resource/durable_replace.hpp"
#include "resource/path_rules.hpp"
#include "resource/resource_file.hpp"
#include "resource/tracked_file.hpp"
#include "resource/transaction.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kMaxTextSize = std::size_t{2} << 20;  // as for res's own text files
// A manifest of the three files is under 300 bytes.
constexpr std::size_t kMaxManifestSize = 4096;
constexpr std::size_t kPiece = std::size_t{1} << 20;
constexpr std::string_view kManifestHead = "moltenbox backup 1\n";
constexpr std::string_view kTempPrefix = ".moltenbox-backup.";
// The copies in the order a manifest lists them.
constexpr std::array<std::string_view, 3> kCopyOrder = {kBackupAccount, kBackupVerifier,
                                                        kBackupVault};

using Sha256 = std::array<unsigned char, crypto_hash_sha256_BYTES>;

std::string_view last_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_backup_name(std::string_view name) {
  return name == kBackupAccount || name == kBackupVerifier || name == kBackupVault ||
         name == kBackupManifest;
}

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ".moltenbox-backup." and six letters or digits, as mkdtemp makes them.
bool is_temp_name(std::string_view name) {
  return name.size() == kTempPrefix.size() + 6 && name.starts_with(kTempPrefix) &&
         std::all_of(name.begin() + kTempPrefix.size(), name.end(), is_alnum);
}

std::string temp_name() {
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Only uniqueness matters, and mkdirat checks it; the clock will do.
    const auto t = static_cast<std::uint64_t>(::clock()) ^ static_cast<std::uint64_t>(::getpid());
    for (std::size_t i = 0; i < sizeof random; ++i) {
      random[i] = static_cast<unsigned char>(t >> (8 * i));
    }
  }
  std::string name(kTempPrefix);
  for (const unsigned char r : random) name.push_back(kLetters[r % kLetters.size()]);
  return name;
}

// The names in the folder dir_fd, without "." and ".."; false when it
// cannot be listed.
bool list_names(int dir_fd, std::vector<std::string>& out) {
  // A description of its own, so that the listing's offset is nobody else's.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!listing) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
    return false;
  }
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(listing);
  return true;
}

// Removes the temporary folders of backups killed before their rename from
// parent: the user's own, holding only a backup's names, and not locked by
// a backup under way. What cannot be removed stays; nothing stops here.
void remove_dead_backups(int parent) {
  std::vector<std::string> names;
  if (!list_names(parent, names)) return;
  for (const std::string& name : names) {
    if (!is_temp_name(name)) continue;
    const UniqueFd dir(
        ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir.ok() || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // A backup under way holds its folder's lock until its rename.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::vector<std::string> inside;
    if (!list_names(dir.get(), inside) ||
        !std::all_of(inside.begin(), inside.end(), is_backup_name)) {
      continue;
    }
    for (const std::string& n : inside) ::unlinkat(dir.get(), n.c_str(), 0);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
  }
}

// What make_backup has made so far in parent: a folder and the files in
// it, removed unless it is kept.
class Made {
 public:
  Made(int parent, std::string name) : parent_(parent), name_(std::move(name)) {}
  Made(const Made&) = delete;
  Made& operator=(const Made&) = delete;
  ~Made() {
    if (kept_) return;
    if (dir_.ok()) {
      for (const std::string& file : files_) ::unlinkat(dir_.get(), file.c_str(), 0);
    }
    ::unlinkat(parent_, name_.c_str(), AT_REMOVEDIR);
  }
  void opened(UniqueFd dir) noexcept { dir_ = std::move(dir); }
  void added(std::string_view file) { files_.emplace_back(file); }
  void renamed(std::string name) noexcept { name_ = std::move(name); }
  void keep() noexcept { kept_ = true; }
  [[nodiscard]] int fd() const noexcept { return dir_.get(); }

 private:
  int parent_;
  std::string name_;
  UniqueFd dir_;
  std::vector<std::string> files_;
  bool kept_ = false;
};

// Writes the new file name in dir_fd, mode 0600 whatever the umask, with
// the pieces that next gives (until an empty one), synced.
void write_new(int dir_fd, const std::string& name, const std::function<std::string_view()>& next) {
  int err = 0;
  UniqueFd fd = create_private_file(dir_fd, name.c_str(), err);
  if (!fd.ok()) fatal_errno(kWriteFailed, err);
  if (const int failed = write_synced(fd.get(), next)) fatal_errno(kWriteFailed, failed);
  if (const int failed = fd.close()) fatal_errno(kWriteFailed, failed);
}

// Copies the file at path (through the session's res) to name in dir_fd;
// its line of the manifest.
ManifestLine copy_into(std::string_view path, int dir_fd, const std::string& name) {
  TrackedFile source = TrackedFile::open(path);
  ManifestLine line{name, source.size(), {}};
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  TrackedFile::Reader bytes = source.reader();
  std::uint64_t at = 0;
  write_new(dir_fd, name, [&]() -> std::string_view {
    if (at >= source.size()) return {};
    const std::string_view piece = bytes.window(at, kPiece);
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
    at += piece.size();
    return piece;
  });
  crypto_hash_sha256_final(&hash, line.sha256.data());
  // The copy and its hash are of one version of the file, or of none.
  if (!source.unchanged_since_open()) {
    fatal(kWriteFailed, std::string(path) + " changed while it was copied");
  }
  return line;
}

// Puts the folder temp at name in parent only if nothing is there, in one
// step: 0, or the errno of the failure (EEXIST when something is there).
int place_folder(int parent, const std::string& temp, const std::string& name) {
  if (::renameat2(parent, temp.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system without that rename, and a folder has no hard link to
  // refuse a name with: the name is looked at first, and the plain rename
  // then refuses anything but an empty folder made in the moment between.
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  if (::renameat(parent, temp.c_str(), parent, name.c_str()) == 0) return 0;
  return errno == ENOTEMPTY || errno == ENOTDIR || errno == EISDIR ? EEXIST : errno;
}

Sha256 sha256_of(std::string_view bytes) {
  Sha256 out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case is not what the writer writes
}

// One member of a backup folder, open.
struct Member {
  UniqueFd fd;
  struct stat st {};
  std::string shown;  // dir/name, for messages
};

// Opens the regular file name in dir_fd into m; the problem in words when
// it cannot.
std::string open_member(int dir_fd, const std::string& name, Member& m) {
  m.fd = UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!m.fd.ok()) {
    if (errno == ELOOP) return m.shown + " is a symbolic link, which a backup never holds";
    return m.shown + ": " + std::strerror(errno);
  }
  if (::fstat(m.fd.get(), &m.st) != 0) return m.shown + ": " + std::strerror(errno);
  if (!S_ISREG(m.st.st_mode)) return m.shown + " is not a regular file";
  return {};
}

// The whole of member m, at most limit bytes; the problem in words when it
// cannot be read.
std::string read_member(const Member& m, std::size_t limit, std::string& out) {
  if (static_cast<std::uint64_t>(m.st.st_size) > limit) return m.shown + " is too large";
  out.resize(static_cast<std::size_t>(m.st.st_size));
  const IoResult r = read_full_at(m.fd.get(), out.data(), out.size(), 0);
  if (r.error != 0) return m.shown + ": " + std::strerror(r.error);
  if (r.count < out.size()) return m.shown + ": cut short while it was read";
  return {};
}

// The SHA-256 of the first size bytes of fd, read a piece at a time into
// memory of its own; the problem in words when they cannot be read.
std::string hash_member(const Member& m, Sha256& out) {
  const auto size = static_cast<std::uint64_t>(m.st.st_size);
  std::unique_ptr<char[]> buffer;
  try {
    buffer = std::make_unique_for_overwrite<char[]>(kPiece);
  } catch (const std::bad_alloc&) {
    fatal_errno(kBufferFailed, ENOMEM);
  }
  crypto_hash_sha256_state hash;
  crypto_hash_sha256_init(&hash);
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t want = size - at < kPiece ? static_cast<std::size_t>(size - at) : kPiece;
    const IoResult r = read_full_at(m.fd.get(), buffer.get(), want, at);
    if (r.error != 0) return m.shown + ": " + std::strerror(r.error);
    if (r.count < want) return m.shown + ": cut short while it was read";
    crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(buffer.get()), want);
    at += want;
  }
  crypto_hash_sha256_final(&hash, out.data());
  return {};
}

}  // namespace

std::string manifest_text(const std::vector<ManifestLine>& lines) {
  std::string out(kManifestHead);
  for (const ManifestLine& line : lines) {
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, line.sha256.data(), line.sha256.size());
    out.append(line.name).append(" ").append(std::to_string(line.size)).append(" ");
    out.append(hex, 2 * crypto_hash_sha256_BYTES).append("\n");
  }
  return out;
}

std::optional<std::vector<ManifestLine>> parse_manifest(std::string_view text) {
  if (!text.starts_with(kManifestHead)) return std::nullopt;
  text.remove_prefix(kManifestHead.size());
  std::vector<ManifestLine> lines;
  std::size_t next = 0;  // the first of kCopyOrder the next line may name
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::size_t name_end = line.find(' ');
    if (name_end == std::string_view::npos) return std::nullopt;
    const auto known = std::find(kCopyOrder.begin() + static_cast<std::ptrdiff_t>(next),
                                 kCopyOrder.end(), line.substr(0, name_end));
    if (known == kCopyOrder.end()) return std::nullopt;
    next = static_cast<std::size_t>(known - kCopyOrder.begin()) + 1;
    ManifestLine out{std::string(*known), 0, {}};
    line.remove_prefix(name_end + 1);
    // The size in decimal as to_string writes it: no sign, no leading zero.
    const std::size_t size_end = line.find(' ');
    if (size_end == std::string_view::npos || size_end == 0 || (line[0] == '0' && size_end > 1)) {
      return std::nullopt;
    }
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + size_end, out.size);
    if (ec != std::errc{} || ptr != line.data() + size_end) return std::nullopt;
    line.remove_prefix(size_end + 1);
    if (line.size() != 2 * out.sha256.size()) return std::nullopt;
    for (std::size_t i = 0; i < out.sha256.size(); ++i) {
      const int high = hex_digit(line[2 * i]);
      const int low = hex_digit(line[2 * i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      out.sha256[i] = static_cast<unsigned char>(high * 16 + low);
    }
    lines.push_back(std::move(out));
  }
  if (lines.empty() || lines.front().name != kBackupAccount) return std::nullopt;
  return lines;
}

BackupMade make_backup(std::string_view dir, std::initializer_list<std::string_view> files,
                       std::string_view never_into) {
  require_sodium();
  // "bak/" names bak itself: the slashes at the end go first.
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string name(last_name(path));
  BackupMade out;
  if (name.empty() || name == "." || name == "..") {
    out.refused = BackupMade::Refused::there_already;
    return out;
  }
  // Up to the rename, nothing at dir changes: a folder that cannot be made
  // there is the caller's input, with no fatal stop.
  const UniqueFd parent(::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.ok()) {
    out.refused = BackupMade::Refused::cannot_make;
    out.error = errno;
    return out;
  }
  if (!never_into.empty() && dir_within(parent.get(), never_into)) {
    out.refused = BackupMade::Refused::inside;
    return out;
  }
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    out.refused = BackupMade::Refused::there_already;
    return out;
  }
  if (errno != ENOENT) {
    out.refused = BackupMade::Refused::cannot_make;
    out.error = errno;
    return out;
  }
  remove_dead_backups(parent.get());
  std::string temp;
  for (int tries = 0;; ++tries) {
    temp = temp_name();
    if (::mkdirat(parent.get(), temp.c_str(), 0700) == 0) break;
    if (errno != EEXIST || tries == 100) {
      out.refused = BackupMade::Refused::cannot_make;
      out.error = errno;
      return out;
    }
  }
  Made made(parent.get(), temp);
  made.opened(UniqueFd(
      ::openat(parent.get(), temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
  if (made.fd() < 0) fatal_errno(kWriteFailed, errno);
  // Held until the rename, so that no other backup takes the folder for
  // the leftover of a killed one.
  if (::flock(made.fd(), LOCK_EX) != 0) fatal_errno(kWriteFailed, errno);
  // mkdirat's mode is cut by the umask.
  if (::fchmod(made.fd(), 0700) != 0) fatal_errno(kWriteFailed, errno);
  std::vector<ManifestLine> lines;
  for (const std::string_view file : files) {
    if (!ResourceFileBin::exists(file)) continue;
    const std::string copy(last_name(file));
    made.added(copy);
    lines.push_back(copy_into(file, made.fd(), copy));
  }
  // Last, once every copy is on disk: a folder with a manifest is whole.
  const std::string manifest = manifest_text(lines);
  made.added(kBackupManifest);
  bool given = false;
  write_new(made.fd(), std::string(kBackupManifest), [&]() -> std::string_view {
    return std::exchange(given, true) ? std::string_view() : std::string_view(manifest);
  });
  if (::fsync(made.fd()) != 0) fatal_errno(kWriteFailed, errno);
  const int placed = place_folder(parent.get(), temp, name);
  if (placed == EEXIST || placed == ENOTEMPTY) {
    out.refused = BackupMade::Refused::there_already;
    return out;
  }
  if (placed != 0) fatal_errno(kWriteFailed, placed);
  made.renamed(name);
  if (::fsync(parent.get()) != 0) fatal_errno(kWriteFailed, errno);
  made.keep();
  for (ManifestLine& line : lines) out.names.push_back(std::move(line.name));
  return out;
}

std::string keep_dated_copy(std::string_view path, std::string_view label, std::string_view stamp) {
  const FileState before = file_state(path);
  const FileHome home = resource_home(path);
  std::string name;
  for (int n = 1; n < 100; ++n) {
    // Appended piece by piece: g++ 12 at -O3 takes "-" + std::string for an
    // overlapping copy (-Wrestrict).
    name = home.base;
    name.append(".").append(label).append("-").append(stamp);
    if (n > 1) name.append("-").append(std::to_string(n));
    if (::linkat(home.dir.get(), home.base.c_str(), home.dir.get(), name.c_str(), 0) == 0) break;
    if (errno != EEXIST) fatal_errno(kWriteFailed, errno);
    name.clear();
  }
  if (name.empty()) fatal_errno(kWriteFailed, EEXIST);
  if (::fsync(home.dir.get()) != 0) fatal_errno(kWriteFailed, errno);
  note_linked(path, before);
  return name;
}

BackupVault::BackupVault(UniqueFd fd, const struct stat& st) noexcept
    : fd_(std::move(fd)),
      size_(static_cast<std::uint64_t>(st.st_size)),
      mtime_(st.st_mtim),
      ctime_(st.st_ctim),
      reader_(fd_.get(), size_) {}

std::string_view BackupVault::window(std::uint64_t offset, std::size_t n) {
  return reader_.window(offset, n);
}

bool BackupVault::unchanged() const noexcept {
  struct stat st {};
  return ::fstat(fd_.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size_ &&
         st.st_mtim.tv_sec == mtime_.tv_sec && st.st_mtim.tv_nsec == mtime_.tv_nsec &&
         st.st_ctim.tv_sec == ctime_.tv_sec && st.st_ctim.tv_nsec == ctime_.tv_nsec;
}

BackupRead read_backup(std::string_view dir, bool unlisted_allowed) {
  require_sodium();
  const std::string d(dir);
  BackupRead out;
  const UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) {
    out.problem = errno == ENOTDIR ? d + " is not a folder" : d + ": " + std::strerror(errno);
    return out;
  }
  std::vector<std::string> names;
  if (!list_names(fd.get(), names)) {
    out.problem = d + ": " + std::strerror(errno);
    return out;
  }
  // Indexed as kCopyOrder, then the manifest.
  constexpr std::size_t kManifestAt = kCopyOrder.size();
  std::array<std::optional<Member>, kCopyOrder.size() + 1> members;
  const auto slot = [](std::string_view name) {
    const auto at = std::find(kCopyOrder.begin(), kCopyOrder.end(), name);
    return static_cast<std::size_t>(at - kCopyOrder.begin());
  };
  for (const std::string& name : names) {
    if (!is_backup_name(name)) {
      out.problem = d;
      out.problem.append(" holds ").append(name).append(", which a backup never holds");
      return out;
    }
    Member& m = members[slot(name)].emplace();
    m.shown = d;
    m.shown.append("/").append(name);
    out.problem = open_member(fd.get(), name, m);
    if (!out.problem.empty()) return out;
  }
  // The text files whole, as in res; the manifest is a few lines.
  const auto read_text = [&](std::size_t at, std::size_t limit, std::string& text) {
    out.problem = read_member(*members[at], limit, text);
    if (out.problem.empty() && at != kManifestAt && !is_utf8(text)) {
      out.problem = members[at]->shown + " is not UTF-8 text";
    }
    return out.problem.empty();
  };
  BackupCopy copy;
  std::string manifest_bytes;
  if (members[0] && !read_text(0, kMaxTextSize, copy.account)) return out;
  if (members[1] && !read_text(1, kMaxTextSize, copy.verifier.emplace())) return out;
  if (members[kManifestAt] && !read_text(kManifestAt, kMaxManifestSize, manifest_bytes)) {
    return out;
  }
  if (members[kManifestAt]) {
    const std::optional<std::vector<ManifestLine>> lines = parse_manifest(manifest_bytes);
    if (!lines) {
      out.problem = members[kManifestAt]->shown + " is not a backup's manifest";
      return out;
    }
    // Every copy it lists, of the size it gives; nothing it does not list.
    std::array<const ManifestLine*, kCopyOrder.size()> listed{};
    for (const ManifestLine& line : *lines) {
      const std::size_t at = slot(line.name);
      listed[at] = &line;
      if (!members[at]) {
        out.problem = d + "/" + line.name + " is missing, though the manifest lists it";
        return out;
      }
      if (static_cast<std::uint64_t>(members[at]->st.st_size) != line.size) {
        out.problem = members[at]->shown + " is not of the size the manifest gives";
        return out;
      }
    }
    for (std::size_t at = 0; at < kCopyOrder.size(); ++at) {
      if (members[at] && !listed[at]) {
        out.problem = members[at]->shown + " is there, though the manifest does not list it";
        return out;
      }
    }
    // Then their bytes, the vault's a piece at a time.
    for (std::size_t at = 0; at < kCopyOrder.size(); ++at) {
      if (!listed[at]) continue;
      Sha256 got{};
      if (at == 0) {
        got = sha256_of(copy.account);
      } else if (at == 1) {
        got = sha256_of(*copy.verifier);
      } else {
        out.problem = hash_member(*members[at], got);
        if (!out.problem.empty()) return out;
      }
      if (got != listed[at]->sha256) {
        out.problem =
            members[at]->shown + " is not the file the manifest lists (its SHA-256 differs)";
        return out;
      }
    }
  } else if (!members[0]) {
    out.problem = d + " holds no account file auth.dat";
    return out;
  } else if (!unlisted_allowed) {
    out.problem = d + " has no manifest";
    out.unlisted = true;
    return out;
  }
  if (members[2]) copy.vault.emplace(std::move(members[2]->fd), members[2]->st);
  out.copy = std::move(copy);
  return out;
}

BackupRead read_res_copy(std::string_view dir) {
  require_sodium();
  const std::string d(dir);
  BackupRead out;
  const UniqueFd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) {
    out.problem = errno == ENOTDIR ? d + " is not a folder" : d + ": " + std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstatat(fd.get(), std::string(kBackupManifest).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return read_backup(dir, false);
  }
  const std::string journal(last_name(kJournalPath));
  if (::fstatat(fd.get(), journal.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    out.problem = d + " has a change under way or cut short (its journal " + journal +
                  "): a run of moltenbox-cli there finishes it";
    return out;
  }
  std::array<std::optional<Member>, kCopyOrder.size()> members;
  for (std::size_t at = 0; at < kCopyOrder.size(); ++at) {
    const std::string name(kCopyOrder[at]);
    if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
      continue;
    }
    Member& m = members[at].emplace();
    m.shown = d;
    m.shown.append("/").append(name);
    out.problem = open_member(fd.get(), name, m);
    if (!out.problem.empty()) return out;
  }
  if (!members[0]) {
    out.problem = d + " holds no account file " + std::string(kBackupAccount);
    return out;
  }
  BackupCopy copy;
  for (std::size_t at = 0; at < 2; ++at) {
    if (!members[at]) continue;
    std::string& text = at == 0 ? copy.account : copy.verifier.emplace();
    out.problem = read_member(*members[at], kMaxTextSize, text);
    if (out.problem.empty() && !is_utf8(text))
      out.problem = members[at]->shown + " is not UTF-8 text";
    if (!out.problem.empty()) return out;
  }
  if (members[2]) copy.vault.emplace(std::move(members[2]->fd), members[2]->st);
  out.copy = std::move(copy);
  return out;
}

BackupVault open_vault_copy(std::string_view path) {
  OpenFile file = open_regular_file(path, kFileReadFailed, kBufferFailed);
  return {std::move(file.fd), file.st};
}

}  // namespace moltenbox
