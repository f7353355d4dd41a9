#include "cli/passwd_verb.hpp"

#include <optional>
#include <string>

#include "auth/auth.hpp"
#include "manager/manager.hpp"
#include "resource/change_lock.hpp"
#include "resource/transaction.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kNewPasswordHint =
    "no terminal to ask for the new master password (use --new-password-fd N)";

}  // namespace

int cmd_passwd(Context& c, const Parsed& p) {
  if (!p.args.empty()) throw UsageError{"passwd takes no arguments"};
  std::optional<std::string> new_user;
  if (const auto u = p.get("new-user")) new_user = account_name(*u, "the new user name");
  // -1 for none (g++ 12 at -O3 takes an optional here for uninitialised).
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
