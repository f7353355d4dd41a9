// moltenbox-cli's backup and restore: the whole of res copied into a new
// folder, and put back from one in one step; entries of the verb table (see
// commands.hpp).
#pragma once

#include <array>

#include "cli/verb.hpp"

namespace moltenbox {

// backup DIR: res's files copied into the new folder DIR, whole or not at
// all; nothing is deciphered.
[[nodiscard]] int cmd_backup(Context& c, const Parsed& p);

// restore DIR [--without-manifest] [--yes]: the backup's files, checked
// against its manifest and under the backup's account, put in place of
// res's in one step, once confirmed at a terminal; the vault replaced is
// kept beside it.
[[nodiscard]] int cmd_restore(Context& c, const Parsed& p);

inline constexpr std::array kRestoreOptions = {KnownOption{"without-manifest", 0, false},
                                               KnownOption{"yes", 0, false}};

inline constexpr Verb kBackupVerb{
    "backup",
    "backup DIR",
    "Copy the whole of res into the new folder DIR",
    "DIR must not exist, nor lie in res. The account file, the verifier and the vault\n"
    "are copied with mode 0600 into a folder of mode 0700 beside DIR, each synced to\n"
    "disk, then a manifest of their sizes and SHA-256; the folder takes the name DIR\n"
    "only then, so that DIR is a whole backup or nothing. No password is asked:\n"
    "nothing is deciphered.\n",
    {},
    cmd_backup,
    VerbLock::reader,
    true};

inline constexpr Verb kRestoreVerb{
    "restore",
    "restore DIR [--without-manifest] [--yes]",
    "Put the whole of res back from a backup folder",
    "The password asked is the backup's; the user name is its account file's. The copy\n"
    "is checked first (its files are those its manifest lists, its verifier accepts the\n"
    "password, its account file holds a name under it, --user's when given, its vault\n"
    "loads under it); then, at a terminal once \"yes\" is typed (--yes skips the\n"
    "question), its files replace those of res in one step, and the vault replaced is\n"
    "kept as res/manager.dat.before-restore-YYYYMMDD-HHMMSS. A folder without a\n"
    "manifest (not made by backup) is refused unless --without-manifest is given:\n"
    "nothing then shows that its vault is the account's own.\n",
    kRestoreOptions,
    cmd_restore,
    VerbLock::session,
    true};

}  // namespace moltenbox
