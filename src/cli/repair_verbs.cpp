/*
 * Both verbs log in, read the whole vault file into memory and have inspect_vault go through it
 * with a cipher made from the login's key. check prints the result and turns it into the exit
 * status. salvage also collects the readable entries and saves them as the new vault, but writes
 * nothing when there is no file or the report is sound.
 */
#include "cli/repair_verbs.hpp"

#include <optional>
#include <string>

#include "base/messages.hpp"
#include "cli/output.hpp"
#include "manager/vault_check.hpp"
#include "resource/backup_copy.hpp"
#include "resource/resource_file.hpp"
#include "resource/tracked_file.hpp"
#include "secure/secure.hpp"

namespace moltenbox {
namespace {

// The vault file's bytes, or nothing when there is none.
std::optional<ResourceFileBin> vault_bytes() {
  if (!ResourceFileBin::exists(kVaultPath)) return std::nullopt;
  return ResourceFileBin::read(kVaultPath);
}

}  // namespace

int cmd_check(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"check takes no arguments"};
  const Auth auth = c.prompter.login();
  if (resource_known_absent(kVerifierPath)) {
    warn(c,
         "res/auth.hash is missing: any password that begins like this one logs in "
         "(moltenbox-cli passwd adds a verifier)");
  }
  const auto file = vault_bytes();
  // The bytes are in memory by now, so the hold that login took on the files ends before the
  // inspection and the printing.
  c.prompter.end_reading();
  // A missing vault file is no error here: it is reported as a default VaultInspection.
  const VaultInspection report =
      file ? inspect_vault(file->content, ValueCipher(auth.key)) : VaultInspection{};
  c.out.print(p.has("json") ? check_json(report) : check_report(report));
  return report.sound() ? 0 : kRefusedStatus;
}

int cmd_salvage(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"salvage takes no arguments"};
  const Auth auth = c.prompter.login();
  const auto file = vault_bytes();
  if (!file) {
    c.out.note("There is no vault file: nothing to salvage\n");
    return 0;
  }
  EntryList kept;
  const VaultInspection report = inspect_vault(file->content, ValueCipher(auth.key), &kept);
  if (report.sound()) {
    c.out.note("The vault is sound: nothing to salvage\n");
    return 0;
  }
  // The second name must exist before m.save() replaces the first, or the bytes of the unreadable
  // records would be gone.
  const std::string damaged = keep_dated_copy(kVaultPath, kDamagedCopy, local_stamp());
  // The damaged file is known now by its second name as well; the save
  // replaces the first.
  Manager m{std::move(kept), Secret(auth.key), TrackedFile::open(kVaultPath)};
  m.save();
  for (const VaultProblem& problem : report.problems) {
    c.out.note("lost: ", problem_line(problem), "\n");
  }
  c.out.note("Salvaged ", std::to_string(report.readable), " of ", std::to_string(report.count),
             " entries; the damaged file is kept as ", damaged, " beside res/manager.dat\n");
  return 0;
}

}  // namespace moltenbox
