// Whether a backup folder's files belong together: checked before a
// restore puts them in place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "manager/entries.hpp"
#include "resource/backup_copy.hpp"

namespace moltenbox {

// Whether copy's files belong together under password (and username, when
// given): the verifier (which must be there) accepts the password, the
// account file deciphers under it to a name, exactly username when given
// (the verifier binds nothing but the password, and any account file
// deciphers to some name: only the verifier's check makes that name the
// account's), and the
// vault, when there is one, loads under it, read as a session reads res's
// (as far as its count, records and key field go) and unchanged since
// read_backup opened it. Under the value cipher a vault of another account
// loads as well: only the manifest that read_backup checked ties the vault
// to the account.
struct BackupCheck {
  enum class Result { sound, refused, mismatch } result = Result::refused;
  std::string problem;   // for mismatch: what does not belong
  std::string username;  // for sound
  EntryList entries;     // for sound: the vault's, deciphered (none without one)
};
[[nodiscard]] BackupCheck check_backup(BackupCopy& copy, std::optional<std::string_view> username,
                                       const Secret& password);

}  // namespace moltenbox
