/*
 * Tests a backup copy in stages, each relying on the one before: the verifier accepts the
 * password, the account file yields a name under it, and the vault loads under it. The first stage
 * that fails sets the result and returns, so sound is reached only at the end.
 */
#include "cli/backup_check.hpp"

#include <optional>
#include <string>

#include "auth/auth.hpp"
#include "base/fatal.hpp"
#include "manager/manager.hpp"
#include "secure/secure.hpp"

namespace moltenbox {

BackupCheck check_backup(BackupCopy& copy, std::optional<std::string_view> username,
                         const Secret& password) {
  // The result starts as refused, so a wrong password can return out untouched, with no problem
  // text.
  BackupCheck out;
  if (!copy.verifier) {
    out.result = BackupCheck::Result::mismatch;
    out.problem =
        "the copy has no verifier auth.hash, so nothing shows that its files belong together";
    return out;
  }
  try {
    if (!Auth::verifier_matches(*copy.verifier, password)) return out;  // refused
    const std::optional<Secret> name = Auth::account_holder(copy.account, password, username);
    if (!name) {
      out.result = BackupCheck::Result::mismatch;
      out.problem = username ? "its account file auth.dat does not hold that user name under that "
                               "password"
                             : "its account file auth.dat holds no user name under that password";
      return out;
    }
    out.username = *name;
  } catch (const FatalError& e) {
    // A fatal error from the account's files becomes a mismatch, which the caller can report as a
    // refusal.
    out.result = BackupCheck::Result::mismatch;
    out.problem = std::string("its account: ") + e.what();
    return out;
  }
  if (copy.vault) {
    BackupVault& vault = *copy.vault;
    try {
      read_vault(
          vault.size(),
          [&vault](std::uint64_t offset, std::size_t n) { return vault.window(offset, n); },
          ValueCipher(password), out.entries);
    } catch (const FatalError& e) {
      out.result = BackupCheck::Result::mismatch;
      out.problem =
          std::string("its vault manager.dat does not load under its password: ") + e.what();
      return out;
    }
    // Asked only after the last window is read, so that a change during the read is noticed. By
    // now username and entries are filled, so a caller must go by result first.
    if (!vault.unchanged()) {
      out.result = BackupCheck::Result::mismatch;
      out.problem = "its vault manager.dat changed while it was read";
      return out;
    }
  }
  out.result = BackupCheck::Result::sound;
  return out;
}

}  // namespace moltenbox
