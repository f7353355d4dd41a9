#include "cli/init_verb.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/auth.hpp"
#include "base/fatal.hpp"
#include "base/messages.hpp"
#include "base/secret.hpp"
#include "manager/manager.hpp"
#include "resource/change_lock.hpp"
#include "resource/resource_file.hpp"
#include "resource/session_lock.hpp"

namespace moltenbox {

namespace {

constexpr std::initializer_list<std::string_view> kAccountFiles = {kAccountPath, kVerifierPath,
                                                                   kVaultPath};

// res held as any session holds it: checked, locked, a change a run left
// finished.
SessionLock hold_res() {
  pid_t holder = 0;
  std::optional<SessionLock> lock =
      SessionLock::try_acquire("res", kAccountFiles, {kVaultPath}, holder);
  if (!lock) {
    std::string text(kSessionHolds);
    if (holder > 0) text += " (process " + std::to_string(holder) + ")";
    throw Refusal{text + ": " + std::string(kSessionHoldsAdvice)};
  }
  return std::move(*lock);
}

// A vault without its account is refused too: a new account's key would
// never open it, and the next save would write over it.
void refuse_existing() {
  if (!resource_known_absent(kAccountPath)) {
    throw Refusal{std::string(kAccountThere) + std::string(kNothingChanged)};
  }
  if (!resource_known_absent(kVaultPath)) {
    throw Refusal{std::string(kVaultWithoutAccount) + std::string(kNothingChanged)};
  }
}

}  // namespace

int cmd_init(Context& c, const Parsed& p) {
  if (p.args.size() > 1) throw UsageError{"init takes one folder at most"};
  if (!p.args.empty() && ::chdir(p.args.front().c_str()) != 0) {
    throw UsageError{std::string(kCannotChangeTo) + p.args.front() + ": " + std::strerror(errno)};
  }
  // A res that is there is checked before anything is asked; one that is
  // not is made only once the answers are in, so that a refusal leaves
  // nothing behind.
  std::optional<SessionLock> lock;
  if (!resource_known_absent("res")) {
    lock.emplace(hold_res());
    refuse_existing();
  }
  std::string username = c.prompter.user_name(kNoTerminalForUser);
  Secret password = c.prompter.new_master_password();
  // As the registration screen: an empty password cannot key the cipher,
  // and an empty user name would let every password through.
  if (username.empty() || password.empty()) {
    throw Refusal{std::string(kEmptyAccountAnswer) + std::string(kNothingChanged)};
  }
  const bool made = !lock;
  if (made) {
    if (const int err = make_private_folder("res"); err != 0) {
      throw Refusal{std::string(kCannotMakeRes) + std::strerror(err)};
    }
    lock.emplace(hold_res());
    refuse_existing();
  }
  const std::string shown = c.out.for_error(Outside{username});
  {
    // Readers see both files of the new account or neither.
    const ChangeLock write = ChangeLock::for_writing();
    const Auth auth = Auth::create(std::move(username), std::move(password));
  }
  c.out.note(made ? "Made res and registered" : "Registered", " the account of ", shown, "\n");
  return 0;
}

}  // namespace moltenbox
