// Whether a backup folder's files belong together: checked before a
// restore puts them in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "resource/backup_copy.hpp"

namespace moltenbox {

// Whether copy's files belong together under username and password: the
// verifier (which must be there) accepts the password, the account file
// deciphers under it to exactly username (the verifier binds nothing but
// the password, and any account file deciphers to some name), and the
// vault, when there is one, loads under it.
struct BackupCheck {
  enum class Result { sound, refused, mismatch } result = Result::refused;
  std::string problem;   // for mismatch: what does not belong
  std::string username;  // for sound
  std::uint64_t entries = 0;
};
[[nodiscard]] BackupCheck check_backup(const BackupCopy& copy, std::string_view username,
                                       const Secret& password);

}  // namespace moltenbox
