// The console: the one piece that owns the terminal and every signal.
//
// A Console wraps three descriptors (the program uses 0, 1 and 2) and gives
// the screens exactly what they need:
// - print() buffers output and writes it in large pieces. The buffer is
//   flushed before every read of an answer, before anything reaches the
//   error descriptor and at the end. It never reallocates and is wiped after
//   every flush, so shown passphrases do not linger in it. A write that
//   fails (a full disk, an I/O error, a closed pipe when SIGPIPE is ignored)
//   is the fatal stop kOutputFailed: output cut short is never passed off as
//   a whole run. SIGPIPE keeps its action, so a closed pipe otherwise ends
//   the program by that signal as usual.
// - read_line() reads one answer line with read(2) into a buffer of our own,
//   which is wiped as it is consumed. A descriptor left non-blocking is
//   waited on with poll(2). A line longer than kMaxLine bytes, a read error
//   or a line that is not UTF-8 is the screen's fatal stop; the end of input
//   ends the program with status 0. A terminal that hangs up (its window
//   closed) is the end of input, whether the read reports nothing or EIO.
// - read_secret() does the same for a password or passphrase. When input is
//   a terminal, nothing typed is echoed: the line is read with echo and
//   canonical mode off (so the terminal's 4095-byte line limit does not cut
//   it), the terminal's own erase, word-erase, kill, literal-next and
//   end-of-file characters are honoured, and the line end is shown as the
//   terminal would with ECHONL. Every catchable signal whose default action
//   ends or stops the process (default_ends_or_stops) and that is not
//   ignored or handled already is caught meanwhile: the terminal state found
//   at the start is put back, then the signal takes its default action.
//   After a stop (Ctrl-Z) and continue, echo goes off again, the prompt is
//   written again and the line typed from then on is the answer. A hang-up
//   ends the wait at once: the terminal is put back as far as it still can
//   be, a signal that came meanwhile takes its default action, and otherwise
//   it is the end of input. When input is not a terminal nothing of this
//   happens and the bytes written are the same.
// - report() writes the text of a fatal stop to the error descriptor.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "secret.hpp"

namespace moltenbox {

// The longest answer line, line feed excluded: 1 MiB. Far above any name or
// password a person types or pastes, and small enough that input which never
// ends a line (a device, a runaway pipe) stops in bounded memory.
inline constexpr std::size_t kMaxLine = 1024 * 1024;

// The description of the fatal stop for a line longer than kMaxLine.
inline constexpr std::string_view kLineTooLong = "line too long";

// The fatal stop for a write to standard output that failed.
inline constexpr std::string_view kOutputFailed = "Failed writing to standard output";

// The fatal stop for a closed standard descriptor that /dev/null cannot be
// opened on.
inline constexpr std::string_view kNoDevNull = "Failed to open /dev/null";

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later takes one of their numbers (and is read
// as input, or written with output or a fatal stop's text). Call before
// anything else opens a descriptor. Returns 0, or the errno of the failure.
[[nodiscard]] int open_standard_descriptors() noexcept;

// Whether the default action of signal sig ends or stops the process: every
// signal but those ignored by default (SIGCHLD, SIGURG, SIGWINCH) and
// SIGCONT; SIGKILL and SIGSTOP included, though nothing can catch them. The
// real-time signals end it. False for a number that is not a signal.
[[nodiscard]] bool default_ends_or_stops(int sig) noexcept;

// The outcome of reading one line.
struct LineRead {
  enum class Status { line, end, error, too_long, interrupted } status = Status::end;
  Secret text;  // up to and including the line feed, if any
  int error = 0;
};

// How a terminal line is edited while it is read with canonical mode off:
// the terminal's own special characters, 0 when disabled.
struct LineKeys {
  unsigned char erase = 0;
  unsigned char word_erase = 0;
  unsigned char kill = 0;
  unsigned char end_of_file = 0;
  unsigned char literal_next = 0;
  unsigned char end_of_line = 0;
  unsigned char end_of_line2 = 0;
  bool utf8 = true;  // erase removes a whole UTF-8 character
};

// Applies one typed byte to a line being edited. Returns true when the byte
// ends the line (a line feed or an end-of-line character, appended to line).
// literal is the pending literal-next state. Pure: no I/O.
[[nodiscard]] bool edit_line(Secret& line, unsigned char c, const LineKeys& keys, bool& literal);

// Reads lines from a descriptor through a buffer of our own. Input read
// ahead stays buffered for the next call, whichever kind it is.
class LineReader {
 public:
  explicit LineReader(int fd) noexcept : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, up to and including its line feed; a last line without
  // one is still a line. too_long when no line feed comes within
  // kMaxLine + 1 bytes.
  [[nodiscard]] LineRead next();

  // The next line as typed at a terminal in non-canonical mode, edited with
  // keys. The end-of-file character on an empty line is the end of input;
  // a line the end of input cuts short is dropped.
  // wait, when given, is called before each read and waits for input: the
  // descriptor then never blocks in read(2) (a terminal in this mode may
  // hand over nothing, as when it flushed its input at a suspend key), and a
  // read of nothing is the end of input only after a hang-up. When wait says
  // interrupted, so is the read, with the partial line dropped and wiped.
  enum class Ready { input, hangup, interrupted };
  using Wait = std::function<Ready()>;
  [[nodiscard]] LineRead next_edited(const LineKeys& keys, const Wait& wait = {});

 private:
  // Reads more input into the buffer: line when some came, otherwise the
  // status to report (end, error or interrupted), with error set.
  [[nodiscard]] LineRead::Status fill(const Wait& wait, int& error);

  int fd_;
  bool ended_ = false;
  Secret buffer_;
  std::size_t start_ = 0;  // unread input is buffer_[start_, size)
};

class Console {
 public:
  Console(int in_fd, int out_fd, int err_fd);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Appends text to the output buffer, writing it out when it grows large.
  // Inline for the common case, a piece that fits: a long list prints a
  // dozen pieces an entry.
  void print(std::string_view text) {
    if (out_.size() + text.size() < out_.capacity()) {
      out_.append(text);
    } else {
      print_large(text);
    }
  }

  template <class... Pieces>
  void print(std::string_view first, const Pieces&... rest) {
    print(first);
    (print(std::string_view(rest)), ...);
  }

  // Writes the output buffer out and wipes it. Fatal stop kOutputFailed
  // when a write fails; from then on output is dropped.
  void flush();

  // One answer line, raw (untrimmed). Flushes first. Ends the program with
  // status 0 at the end of input; fatal stop with fail on a read error, a
  // line that is not UTF-8 or a line longer than kMaxLine.
  [[nodiscard]] Secret read_line(std::string_view fail);

  // Prints prompt and reads one secret line as above, with nothing echoed
  // when input is a terminal (see the top of this file).
  [[nodiscard]] Secret read_secret(std::string_view prompt, std::string_view fail);

  // Flushes the output (unless writing it failed already), then writes text
  // and a line feed to the error descriptor.
  void report(std::string_view text) noexcept;

 private:
  // print() for a piece that does not fit in what is left of the buffer.
  void print_large(std::string_view text);
  // Writes rest whole; on failure records the error in out_error_, and
  // after one writes nothing more.
  void write_out(std::string_view rest) noexcept;
  void flush_quietly() noexcept;
  void throw_if_output_failed() const;
  [[nodiscard]] Secret checked(LineRead r, std::string_view fail);
  [[nodiscard]] Secret read_secret_at_terminal(std::string_view prompt, std::string_view fail);
  void show_line_end() noexcept;

  int in_fd_;
  int out_fd_;
  int err_fd_;
  std::string out_;
  int out_error_ = 0;  // errno of the write to out_fd_ that failed
  LineReader in_;
};

}  // namespace moltenbox
