#include "console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "fatal.hpp"
#include "locked.hpp"
#include "text.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kFirstLine = 256;

volatile std::sig_atomic_t caught[NSIG];

// Only records the signal: everything else happens outside the handler.
extern "C" void on_signal(int sig) {
  if (sig > 0 && sig < NSIG) caught[sig] = 1;
}

// While alive, every trapped signal that still has its default action is
// caught by on_signal and blocked, except while the reader waits with
// wait_mask(). Destruction puts the default actions and the mask back.
class SignalTrap {
 public:
  SignalTrap() {
    sigemptyset(&trapped_);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP || !default_ends_or_stops(sig)) continue;
      // A signal ignored or handled by whoever started us stays so; the C
      // library's own signals (between SIGSYS and SIGRTMIN) fail here.
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 &&
          old.sa_handler == SIG_DFL) {
        sigaddset(&trapped_, sig);
      }
    }
    ::pthread_sigmask(SIG_BLOCK, &trapped_, &wait_mask_);
    struct sigaction sa {};
    sa.sa_handler = &on_signal;
    sa.sa_mask = trapped_;
    sa.sa_flags = 0;  // no SA_RESTART: a wait must end when a signal comes
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&trapped_, sig) == 1) ::sigaction(sig, &sa, nullptr);
    }
  }
  SignalTrap(const SignalTrap&) = delete;
  SignalTrap& operator=(const SignalTrap&) = delete;
  ~SignalTrap() {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&trapped_, sig) == 1) ::sigaction(sig, &dfl, nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &wait_mask_, nullptr);
  }

  // Waits until fd has input, with the trapped signals open meanwhile and
  // only then, so that a handler runs only here and always cuts the wait
  // short.
  [[nodiscard]] LineReader::Ready wait_for_input(int fd) const {
    for (;;) {
      // A read from the background would fail with EIO while the signals
      // are blocked: stop as the terminal would have stopped us, before
      // ppoll, which returns at once without a signal when keys were typed.
      const pid_t foreground = ::tcgetpgrp(fd);
      if (foreground > 0 && foreground != ::getpgrp() && sigismember(&trapped_, SIGTTIN) == 1) {
        caught[SIGTTIN] = 1;
        return LineReader::Ready::interrupted;
      }
      pollfd p{fd, POLLIN, 0};
      const int r = ::ppoll(&p, 1, nullptr, &wait_mask_);
      if (r < 0 && errno == EINTR) return LineReader::Ready::interrupted;
      // A hung-up terminal is ready for ever (POLLIN with POLLHUP): taken
      // as input, its read of nothing would be retried without end, and a
      // signal sent meanwhile stays blocked, since ppoll puts the mask back
      // whenever it returns with a ready descriptor.
      if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return LineReader::Ready::hangup;
      }
      if (r != 0) return LineReader::Ready::input;
    }
  }

 private:
  sigset_t trapped_{};
  sigset_t wait_mask_{};
};

// Sends each recorded signal again, now with its default action: the
// process ends, or stops and returns from here once continued.
void deliver_caught() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (caught[sig] == 0) continue;
    caught[sig] = 0;
    static_cast<void>(::raise(sig));
  }
}

// Echo and canonical mode off while alive; the state found is put back on
// every way out. Signals are trapped (and so blocked) meanwhile, which also
// lets a background process restore the terminal without SIGTTOU.
class QuietTerminal {
 public:
  QuietTerminal(int fd, const termios& found) : fd_(fd), found_(found) {
    termios quiet = found;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON);
    // A read returns at once with what there is, possibly nothing: it must
    // never block, since it runs with the signals blocked.
    quiet.c_cc[VMIN] = 0;
    quiet.c_cc[VTIME] = 0;
    ::tcsetattr(fd_, TCSANOW, &quiet);
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
  ~QuietTerminal() { ::tcsetattr(fd_, TCSANOW, &found_); }

 private:
  int fd_;
  termios found_;
};

LineKeys keys_of(const termios& t) {
  LineKeys k;
  k.erase = t.c_cc[VERASE];
  k.kill = t.c_cc[VKILL];
  k.end_of_file = t.c_cc[VEOF];
  k.end_of_line = t.c_cc[VEOL];
  k.end_of_line2 = t.c_cc[VEOL2];
  if ((t.c_lflag & IEXTEN) != 0) {
    k.word_erase = t.c_cc[VWERASE];
    k.literal_next = t.c_cc[VLNEXT];
  }
  k.utf8 = (t.c_iflag & IUTF8) != 0;
  return k;
}

bool is_key(unsigned char key, unsigned char c) { return key != 0 && key == c; }

// Whether fd reports a hang-up now: a terminal whose other end closed (its
// read may fail with EIO for a moment before it reports the end).
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

bool is_word_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         c >= 0x80;
}

void append_byte(Secret& line, unsigned char c) {
  if (line.size() == line.capacity()) reserve_wiped(line, line.capacity() * 2);
  line.push_back(static_cast<char>(c));
}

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

bool default_ends_or_stops(int sig) noexcept {
  if (sig <= 0 || sig >= NSIG) return false;
  switch (sig) {
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
    case SIGCONT:
      return false;
    default:
      return true;
  }
}

bool edit_line(Secret& line, unsigned char c, const LineKeys& keys, bool& literal) {
  if (literal) {
    literal = false;
    append_byte(line, c);
    return false;
  }
  if (c == '\n' || is_key(keys.end_of_line, c) || is_key(keys.end_of_line2, c)) {
    append_byte(line, c);
    return true;
  }
  if (is_key(keys.literal_next, c)) {
    literal = true;
  } else if (is_key(keys.erase, c)) {
    // Bytes taken off stay in the spare capacity, which a Secret wipes.
    while (!line.empty()) {
      const auto last = static_cast<unsigned char>(line.back());
      line.pop_back();
      if (!keys.utf8 || (last & 0xC0) != 0x80) break;
    }
  } else if (is_key(keys.word_erase, c)) {
    // As the terminal does it: what is not a word, then the word before it.
    bool seen_word = false;
    while (!line.empty()) {
      const bool word = is_word_byte(static_cast<unsigned char>(line.back()));
      if (!word && seen_word) break;
      seen_word = seen_word || word;
      line.pop_back();
    }
  } else if (is_key(keys.kill, c)) {
    line.clear();
  } else {
    append_byte(line, c);
  }
  return false;
}

LineRead::Status LineReader::fill(const Wait& wait, int& error) {
  // Keep the unread input at the front, then make room for one chunk; the
  // buffer only grows by hand, so no unwiped copy is ever freed.
  if (start_ > 0) {
    const std::size_t unread = buffer_.size() - start_;
    std::memmove(buffer_.data(), buffer_.data() + start_, unread);
    sodium_memzero(buffer_.data() + unread, start_);
    buffer_.resize(unread);
    start_ = 0;
  }
  if (buffer_.capacity() - buffer_.size() < kReadChunk) {
    reserve_wiped(buffer_, std::max(buffer_.capacity() * 2, buffer_.size() + kReadChunk));
  }
  const std::size_t used = buffer_.size();
  buffer_.resize(used + kReadChunk);
  for (;;) {
    const Ready ready = wait ? wait() : Ready::input;
    if (ready == Ready::interrupted) {
      buffer_.resize(used);
      return LineRead::Status::interrupted;
    }
    const ssize_t n = ::read(fd_, buffer_.data() + used, kReadChunk);
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    if (n == 0 && wait && ready != Ready::hangup) continue;  // nothing yet
    if (n < 0 && err == EIO && (ready == Ready::hangup || hung_up(fd_))) {
      buffer_.resize(used);
      return LineRead::Status::end;
    }
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      // Input left non-blocking by whoever started us: wait for it.
      if (!wait) {
        pollfd p{fd_, POLLIN, 0};
        static_cast<void>(::poll(&p, 1, -1));
      }
      continue;
    }
    buffer_.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0) {
      error = err;
      return LineRead::Status::error;
    }
    if (n == 0) return LineRead::Status::end;
    return LineRead::Status::line;
  }
}

LineRead LineReader::next() {
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos || (ended_ && start_ < buffer_.size())) {
      const std::size_t end = nl == std::string::npos ? buffer_.size() : nl + 1;
      const std::size_t length = nl == std::string::npos ? end - start_ : nl - start_;
      if (length > kMaxLine) return {LineRead::Status::too_long, {}, 0};
      LineRead r{LineRead::Status::line,
                 Secret(std::string_view(buffer_).substr(start_, end - start_)), 0};
      sodium_memzero(buffer_.data() + start_, end - start_);
      start_ = end;
      return r;
    }
    if (ended_) return {LineRead::Status::end, {}, 0};
    if (buffer_.size() - start_ > kMaxLine) return {LineRead::Status::too_long, {}, 0};
    scanned = buffer_.size() - start_;  // fill() moves the unread input to the front
    int error = 0;
    const LineRead::Status got = fill({}, error);
    if (got == LineRead::Status::error) return {got, {}, error};
    // End of input: a last line without a line feed is still a line; after
    // it, every read reports the end.
    if (got == LineRead::Status::end) ended_ = true;
  }
}

LineRead LineReader::next_edited(const LineKeys& keys, const Wait& wait) {
  Secret line;
  reserve_wiped(line, kFirstLine);
  bool literal = false;
  for (;;) {
    while (start_ < buffer_.size()) {
      const auto c = static_cast<unsigned char>(buffer_[start_]);
      buffer_[start_++] = '\0';  // consumed input is wiped at once
      if (!literal && is_key(keys.end_of_file, c)) {
        // As on a terminal line: the end of input only at the start.
        if (!line.empty()) continue;
        ended_ = true;
        return {LineRead::Status::end, {}, 0};
      }
      if (edit_line(line, c, keys, literal)) return {LineRead::Status::line, std::move(line), 0};
      if (line.size() > kMaxLine) return {LineRead::Status::too_long, {}, 0};
    }
    // A line cut short by the end of input (at a terminal, a hang-up) is
    // no answer: half a password must not log in or be stored.
    if (ended_) return {LineRead::Status::end, {}, 0};
    int error = 0;
    const LineRead::Status got = fill(wait, error);
    if (got == LineRead::Status::end) ended_ = true;
    if (got == LineRead::Status::error || got == LineRead::Status::interrupted) {
      return {got, {}, error};
    }
  }
}

Console::Console(int in_fd, int out_fd, int err_fd)
    : in_fd_(in_fd), out_fd_(out_fd), err_fd_(err_fd), in_(in_fd) {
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
  while (out_error_ == 0 && !rest.empty()) {
    const ssize_t n = ::write(out_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{out_fd_, POLLOUT, 0};
      static_cast<void>(::poll(&p, 1, -1));
      continue;
    }
    if (n < 0) {
      out_error_ = errno;
    } else if (n == 0) {
      out_error_ = EIO;  // a write that takes nothing would be retried for ever
    } else {
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
}

void Console::report(std::string_view text) noexcept {
  flush_quietly();
  const auto put = [this](std::string_view rest) {
    while (!rest.empty()) {
      const ssize_t n = ::write(err_fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  put(text);
  put("\n");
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
  if (!is_utf8(r.text)) fatal(fail, "stream did not contain valid UTF-8");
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
