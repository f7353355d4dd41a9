// The guard around a secret read at a terminal: the signals that would end
// or stop the program are trapped, echo and canonical mode are off, and on
// every way out the terminal is put back before a trapped signal takes its
// default action.
#pragma once

#include <signal.h>
#include <termios.h>

#include "interface/line_edit.hpp"
#include "interface/line_reader.hpp"

namespace moltenbox {

// Whether the default action of signal sig ends or stops the process: every
// signal but those ignored by default (SIGCHLD, SIGURG, SIGWINCH) and
// SIGCONT; SIGKILL and SIGSTOP included, though nothing can catch them. The
// real-time signals end it. False for a number that is not a signal.
[[nodiscard]] bool default_ends_or_stops(int sig) noexcept;

// While alive, every signal whose default action ends or stops the process
// and that still has that action is caught (only recorded) and blocked,
// except while wait_for_input() waits. Destruction puts the default actions
// and the mask back. A signal ignored or handled by whoever started us
// stays so.
class SignalTrap {
 public:
  SignalTrap();
  SignalTrap(const SignalTrap&) = delete;
  SignalTrap& operator=(const SignalTrap&) = delete;
  ~SignalTrap();

  // Waits until fd has input, with the trapped signals open meanwhile and
  // only then, so that a handler runs only here and always cuts the wait
  // short: interrupted when a signal came (or a read from the background
  // would have stopped us), hangup when the terminal hung up.
  [[nodiscard]] LineReader::Ready wait_for_input(int fd) const;

 private:
  sigset_t trapped_{};
  sigset_t wait_mask_{};
};

// Sends each signal the trap recorded again, now with its default action:
// the process ends, or stops and returns from here once continued.
void deliver_caught();

// Echo and canonical mode off on fd while alive, reads never blocking; the
// state found is put back on every way out. Made while a SignalTrap lives,
// which also lets a background process restore the terminal without
// SIGTTOU.
class QuietTerminal {
 public:
  QuietTerminal(int fd, const termios& found);
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
  ~QuietTerminal();

 private:
  int fd_;
  termios found_;
};

// The terminal's own editing characters, as its settings t give them.
[[nodiscard]] LineKeys keys_of(const termios& t);

}  // namespace moltenbox
