// Where moltenbox-cli gets its secrets and its account: lines from the
// descriptors given on the command line, the console's secret prompt at the
// terminal, and the login they make.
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

namespace moltenbox {

class Session {
 public:
  // password_fd and user are the global options --password-fd and --user.
  Session(std::optional<int> password_fd, std::optional<std::string> user)
      : password_fd_(password_fd), user_(std::move(user)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // One line from descriptor fd, its line feed removed, trimmed as the
  // pages trim an answer. Several reads of the same descriptor take its
  // lines in turn. UsageError when the descriptor is not open, gives no
  // line, fails, or gives a line that is not UTF-8 or too long.
  [[nodiscard]] Secret line_from(int fd, std::string_view what);

  // The terminal's console (/dev/tty), opened on first use. UsageError
  // with hint when there is none.
  [[nodiscard]] Console& terminal(std::string_view hint);

  // A secret typed at the terminal with the console's secret prompt,
  // trimmed. The end of input there is a Refusal.
  [[nodiscard]] Secret ask_secret(std::string_view prompt, std::string_view hint);

  // A new secret typed twice at the terminal; Refusal when the two differ.
  [[nodiscard]] Secret ask_new_secret(std::string_view prompt, std::string_view confirm,
                                      std::string_view hint);

  // The master password: from --password-fd, else asked at the terminal.
  [[nodiscard]] Secret master_password();

  // The master user name: --user, else asked at the terminal as the login
  // page asks it (UsageError with hint when there is none).
  [[nodiscard]] std::string user_name(std::string_view hint);

  // Logs in to res's account: the password alone when the account has a
  // verifier (the user name is read from the account file), the user name
  // as well otherwise (--user, or asked at the terminal). Refusal "Invalid
  // Credentials" when the account refuses them, and when res holds no
  // account. The fatal stops of Auth::authenticate.
  [[nodiscard]] Auth login();

  // A verb that only reads holds the files still from begin_reading(),
  // which login() calls after its prompts, to end_reading(), once what it
  // needs is in memory: start() takes that hold (it may throw a Refusal),
  // stop() lets go. Nothing when not set.
  void reads_through(std::function<void()> start, std::function<void()> stop);
  void begin_reading();
  void end_reading();

 private:
  // The login with these answers, as the files are now.
  [[nodiscard]] static Auth check_login(std::string username, const Secret& password,
                                        bool verifier);
  // Lets go for now; begin_reading() takes the hold again.
  void pause_reading();

  std::optional<int> password_fd_;
  std::optional<std::string> user_;
  std::map<int, std::unique_ptr<LineReader>> readers_;
  int tty_fd_ = -1;
  std::unique_ptr<Console> tty_;
  std::function<void()> start_reading_;
  std::function<void()> stop_reading_;
  bool reading_ = false;
};

}  // namespace moltenbox
