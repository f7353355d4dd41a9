// Backup copies of res: a new folder of copies made while the session holds
// the lock, there whole or not at all, with a manifest of what it holds; and
// such a folder read back and checked for a restore (which then puts it in
// place as one Change, see resource/transaction.hpp).
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"
#include "resource/tracked_file.hpp"

namespace moltenbox {

// The names a backup folder may hold: each the copy of res/<name>, and the
// manifest, written last.
inline constexpr std::string_view kBackupAccount = "auth.dat";
inline constexpr std::string_view kBackupVerifier = "auth.hash";
inline constexpr std::string_view kBackupVault = "manager.dat";
inline constexpr std::string_view kBackupManifest = "manifest";

// One line of a manifest: a file of the copy, its size and its SHA-256.
struct ManifestLine {
  std::string name;
  std::uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
  bool operator==(const ManifestLine&) const = default;
};

// The manifest's bytes for lines, in their order (see docs/file-formats.md).
[[nodiscard]] std::string manifest_text(const std::vector<ManifestLine>& lines);

// The lines of a manifest, or nothing when text is not exactly what
// manifest_text writes for the account file, then the verifier, then the
// vault, each at most once and the account file always.
[[nodiscard]] std::optional<std::vector<ManifestLine>> parse_manifest(std::string_view text);

// What make_backup did: the names copied, or why it made nothing.
struct BackupMade {
  enum class Refused : std::uint8_t {
    no,
    there_already,  // something is at dir, or appeared there meanwhile
    inside,         // dir would lie in never_into or below it
    cannot_make,    // error says why (ENOENT: the parent is missing...)
  };
  std::vector<std::string> names;
  Refused refused = Refused::no;
  int error = 0;
};

// Makes the backup folder dir, whole or not at all: a folder of a temporary
// name ".moltenbox-backup.XXXXXX" in dir's parent (mode 0700, whatever the
// umask) gets a copy, mode 0600 and synced, of each of files (paths
// "res/<name>") that exists, then the manifest of those copies, synced; the
// folder is synced and renamed to dir by a rename that never replaces
// anything, and the parent is synced. A file that changes while it is
// copied stops the backup. never_into: a folder (as the session reaches it)
// that dir may not lie in, by whatever path or link. Before it starts, it
// removes the temporary folders that killed backups left in the parent
// (those no running backup holds, holding nothing but a backup's names).
// When it makes nothing for a reason of the caller's, it says why. Fatal
// stops: those of reading the files, and "Failed writing to file" when a
// step fails, after removing what it made.
[[nodiscard]] BackupMade make_backup(std::string_view dir,
                                     std::initializer_list<std::string_view> files,
                                     std::string_view never_into);

// The words in the names of the copies that keep_dated_copy makes: the
// damaged vault that salvage replaces, and the vault that a restore or an
// import replaces.
inline constexpr std::string_view kDamagedCopy = "damaged";
inline constexpr std::string_view kBeforeRestoreCopy = "before-restore";
inline constexpr std::string_view kBeforeImportCopy = "before-import";

// Keeps the file path leads to under a second name beside it,
// "<name>.<label>-<stamp>" (then "-2", "-3"... : never over another file),
// as a hard link made durable, so that replacing the file later leaves that
// name with the old bytes. The link changes the file's change time and
// nothing else: the session's record of the file (path_rules' note_found)
// takes it when the file was as noted. Returns the name. Fatal stop "Failed
// writing to file" when it cannot be made.
[[nodiscard]] std::string keep_dated_copy(std::string_view path, std::string_view label,
                                          std::string_view stamp);

// A backup's vault file, held open and read where asked, as a session reads
// res's: only the windows asked for (128 KiB, or what one ask needs), into
// memory of its own, so that a huge or sparse tail nobody asks for is never
// read.
class BackupVault {
 public:
  BackupVault(UniqueFd fd, const struct stat& st) noexcept;

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // The file's bytes from offset on: at least n of them, or all up to
  // size() when fewer are left; valid until the next call. Fatal stop
  // "Failed to buffer file." when a read fails, memory runs out, or the file
  // ends before size().
  [[nodiscard]] std::string_view window(std::uint64_t offset, std::size_t n);

  // True when the file's size and times are still those it had when it was
  // opened: nobody wrote to it since.
  [[nodiscard]] bool unchanged() const noexcept;

 private:
  UniqueFd fd_;
  std::uint64_t size_;
  struct timespec mtime_;
  struct timespec ctime_;
  TrackedFile::Reader reader_;  // the session's own windowed reading
};

// A backup folder's files: the account file and the verifier read, the
// vault held open.
struct BackupCopy {
  std::string account;
  std::optional<std::string> verifier;
  std::optional<BackupVault> vault;
};

// The copy in dir, or why it is not one: dir is not a folder, holds a name
// a backup never holds or anything but a regular file, or a file that
// cannot be read (the system's words); its manifest is not one, lists a file
// it does not hold or does not list one it holds, or gives another size or
// SHA-256 than a file has; it has no account file. The account file and the
// verifier must be UTF-8 text of at most 2 MiB, as in res. Without a
// manifest the copy is refused with unlisted set, unless unlisted_allowed.
// Every file is checked against the manifest before this returns, the vault
// a piece at a time.
struct BackupRead {
  std::optional<BackupCopy> copy;
  std::string problem;
  bool unlisted = false;  // the only problem: there is no manifest
};
[[nodiscard]] BackupRead read_backup(std::string_view dir, bool unlisted_allowed);

// A copy of res to merge from: a folder with a manifest is a backup, read
// as read_backup reads one; a folder without is another res, whose account
// file, verifier and vault are taken (regular files, never reached through
// a link; the account file and the verifier UTF-8 text of at most 2 MiB),
// every other name passed over. A res that holds a change journal
// (.moltenbox-commit: a change there under way or cut short) is refused:
// its files may be half old, half new.
[[nodiscard]] BackupRead read_res_copy(std::string_view dir);

// A lone vault file (a sync client's copy of one, a version git hands a
// merge driver), held open to be read as a backup's vault is: reached as
// ResourceFileBin::read reaches a file, with its fatal stops.
[[nodiscard]] BackupVault open_vault_copy(std::string_view path);

}  // namespace moltenbox
