// Where moltenbox-cli gets its secrets and its account: lines from the
// descriptors given on the command line, the console's secret prompt at the
// terminal, and the login they make. It asks; it holds no lock (the
// session is SessionLock's, which the run takes around a verb).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "base/secret.hpp"
#include "interface/console.hpp"
#include "manager/entries.hpp"

namespace moltenbox {

class Prompter {
 public:
  // password_fd, user and unverified_ok are the global options
  // --password-fd, --user and --unverified-password-ok.
  Prompter(std::optional<int> password_fd, std::optional<std::string> user,
           bool unverified_ok = false)
      : password_fd_(password_fd), user_(std::move(user)), unverified_ok_(unverified_ok) {}
  Prompter(const Prompter&) = delete;
  Prompter& operator=(const Prompter&) = delete;
  ~Prompter();

  // One line from descriptor fd, its line feed removed, trimmed as the
  // pages trim an answer. Several reads of the same descriptor take its
  // lines in turn, and no read takes more than the line and its line feed,
  // so that whoever reads the descriptor next gets the rest. UsageError
  // when the descriptor is not open, gives no line, fails, or gives a line
  // that is not UTF-8 or too long. A terminal on fd is asked with the
  // console's secret prompt instead: prompt, and confirm for a second
  // answer when not empty (Refusal when the two differ), nothing echoed
  // and the terminal's mode put back.
  [[nodiscard]] Secret line_from(int fd, std::string_view what, std::string_view prompt,
                                 std::string_view confirm = {});

  // The terminal's console (/dev/tty), opened on first use. UsageError
  // with hint when there is none.
  [[nodiscard]] Console& terminal(std::string_view hint);

  // The descriptor of that terminal, or -1 before it is opened.
  [[nodiscard]] int terminal_descriptor() const noexcept { return tty_fd_; }

  // A secret typed at the terminal with the console's secret prompt,
  // trimmed. The end of input there is a Refusal.
  [[nodiscard]] Secret ask_secret(std::string_view prompt, std::string_view hint);

  // A new secret typed twice at the terminal; Refusal when the two differ.
  [[nodiscard]] Secret ask_new_secret(std::string_view prompt, std::string_view confirm,
                                      std::string_view hint);

  // A new master password: two lines from --password-fd (the second
  // confirms the first), else typed twice at the terminal. Refusal when
  // the two differ.
  [[nodiscard]] Secret new_master_password();

  // The master password: from --password-fd, else asked at the terminal.
  [[nodiscard]] Secret master_password();

  // The master password of another copy of the vault (what: "password of
  // the other copy"), the same way: the next line of --password-fd, else
  // asked at the terminal with prompt.
  [[nodiscard]] Secret password_of(std::string_view what, std::string_view prompt);

  // The master user name: --user, else asked at the terminal as the login
  // page asks it (UsageError with hint when there is none).
  [[nodiscard]] std::string user_name(std::string_view hint);

  // --user, as the registration keeps a name; nothing when not given.
  [[nodiscard]] std::optional<std::string> given_user() const;

  // Whether login() asks the agent first (false for --no-agent).
  void set_agent(bool use) noexcept { agent_ = use; }

  // Logs in to res's account: the password alone when the account has a
  // verifier (the user name is read from the account file), the user name
  // as well otherwise (--user, or asked at the terminal). Refusal "Invalid
  // Credentials" when the account refuses them, and when res holds no
  // account. The fatal stops of Auth::authenticate. First, unless
  // set_agent(false) or --password-fd, the password the agent holds for
  // these very account files, which asks nothing.
  [[nodiscard]] Auth login();

  // The login that the agent's password for these very account files
  // makes, as login() tries it first; nothing, and nothing asked, when the
  // agent holds none (or set_agent(false), or --password-fd). For the
  // shells' completion of entry names, which must never ask.
  [[nodiscard]] std::optional<Auth> held_login();

  // Called before entries are enciphered under auth's key (passwd, add,
  // edit, import): on an account without a verifier the account file
  // vouches only for as many bytes of the password as the user name has,
  // and a password that merely begins like the right one would garble the
  // vault for good. At the terminal the password is then asked once more
  // and the first names of entries deciphered under it are shown, until
  // "yes" is typed; from a descriptor the change goes ahead only with
  // --unverified-password-ok. Refusal otherwise. Nothing is asked when the
  // login passed the verifier, or with --unverified-password-ok.
  void confirm_key(const Auth& auth, const EntryList& entries);
  // Whether confirm_key will ask at the terminal.
  [[nodiscard]] bool key_confirmation_asks() const;

  // Asks at the terminal before a change is made: say prints what it will
  // change (outside text as Outside, so that it is escaped there), then
  // question and "Type yes: " are written and the answer is read with
  // echo. Anything but "yes" (in any case) is the Refusal "not confirmed;
  // nothing was changed", the end of input there "no answer at the
  // terminal; nothing was changed". UsageError with hint when there is no
  // terminal.
  void confirm_change(const std::function<void(Console&)>& say, std::string_view question,
                      std::string_view hint);

  // A verb that only reads holds the files still from begin_reading(),
  // which login() calls after its prompts, to end_reading(), once what it
  // needs is in memory: start() takes that hold (it may throw a Refusal),
  // stop() lets go. Nothing when not set.
  void reads_through(std::function<void()> start, std::function<void()> stop);
  void begin_reading();
  void end_reading();

 private:
  // The answer typed at console after prompt, trimmed; the end of input
  // there is a Refusal.
  [[nodiscard]] static Secret typed_at(Console& console, std::string_view prompt);

  // Reads the answer to a question that ends in "Type yes: " (written
  // already) at console: a Refusal unless it is "yes".
  static void require_yes(Console& console);

  [[nodiscard]] std::optional<Auth> agent_login();
  [[nodiscard]] bool key_vouched_for() const;

  bool agent_ = true;
  // The login with these answers, as the files are now.
  [[nodiscard]] static Auth check_login(std::string username, const Secret& password,
                                        bool verifier);
  // Lets go for now; begin_reading() takes the hold again.
  void pause_reading();

  std::optional<int> password_fd_;
  std::optional<std::string> user_;
  bool unverified_ok_;
  bool verifier_seen_ = false;  // res/auth.hash was there at the login
  std::map<int, std::unique_ptr<LineReader>> readers_;
  std::map<int, std::unique_ptr<Console>> terminals_;  // descriptors that are terminals
  int tty_fd_ = -1;
  std::unique_ptr<Console> tty_;
  std::function<void()> start_reading_;
  std::function<void()> stop_reading_;
  bool reading_ = false;
};

}  // namespace moltenbox
