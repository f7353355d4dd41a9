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

// restore DIR [--without-manifest]: the backup's files, checked against
// its manifest and under the backup's account, put in place of res's in
// one step.
[[nodiscard]] int cmd_restore(Context& c, const Parsed& p);

inline constexpr std::array kRestoreOptions = {KnownOption{"without-manifest", 0, false}};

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
    "restore DIR [--without-manifest]",
    "Put the whole of res back from a backup folder",
    "The user name and password asked are the backup's. The copy is checked first (its\n"
    "files are those its manifest lists, its verifier accepts the password, its account\n"
    "file holds the user name under it, its vault loads under it); then its files\n"
    "replace those of res in one step. A folder without a manifest (not made by backup)\n"
    "is refused unless --without-manifest is given: nothing then shows that its vault\n"
    "is the account's own.\n",
    kRestoreOptions,
    cmd_restore,
    VerbLock::session,
    true};

}  // namespace moltenbox
