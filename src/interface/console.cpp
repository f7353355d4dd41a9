#include "interface/console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <utility>

#include "base/fatal.hpp"
#include "base/io.hpp"
#include "base/locked.hpp"
#include "base/text.hpp"
#include "interface/signal_guard.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kFlushAt = 64 * 1024;

}  // namespace

int open_standard_descriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // It gets the lowest free number, fd, as those below fd are open.
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) return errno;
    if (opened != fd) {
      const int moved = ::dup2(opened, fd);
      const int err = errno;
      ::close(opened);
      if (moved < 0) return err;
    }
  }
  return 0;
}

Console::Console(int in_fd, int out_fd, int err_fd, LineReader::Take take)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      err_fd_(err_fd),
      out_terminal_(::isatty(out_fd) == 1),
      err_terminal_(::isatty(err_fd) == 1),
      in_(in_fd, take) {
  out_.reserve(kFlushAt);
  // Shown passphrases pass through it: keep it out of swap.
  static_cast<void>(lock_pages(out_.data(), out_.capacity()));
}

Console::~Console() { wipe(out_); }

void Console::print_large(std::string_view text) {
  if (out_.size() + text.size() > out_.capacity()) flush();
  // A piece too large for the buffer goes out on its own, after what came
  // before it; the buffer never grows past its first allocation.
  if (text.size() >= out_.capacity()) {
    write_out(text);
    throw_if_output_failed();
  } else {
    out_.append(text);
  }
}

void Console::print_escaped(std::string_view text) {
  put_escaped(text, [this](std::string_view piece) { print(piece); });
}

void Console::print(OutsideLines lines) {
  if (!out_terminal_) {
    print(lines.text);
    return;
  }
  std::string_view rest = lines.text;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    std::size_t end = feed == std::string_view::npos ? rest.size() : feed;
    const std::size_t next = feed == std::string_view::npos ? rest.size() : feed + 1;
    if (end > 0 && feed != std::string_view::npos && rest[end - 1] == '\r') --end;
    print_escaped(rest.substr(0, end));
    print(rest.substr(end, next - end));
    rest.remove_prefix(next);
  }
}

std::string Console::for_error(Outside piece) const {
  return err_terminal_ ? escaped(piece.text) : std::string(piece.text);
}

void Console::flush() {
  flush_quietly();
  throw_if_output_failed();
}

void Console::flush_quietly() noexcept {
  write_out(out_);
  sodium_memzero(out_.data(), out_.size());
  out_.clear();
}

void Console::throw_if_output_failed() const {
  if (out_error_ != 0) fatal_errno(kOutputFailed, out_error_);
}

void Console::write_out(std::string_view rest) noexcept {
  // After a failure nothing more is written: the first error is the one
  // reported.
  if (out_error_ == 0) out_error_ = write_all(out_fd_, rest);
}

void Console::report(std::string_view text) noexcept {
  flush_quietly();
  // Best effort: a report is the last word, with nowhere to say that it
  // failed.
  static_cast<void>(write_all(err_fd_, text));
  static_cast<void>(write_all(err_fd_, "\n"));
}

void Console::note_pieces(const std::string_view* pieces, std::size_t n) noexcept {
  flush_quietly();
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t before;
  sigset_t pending;
  sigemptyset(&pending);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
  static_cast<void>(::sigpending(&pending));
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  // One write, so that the line is whole or missing, never cut between its
  // pieces; piece by piece only when there is no memory for it.
  int err = 0;
  try {
    std::string line;
    for (std::size_t i = 0; i < n; ++i) line.append(pieces[i]);
    err = write_all(err_fd_, line);
  } catch (const std::bad_alloc&) {
    for (std::size_t i = 0; i < n && err == 0; ++i) err = write_all(err_fd_, pieces[i]);
  }
  if (err == EPIPE && !was_pending && sigismember(&before, SIGPIPE) != 1) {
    // The one this write raised; one that was there already stays.
    const timespec now{0, 0};
    static_cast<void>(::sigtimedwait(&pipe_signal, nullptr, &now));
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

Secret Console::checked(LineRead r, std::string_view fail) {
  switch (r.status) {
    case LineRead::Status::end:
      throw ExitRequest{0};
    case LineRead::Status::error:
      fatal_errno(fail, r.error);
    case LineRead::Status::too_long:
      fatal(fail, kLineTooLong);
    case LineRead::Status::interrupted:
    case LineRead::Status::line:
      break;
  }
  if (!is_utf8(r.text)) fatal(fail, kNotUtf8Stream);
  return std::move(r.text);
}

Secret Console::read_line(std::string_view fail) {
  flush();
  return checked(in_.next(), fail);
}

Secret Console::read_secret(std::string_view prompt, std::string_view fail) {
  if (::isatty(in_fd_) == 1) return read_secret_at_terminal(prompt, fail);
  print(prompt);
  return read_line(fail);
}

Secret Console::read_secret_at_terminal(std::string_view prompt, std::string_view fail) {
  for (;;) {
    LineRead r;
    {
      const SignalTrap trap;
      termios found{};
      if (::tcgetattr(in_fd_, &found) != 0) {
        print(prompt);
        return read_line(fail);
      }
      const QuietTerminal quiet(in_fd_, found);
      print(prompt);
      flush();
      r = in_.next_edited(keys_of(found), [&] { return trap.wait_for_input(in_fd_); });
      if (r.status == LineRead::Status::line && !r.text.empty() && r.text.back() == '\n') {
        show_line_end();
      }
    }  // the terminal as found, then the default actions again (a signal
       // left pending, as by a hang-up, takes effect here)
    if (r.status != LineRead::Status::interrupted) return checked(std::move(r), fail);
    deliver_caught();
    // Still here: the signal stopped the process and it was continued, so
    // the prompt starts again.
  }
}

void Console::show_line_end() noexcept {
  // What ECHONL would show; the terminal turns it into its own line end.
  const int flags = ::fcntl(in_fd_, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
    // Best effort. A cast to void does not silence the fortified write's
    // warn_unused_result in GCC, so the result is named instead.
    [[maybe_unused]] const ssize_t shown = ::write(in_fd_, "\n", 1);
    return;
  }
  char name[256];
  if (::ttyname_r(in_fd_, name, sizeof name) != 0) return;
  const int fd = ::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t shown = ::write(fd, "\n", 1);
  ::close(fd);
}

}  // namespace moltenbox
