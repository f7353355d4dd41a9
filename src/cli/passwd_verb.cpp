#include "cli/passwd_verb.hpp"

#include <unistd.h>

#include <optional>
#include <string>

#include "auth/auth.hpp"
#include "base/messages.hpp"
#include "manager/manager.hpp"
#include "resource/change_lock.hpp"
#include "resource/transaction.hpp"
#include "transfer/audit.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kNewPasswordHint =
    "no terminal to ask for the new master password (use --new-password-fd N)";

}  // namespace

int cmd_passwd(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"passwd takes no arguments"};
  std::optional<std::string> new_user;
  if (const auto u = p.get("new-user")) new_user = account_name(*u, "the new user name");
  // -1: from the terminal. (An optional here makes g++ 12 at -O3 warn that
  // its value may be used uninitialized.)
  const int fd = p.has("new-password-fd") ? descriptor(p, "new-password-fd") : -1;
  const Auth auth = c.prompter.login();
  Manager m = Manager::init(auth.key).first;
  // What the vault holds now is enciphered under the new password: under
  // a mistyped old one it would be garbage for good.
  c.prompter.confirm_key(auth, m.passwords);
  Secret password = fd >= 0 ? c.prompter.line_from(fd, "new master password",
                                                   "New password: ", "Confirm new password: ")
                            : c.prompter.ask_new_secret(
                                  "New password: ", "Confirm new password: ", kNewPasswordHint);
  if (password.empty()) throw UsageError{"the new master password must not be empty"};
  const std::string username = new_user ? *new_user : auth.username;
  // Weighed as audit weighs a passphrase: the vault's cipher is no
  // stronger than this password against whoever holds a copy of res.
  const AuditOptions options;
  const AuditRow row = audit_phrase(password, {}, username, options);
  if (row.any()) {
    const std::string findings = findings_text(row, options);
    if (fd < 0 || ::isatty(fd) == 1) {
      c.prompter.confirm_change(
          [&](Console& tty) {
            tty.print("The new master password is weak (", findings,
                      "): whoever has a copy of res can try guesses against it at leisure.\n");
          },
          "Use it all the same?", kNewPasswordHint);
    } else {
      // A script chose it and nobody is there to ask; it is said where the
      // script's messages go, and a passwd at a terminal changes it.
      warn(c, std::string(kWeakPassword) + findings + std::string(kWeakPasswordSet));
    }
  }
  // Everything under the new password, staged beside the old files; the
  // journal makes the three one step.
  Change change = m.rekey(Auth::rekey(username, password), password);
  {
    // Readers see the old three files or the new ones.
    const ChangeLock write = ChangeLock::for_writing();
    change.commit();
  }
  c.out.note("Changed the master password of ", username, " (", std::to_string(m.passwords.size()),
             " entries enciphered again)\n");
  return 0;
}

}  // namespace moltenbox
