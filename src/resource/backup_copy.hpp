// Backup copies of res: a new folder of copies made while the session holds
// the lock, and such a folder read back and checked for a restore (which
// then puts it in place as one Change, see resource/transaction.hpp).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace moltenbox {

// The names a backup folder may hold, each the copy of res/<name>.
inline constexpr std::string_view kBackupAccount = "auth.dat";
inline constexpr std::string_view kBackupVerifier = "auth.hash";
inline constexpr std::string_view kBackupVault = "manager.dat";

// What make_backup did: the names copied, or, when it made nothing, the
// error of making dir (EEXIST: something is there already; ENOENT: its
// parent is missing...).
struct BackupMade {
  std::vector<std::string> names;
  int refused = 0;
};

// Makes the folder dir (mode 0700; its parent must exist) and copies into
// it, mode 0600, each of files (paths "res/<name>") that exists, each
// synced, then syncs dir and its parent. When dir cannot be made, makes
// nothing and says why. Fatal stops: those of reading the files, and
// "Failed writing to file" when a step of the copy fails, after removing
// what it made.
[[nodiscard]] BackupMade make_backup(std::string_view dir,
                                     std::initializer_list<std::string_view> files);

// Keeps the file path leads to under a second name beside it,
// "<name>.damaged-<stamp>" (then "-2", "-3"... : never over another file),
// as a hard link made durable, so that replacing the file later leaves that
// name with the old bytes. Returns the name. Fatal stop "Failed writing to
// file" when it cannot be made.
[[nodiscard]] std::string keep_damaged_copy(std::string_view path, std::string_view stamp);

// A backup folder's files, read.
struct BackupCopy {
  std::string account;
  std::optional<std::string> verifier;
  std::optional<std::string> vault;
};

// The copy in dir, or why it is not one: dir is not a folder, holds a name
// a backup never holds or anything but a regular file, has no account file,
// or a file that cannot be read (the system's words). The account file and
// the verifier must be UTF-8 text of at most 2 MiB, as in res.
struct BackupRead {
  std::optional<BackupCopy> copy;
  std::string problem;
};
[[nodiscard]] BackupRead read_backup(std::string_view dir);

}  // namespace moltenbox
