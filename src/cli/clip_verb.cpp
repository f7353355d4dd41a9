#include "cli/clip_verb.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/io.hpp"
#include "base/messages.hpp"
#include "base/unique_fd.hpp"
#include "cli/clipboard.hpp"
#include "cli/entry_choice.hpp"
#include "manager/manager.hpp"
#include "resource/program_path.hpp"

namespace moltenbox {
namespace {

constexpr unsigned long kDefaultSeconds = 45;  // as pass
constexpr unsigned long kMostSeconds = 86400;
// No field of a vault comes near it; a larger count is no text of ours.
constexpr std::uint64_t kMostText = std::uint64_t{1} << 30;

enum class Field { passphrase, user, name };

std::optional<std::string> variable(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

Field field_of(const Parsed& p) {
  const std::string f = p.get("field").value_or("passphrase");
  if (f == "passphrase") return Field::passphrase;
  if (f == "user") return Field::user;
  if (f == "name") return Field::name;
  throw UsageError{"--field takes passphrase, user or name, not \"" + f + "\""};
}

std::string_view field_words(Field f) {
  switch (f) {
    case Field::passphrase:
      return "passphrase";
    case Field::user:
      return "user name";
    case Field::name:
      break;
  }
  return "name";
}

std::string seconds_text(unsigned long n) {
  return std::to_string(n) + (n == 1 ? " second" : " seconds");
}

// Waits seconds on the boot clock, which counts the time the machine was
// suspended: a clipboard is not left full for longer because the lid was
// shut.
void wait_seconds(unsigned long seconds) noexcept {
  for (const clockid_t clock : {CLOCK_BOOTTIME, CLOCK_MONOTONIC}) {
    timespec until{};
    if (::clock_gettime(clock, &until) != 0) continue;
    until.tv_sec += static_cast<time_t>(seconds);
    int rc = 0;
    while ((rc = ::clock_nanosleep(clock, TIMER_ABSTIME, &until, nullptr)) == EINTR) {
    }
    if (rc == 0) return;
  }
}

// In the process left behind: the text (its size first, as 8 bytes), then
// the end of the pipe when the copy is made, or a byte when it failed.
void clear_later(int from, const Clipboard& board, Console* terminal, unsigned long seconds) {
  std::uint64_t size = 0;
  if (read_full(from, reinterpret_cast<char*>(&size), sizeof size).count != sizeof size ||
      size > kMostText) {
    return;
  }
  // Kept for the whole wait: out of the stack, in locked pages.
  Secret text;
  lock_in_memory(text);
  reserve_wiped(text, static_cast<std::size_t>(size));
  text.resize(static_cast<std::size_t>(size));
  if (read_full(from, text.data(), text.size()).count != text.size()) return;
  char failed = 0;
  if (read_some(from, &failed, 1).count != 0) return;
  ::close(from);
  wait_seconds(seconds);
  if (terminal != nullptr) {
    terminal->print(osc52_sequence({}, board.tmux));
    terminal->flush();
  } else if (holds(board, text)) {
    static_cast<void>(clear(board));
  }
}

// The process that clears the clipboard, seen from this one.
class Clearer {
 public:
  // Started now, while nothing secret is in this process's memory.
  Clearer(const Clipboard& board, Console* terminal, int terminal_fd, unsigned long seconds) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno);
    UniqueFd read_end(fds[0]);
    to_ = UniqueFd(fds[1]);
    const std::array keep = {fds[0], terminal != nullptr ? terminal_fd : fds[0]};
    const int err = start_detached(keep, [&] { clear_later(fds[0], board, terminal, seconds); });
    if (err != 0) fail(err);
  }

  // The text it is to compare with what the clipboard holds; sent before
  // the copy. Nothing for the terminal's clipboard.
  void arm(std::string_view text) {
    const std::uint64_t size = text.size();
    if (write_to_pipe(to_.get(), {reinterpret_cast<const char*>(&size), sizeof size}) != 0 ||
        write_to_pipe(to_.get(), text) != 0) {
      throw Refusal{"the process that clears the clipboard is gone" + std::string(kNothingCopied)};
    }
  }

  // The copy failed: nothing is to be cleared.
  void cancel() noexcept { static_cast<void>(write_to_pipe(to_.get(), "x")); }

  // The copy is made: its time starts now.
  void start() noexcept { static_cast<void>(to_.close()); }

 private:
  [[noreturn]] static void fail(int err) {
    throw Refusal{"cannot start the process that clears the clipboard: " +
                  std::string(std::strerror(err)) + std::string(kNothingCopied)};
  }
  UniqueFd to_;
};

std::string failure_text(const Console& out, const Clipboard& board, const HelperResult& r) {
  std::string text = board.tool;
  if (r.error != 0) {
    text += " cannot be started: " + std::string(std::strerror(r.error));
  } else if (!r.ended) {
    text += " did not finish within " + seconds_text(kHelperWait.count());
  } else {
    text += " failed (exit status " + std::to_string(r.status) + ")";
    const std::string_view said = std::string_view(r.message).substr(0, r.message.find('\n'));
    if (!said.empty()) text += ": " + out.for_error(Outside{said});
  }
  return text + std::string(kNothingCopied);
}

}  // namespace

int cmd_clip(Context& c, const Parsed& p) {
  const EntryChoice choice = entry_choice(p, 0);
  const Field field = field_of(p);
  const unsigned long seconds = p.has("timeout")
                                    ? parse_number(*p.get("timeout"), kMostSeconds, "--timeout")
                                    : kDefaultSeconds;
  // The helpers are found once, by an absolute path: the process left
  // behind runs the same ones.
  const std::string path = variable("PATH").value_or("");
  const Clipboard board = choose_clipboard(
      variable, [&path](std::string_view name) { return find_program(name, path); });
  Console* terminal = nullptr;
  if (board.kind == Clipboard::Kind::terminal) {
    try {
      terminal = &c.prompter.terminal(kNoClipboard);
    } catch (const UsageError&) {
      throw Refusal{std::string(kNoClipboard)};
    }
  }
  std::optional<Clearer> clearer;
  if (seconds > 0) clearer.emplace(board, terminal, c.prompter.terminal_descriptor(), seconds);

  const Auth auth = c.prompter.login();
  const Manager m = Manager::init(auth.key).first;
  c.prompter.end_reading();
  const std::size_t i = choose(c, m, choice, Shared::first);
  const EntryList::Entry e = m.passwords[i];
  const std::string_view text = field == Field::passphrase ? e.phrase
                                : field == Field::user     ? e.user
                                                           : e.name;
  if (text.empty()) {
    throw Refusal{"entry " + std::to_string(i + 1) + " has no " + std::string(field_words(field)) +
                  std::string(kNothingCopied)};
  }
  if (clearer) clearer->arm(terminal != nullptr ? std::string_view() : text);
  if (terminal != nullptr) {
    terminal->print(osc52_sequence(text, board.tmux));
    terminal->flush();
  } else if (const HelperResult r = copy_to(board, text); !r.ok()) {
    if (clearer) clearer->cancel();
    throw Refusal{failure_text(c.out, board, r)};
  }
  if (clearer) clearer->start();
  std::string said =
      (terminal != nullptr ? "Sent the " : "Copied the ") + std::string(field_words(field)) +
      " of " + c.out.for_error(Outside{e.name}) +
      (terminal != nullptr ? " to the terminal's clipboard (OSC 52)" : " to the clipboard");
  said += seconds > 0 ? "; it is cleared in " + seconds_text(seconds) : "; it is not cleared";
  c.out.note(said, "\n");
  return 0;
}

}  // namespace moltenbox
