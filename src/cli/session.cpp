/*
 * Answers a verb's need for secrets, from numbered descriptors or from the terminal, and turns
 * them into a login. Readers and the terminal console are made on first use and kept for later
 * prompts. The login gathers its answers first, then runs the slow check, and for a reading verb
 * makes sure the files checked are the ones then held. The start and stop callbacks must be set
 * before login(), which chooses its way by them.
 */
#include "cli/session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fatal.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "cli/options.hpp"
#include "resource/change_lock.hpp"
#include "resource/resource_file.hpp"
#include "resource/session_lock.hpp"
#include "secure/secure.hpp"

namespace moltenbox {

// The console goes before the descriptor it was built on is closed.
Session::~Session() {
  tty_.reset();
  if (tty_fd_ >= 0) ::close(tty_fd_);
}

Secret Session::line_from(int fd, std::string_view what) {
  const std::string shown = "descriptor " + std::to_string(fd);
  // A new descriptor gets an empty slot here. If the check below throws, the slot stays empty, so
  // a later call checks again.
  auto& reader = readers_[fd];
  if (!reader) {
    if (::fcntl(fd, F_GETFD) < 0)
      throw UsageError{shown + " (" + std::string(what) + ") is not open"};
    reader = std::make_unique<LineReader>(fd);
  }
  LineRead r = reader->next();
  switch (r.status) {
    case LineRead::Status::line:
      break;
    case LineRead::Status::end:
      throw UsageError{shown + std::string(kGaveNoLine) + std::string(what)};
    case LineRead::Status::too_long:
      throw UsageError{shown + ": the " + std::string(what) + " is longer than 1 MiB"};
    case LineRead::Status::error:
    case LineRead::Status::interrupted:
      throw UsageError{shown + ": " + std::strerror(r.error)};
  }
  // Only one line feed goes here, and a last line without one is accepted. An empty line passes as
  // an empty secret.
  if (!r.text.empty() && r.text.back() == '\n') r.text.pop_back();
  if (!is_utf8(r.text)) throw UsageError{shown + ": the " + std::string(what) + " is not UTF-8"};
  return Secret(trim(r.text));
}

Console& Session::terminal(std::string_view hint) {
  if (!tty_) {
    // O_NOCTTY keeps the open from giving the process a controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of executed programs. After a failure tty_fd_ is -1, so the next call
    // tries again.
    tty_fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_fd_ < 0) throw UsageError{std::string(hint)};
    tty_ = std::make_unique<Console>(tty_fd_, tty_fd_, STDERR_FILENO);
  }
  return *tty_;
}

Secret Session::ask_secret(std::string_view prompt, std::string_view hint) {
  Console& tty = terminal(hint);
  try {
    return Secret(trim(tty.read_secret(prompt, kLineReadFailed)));
  } catch (const ExitRequest&) {
    throw Refusal{"no answer at the terminal; nothing was changed"};
  }
}

Secret Session::ask_new_secret(std::string_view prompt, std::string_view confirm,
                               std::string_view hint) {
  Secret first = ask_secret(prompt, hint);
  const Secret second = ask_secret(confirm, hint);
  // Both answers are already trimmed, so a difference in outer blanks alone does not count.
  if (first != second) throw Refusal{"the two answers differ; nothing was changed"};
  return first;
}

Secret Session::master_password() {
  if (password_fd_) return line_from(*password_fd_, "master password");
  return ask_secret("Password: ", kNoTerminalForPassword);
}

std::string Session::user_name(std::string_view hint) {
  if (user_) return account_name(*user_, "the user name");
  Console& tty = terminal(hint);
  tty.print("Username: ");
  try {
    return std::string(trim(lower(tty.read_line(kLineReadFailed))));
  } catch (const ExitRequest&) {
    throw Refusal{"no answer at the terminal; nothing was changed"};
  }
}

Auth Session::login() {
  // A failed look at the account file is no missing account: reading it
  // reports the error.
  if (resource_missing(kAccountPath)) {
    throw Refusal{std::string(kNoAccount) + ": register with moltenbox first"};
  }
  const bool verifier = !resource_missing(kVerifierPath);
  std::string username;
  if (user_ || !verifier) {
    username =
        user_name("this account has no verifier, so the user name is needed too (use --user NAME)");
  }
  const Secret password = master_password();
  // Asked first: nothing waits on a reader while it waits for an answer.
  // The Argon2id check is slow, so a reader makes it before it holds the
  // files still, and again when they were replaced meanwhile; its last try
  // holds them from the start.
  constexpr int kTries = 3;
  // With callbacks set, attempts 1 and 2 check first and take the hold after; attempt 3 takes it
  // first, so the loop ends there. Without callbacks attempt 1 is already the last.
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kTries || !start_reading_;
    if (last) begin_reading();
    // Noted before the check, so that a replacement during it shows in the comparison.
    const std::string seen = last ? std::string() : files_seen({kAccountPath, kVerifierPath});
    Auth auth = check_login(username, password, verifier);
    if (!last) {
      begin_reading();
      if (files_seen({kAccountPath, kVerifierPath}) != seen) {
        pause_reading();
        continue;
      }
    }
    // Judged only once the files are known to be unchanged, so a refusal never rests on replaced
    // ones.
    if (!auth.verified) throw Refusal{std::string(kInvalidCredentials), true};
    return auth;
  }
}

Auth Session::check_login(std::string username, const Secret& password, bool verifier) {
  if (username.empty() && verifier && !password.empty()) {
    // The verifier decides; the account file gives the name that goes
    // with it.
    const ResourceFile account = ResourceFile::read(kAccountPath);
    // If this fails the name stays empty and authenticate() gets it so.
    if (auto name = ValueCipher(password).decrypt_if_utf8(account.content)) username = *name;
  }
  return Auth::authenticate(std::move(username), Secret(password));
}

void Session::reads_through(std::function<void()> start, std::function<void()> stop) {
  start_reading_ = std::move(start);
  stop_reading_ = std::move(stop);
}

void Session::begin_reading() {
  if (reading_ || !start_reading_) return;
  // The flag follows the call: when the start throws, no stop is owed.
  start_reading_();
  reading_ = true;
}

void Session::pause_reading() {
  if (!reading_) return;
  reading_ = false;
  if (stop_reading_) stop_reading_();
}

// Dropping the callbacks makes later calls do nothing, so a verb may end its reading early and
// run_cli may call this again.
void Session::end_reading() {
  pause_reading();
  start_reading_ = nullptr;
  stop_reading_ = nullptr;
}

}  // namespace moltenbox
