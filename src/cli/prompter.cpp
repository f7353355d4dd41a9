#include "cli/prompter.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "agent/client.hpp"
#include "agent/identity.hpp"
#include "base/fatal.hpp"
#include "base/messages.hpp"
#include "base/text.hpp"
#include "cli/options.hpp"
#include "resource/change_lock.hpp"
#include "resource/resource_file.hpp"
#include "resource/session_lock.hpp"
#include "secure/secure.hpp"

namespace moltenbox {

namespace {

constexpr std::string_view kNoAnswer = "no answer at the terminal; nothing was changed";
constexpr std::string_view kAnswersDiffer = "the two answers differ; nothing was changed";
// How many entries the check of an unverified password shows.
constexpr std::size_t kNamesShown = 3;

}  // namespace

Prompter::~Prompter() {
  terminals_.clear();
  tty_.reset();
  if (tty_fd_ >= 0) ::close(tty_fd_);
}

Secret Prompter::typed_at(Console& console, std::string_view prompt) {
  try {
    return Secret(trim(console.read_secret(prompt, kLineReadFailed)));
  } catch (const ExitRequest&) {
    throw Refusal{std::string(kNoAnswer)};
  }
}

Secret Prompter::line_from(int fd, std::string_view what, std::string_view prompt,
                           std::string_view confirm) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) throw UsageError{"the descriptor for the " + std::string(what) + " is not open"};
  if (::isatty(fd) == 1) {
    // Typed at a shell: not echoed, and the terminal put back, as at the
    // secret prompt. The prompt goes to the terminal when it can be
    // written, else with the messages.
    auto& console = terminals_[fd];
    if (!console) {
      const int out = (flags & O_ACCMODE) != O_RDONLY ? fd : STDERR_FILENO;
      console = std::make_unique<Console>(fd, out, STDERR_FILENO, LineReader::Take::line);
    }
    Secret first = typed_at(*console, prompt);
    if (!confirm.empty() && typed_at(*console, confirm) != first) {
      throw Refusal{std::string(kAnswersDiffer)};
    }
    return first;
  }
  const std::string shown = "descriptor " + std::to_string(fd);
  auto& reader = readers_[fd];
  if (!reader) reader = std::make_unique<LineReader>(fd, LineReader::Take::line);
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
  if (!r.text.empty() && r.text.back() == '\n') r.text.pop_back();
  if (!is_utf8(r.text)) throw UsageError{shown + ": the " + std::string(what) + " is not UTF-8"};
  return Secret(trim(r.text));
}

Console& Prompter::terminal(std::string_view hint) {
  if (!tty_) {
    tty_fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_fd_ < 0) throw UsageError{std::string(hint)};
    tty_ = std::make_unique<Console>(tty_fd_, tty_fd_, STDERR_FILENO);
  }
  return *tty_;
}

Secret Prompter::ask_secret(std::string_view prompt, std::string_view hint) {
  return typed_at(terminal(hint), prompt);
}

Secret Prompter::ask_new_secret(std::string_view prompt, std::string_view confirm,
                                std::string_view hint) {
  Secret first = ask_secret(prompt, hint);
  const Secret second = ask_secret(confirm, hint);
  if (first != second) throw Refusal{std::string(kAnswersDiffer)};
  return first;
}

Secret Prompter::new_master_password() {
  if (!password_fd_)
    return ask_new_secret("Password: ", "Confirm Password: ", kNoTerminalForPassword);
  Secret first = line_from(*password_fd_, "master password", "Password: ", "Confirm Password: ");
  // A terminal on the descriptor was asked twice already.
  if (::isatty(*password_fd_) != 1 &&
      line_from(*password_fd_, "confirmation of the master password", "") != first) {
    throw Refusal{std::string(kAnswersDiffer)};
  }
  return first;
}

Secret Prompter::master_password() {
  if (password_fd_) return line_from(*password_fd_, "master password", "Password: ");
  return ask_secret("Password: ", kNoTerminalForPassword);
}

Secret Prompter::password_of(std::string_view what, std::string_view prompt) {
  if (password_fd_) return line_from(*password_fd_, what, prompt);
  return ask_secret(prompt,
                    "no terminal to ask for the " + std::string(what) + " (use --password-fd)");
}

std::string Prompter::user_name(std::string_view hint) {
  if (user_) return account_name(*user_, "the user name");
  Console& tty = terminal(hint);
  tty.print("Username: ");
  try {
    return std::string(trim(lower(tty.read_line(kLineReadFailed))));
  } catch (const ExitRequest&) {
    throw Refusal{std::string(kNoAnswer)};
  }
}

std::optional<std::string> Prompter::given_user() const {
  if (!user_) return std::nullopt;
  return account_name(*user_, "the user name");
}

std::optional<Auth> Prompter::agent_login() {
  // A password given on a descriptor is used as given, and its line read
  // as the command's other lines expect.
  if (!agent_ || password_fd_) return std::nullopt;
  const std::optional<ResIdentity> res = current_res_identity();
  if (!res) return std::nullopt;
  std::optional<Secret> password = agent_password(*res);
  if (!password) return std::nullopt;
  // The agent checked the password when it was unlocked, against these
  // files; the account file gives the name that goes with it.
  const ResourceFile account = ResourceFile::read(kAccountPath);
  const std::optional<Secret> name = Auth::account_holder(account.content, *password);
  if (!name) {
    static_cast<void>(agent_forget(*res));
    return std::nullopt;
  }
  if (user_ && account_name(*user_, "the user name") != *name) {
    throw Refusal{std::string(kInvalidCredentials), Refusal::Prefix::none};
  }
  lock_in_memory(*password);
  // The agent's password passed the verifier at the unlock, against these
  // very files; without one it vouches no more than a typed password.
  verifier_seen_ = !resource_known_absent(kVerifierPath);
  return Auth{std::string(*name), std::move(*password), true};
}

Auth Prompter::login() {
  // A failed look at the account file is no missing account: reading it
  // reports the error.
  if (resource_known_absent(kAccountPath)) {
    throw Refusal{std::string(kNoAccount) + std::string(kRunInit)};
  }
  // The agent answers at once, so a reader holds the files still while it
  // asks: the account it checks is the one the vault is then read beside.
  begin_reading();
  if (std::optional<Auth> held = agent_login()) return std::move(*held);
  pause_reading();
  const bool verifier = !resource_known_absent(kVerifierPath);
  verifier_seen_ = verifier;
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
  for (int attempt = 1;; ++attempt) {
    const bool last = attempt == kTries || !start_reading_;
    if (last) begin_reading();
    const std::string seen = last ? std::string() : files_seen({kAccountPath, kVerifierPath});
    Auth auth = check_login(username, password, verifier);
    if (!last) {
      begin_reading();
      if (files_seen({kAccountPath, kVerifierPath}) != seen) {
        pause_reading();
        continue;
      }
    }
    if (!auth.verified) throw Refusal{std::string(kInvalidCredentials), Refusal::Prefix::none};
    return auth;
  }
}

std::optional<Auth> Prompter::held_login() {
  if (resource_known_absent(kAccountPath)) return std::nullopt;
  begin_reading();
  std::optional<Auth> held = agent_login();
  if (!held) pause_reading();
  return held;
}

Auth Prompter::check_login(std::string username, const Secret& password, bool verifier) {
  if (username.empty() && verifier && !password.empty()) {
    // The verifier decides; the account file gives the name that goes
    // with it.
    const ResourceFile account = ResourceFile::read(kAccountPath);
    if (auto name = Auth::account_holder(account.content, password)) username = *name;
  }
  return Auth::authenticate(std::move(username), Secret(password));
}

void Prompter::reads_through(std::function<void()> start, std::function<void()> stop) {
  start_reading_ = std::move(start);
  stop_reading_ = std::move(stop);
}

void Prompter::begin_reading() {
  if (reading_ || !start_reading_) return;
  start_reading_();
  reading_ = true;
}

void Prompter::pause_reading() {
  if (!reading_) return;
  reading_ = false;
  if (stop_reading_) stop_reading_();
}

void Prompter::end_reading() {
  pause_reading();
  start_reading_ = nullptr;
  stop_reading_ = nullptr;
}

bool Prompter::key_confirmation_asks() const { return !password_fd_ && !key_vouched_for(); }

bool Prompter::key_vouched_for() const {
  // Looked at again: a verifier removed since the login vouches for
  // nothing.
  return unverified_ok_ || (verifier_seen_ && !resource_known_absent(kVerifierPath));
}

void Prompter::confirm_key(const Auth& auth, const EntryList& entries) {
  if (key_vouched_for()) return;
  if (password_fd_) throw Refusal{std::string(kUnverifiedPassword)};
  // A slip of the fingers is seldom made twice; Caps Lock is, which the
  // names show.
  if (ask_secret("Password again: ", kNoTerminalForPassword) != auth.key) {
    throw Refusal{std::string(kAnswersDiffer)};
  }
  Console& tty = terminal(kNoTerminalForPassword);
  tty.print(
      "This account has no verifier (res/auth.hash): the password is checked only as far as the "
      "user name is long.\n");
  if (entries.empty()) {
    tty.print("The vault holds no entries yet to check it against.\n");
  } else {
    tty.print("The first entries deciphered under it:\n");
    std::size_t number = 0;
    for (const EntryList::Entry e : entries) {
      if (number == kNamesShown) break;
      tty.print("  ", std::to_string(++number), "  ", Outside{e.name}, "\n");
    }
    tty.print("If these are not your names, the password is wrong: going on would garble them.\n");
  }
  tty.print("Go on? Type yes: ");
  require_yes(tty);
}

void Prompter::confirm_change(const std::function<void(Console&)>& say, std::string_view question,
                              std::string_view hint) {
  Console& tty = terminal(hint);
  say(tty);
  tty.print(question, " Type yes: ");
  require_yes(tty);
}

void Prompter::require_yes(Console& console) {
  std::string answer;
  try {
    answer = std::string(trim(console.read_line(kLineReadFailed)));
  } catch (const ExitRequest&) {
    throw Refusal{std::string(kNoAnswer)};
  }
  // With Caps Lock still on, YES is meant as well.
  if (lower(answer) != "yes") throw Refusal{std::string(kNotConfirmed)};
}

}  // namespace moltenbox
