#include "interface/signal_guard.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace moltenbox {
namespace {

volatile std::sig_atomic_t caught[NSIG];

// Only records the signal: everything else happens outside the handler.
extern "C" void on_signal(int sig) {
  if (sig > 0 && sig < NSIG) caught[sig] = 1;
}

}  // namespace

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

SignalTrap::SignalTrap() {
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
  // No SA_RESTART, though nothing here could be restarted by it: a
  // trapped signal is blocked except inside ppoll, which the kernel never
  // restarts after a handler ran (signal(7)). Off all the same, so that any
  // wait added later also ends when a signal comes.
  sa.sa_flags = 0;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&trapped_, sig) == 1) ::sigaction(sig, &sa, nullptr);
  }
}

SignalTrap::~SignalTrap() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&trapped_, sig) == 1) ::sigaction(sig, &dfl, nullptr);
  }
  ::pthread_sigmask(SIG_SETMASK, &wait_mask_, nullptr);
}

LineReader::Ready SignalTrap::wait_for_input(int fd) const {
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

void deliver_caught() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (caught[sig] == 0) continue;
    caught[sig] = 0;
    static_cast<void>(::raise(sig));
  }
}

QuietTerminal::QuietTerminal(int fd, const termios& found) : fd_(fd), found_(found) {
  termios quiet = found;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON);
  // A read returns at once with what there is, possibly nothing: it must
  // never block, since it runs with the signals blocked.
  quiet.c_cc[VMIN] = 0;
  quiet.c_cc[VTIME] = 0;
  ::tcsetattr(fd_, TCSANOW, &quiet);
}

QuietTerminal::~QuietTerminal() { ::tcsetattr(fd_, TCSANOW, &found_); }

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

}  // namespace moltenbox
