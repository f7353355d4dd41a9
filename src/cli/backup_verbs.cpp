#include "cli/backup_verbs.hpp"

#include <cstring>
#include <optional>
#include <string>

#include "base/messages.hpp"
#include "cli/backup_check.hpp"
#include "manager/vault_format.hpp"
#include "resource/backup_copy.hpp"
#include "resource/change_lock.hpp"
#include "resource/resource_file.hpp"
#include "resource/transaction.hpp"
#include "secure/secure.hpp"

namespace moltenbox {

int cmd_backup(Context& c, const Parsed& p) {
  if (p.args.size() != 1) throw UsageError{"backup takes the new folder DIR"};
  const std::string& dir = p.args.front();
  c.prompter.begin_reading();
  // Only a file that is not there is no account; a failed look is a read
  // error, which the copy reports.
  if (resource_known_absent(kAccountPath))
    throw Refusal{std::string(kNoAccount) + ": nothing to back up"};
  // A folder in res would be taken for a file of the vault's (a folder at
  // the journal's name stops every later run).
  const BackupMade made = make_backup(dir, kResFiles, "res");
  switch (made.refused) {
    case BackupMade::Refused::no:
      break;
    case BackupMade::Refused::there_already:
      throw Refusal{dir + std::string(kThereAlready)};
    case BackupMade::Refused::inside:
      throw Refusal{std::string(kBackupIntoRes)};
    case BackupMade::Refused::cannot_make:
      throw Refusal{"cannot make " + dir + ": " + std::strerror(made.error) +
                    "; nothing was changed"};
  }
  std::string names;
  for (const std::string& n : made.names) names += (names.empty() ? "" : ", ") + n;
  c.out.note("Backed up ", names, " to ", dir, "\n");
  if (resource_known_absent(kVerifierPath)) {
    warn(c,
         "this account has no verifier (res/auth.hash), so restore refuses the copy; "
         "moltenbox-cli passwd adds one");
  }
  return 0;
}

int cmd_restore(Context& c, const Parsed& p) {
  if (p.args.size() != 1) throw UsageError{"restore takes the backup folder DIR"};
  const std::string& dir = p.args.front();
  // Every file against the manifest before the password is asked.
  BackupRead read = read_backup(dir, p.has("without-manifest"));
  if (read.unlisted) {
    throw Refusal{std::string(kCannotRestore) + ": " + dir + std::string(kNoManifest) +
                  std::string(kNothingChanged)};
  }
  if (!read.copy)
    throw Refusal{std::string(kCannotRestore) + ": " + read.problem + std::string(kNothingChanged)};
  // With a verifier the password alone: the backup's account file names
  // the account it opens, and a name asked with echo on is where a
  // password typed too soon stays on the screen. Without one the copy is
  // refused below, after what was always asked.
  std::optional<std::string> username = c.prompter.given_user();
  if (!read.copy->verifier) {
    username = c.prompter.user_name("restore needs the backup's user name too (use --user NAME)");
  }
  const Secret password = c.prompter.master_password();
  const BackupCheck check = check_backup(*read.copy, username, password);
  if (check.result == BackupCheck::Result::refused)
    throw Refusal{std::string(kInvalidCredentials), Refusal::Prefix::none};
  if (check.result == BackupCheck::Result::mismatch) {
    throw Refusal{std::string(kCannotRestore) + " from " + dir + ": " + check.problem +
                  std::string(kNothingChanged)};
  }
  const bool vault_there = ResourceFileBin::exists(kVaultPath);
  if (confirmation(p) == Confirmation::ask) {
    c.prompter.confirm_change(
        [&](Console& tty) {
          tty.print("The account and the vault in res will be replaced by those of the backup in ",
                    Outside{dir}, ": the account of ", Outside{check.username}, ", ",
                    count_text(check.entries.size(), "entry", "entries"), ".\n",
                    vault_there ? "The vault in res now is kept beside it under a dated name.\n"
                                : "res holds no vault now.\n");
        },
        "Restore?", "no terminal to ask before res is replaced (use --yes)");
  }
  // The vault replaced stays at hand (a merge reads a lone vault file).
  const std::string kept =
      vault_there ? keep_dated_copy(kVaultPath, kBeforeRestoreCopy, local_stamp()) : std::string();
  Change change;
  change.stage(kVerifierPath, *read.copy->verifier);
  change.stage(kAccountPath, read.copy->account);
  // The entries as loaded, written as every save writes them: only what the
  // records hold, never a tail the load did not read.
  const ValueCipher cipher(password);
  if (read.copy->vault) {
    change.stage(kVaultPath, vault_pieces(check.entries, cipher));
  } else {
    change.stage_removal(kVaultPath);
  }
  {
    // Readers see the old three files or the new ones.
    const ChangeLock write = ChangeLock::for_writing();
    change.commit();
  }
  c.out.note("Restored res from ", dir, ": the account of ",
             c.out.for_error(Outside{check.username}), ", ", std::to_string(check.entries.size()),
             " entries", kept.empty() ? "" : "; the vault it replaced is kept as ", kept,
             kept.empty() ? "" : " beside res/manager.dat", "\n");
  return 0;
}

}  // namespace moltenbox
