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
// - Text from outside the program (a vault, an import file) is printed as
//   Outside{text}: when the output descriptor is a terminal its control
//   characters are shown escaped (escape_first in text.hpp), so a name can
//   neither move the cursor, retitle the window nor set the clipboard;
//   written anywhere else its bytes go out as they are. The program's own
//   text, colours included, always goes out as it is. Whether each
//   descriptor is a terminal is asked once, when the console is made.
// - note() writes what a change did to the error descriptor, once it is
//   made: a failure to write it changes nothing (see below).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/messages.hpp"
#include "base/secret.hpp"
#include "interface/line_reader.hpp"

namespace moltenbox {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later takes one of their numbers (and is read
// as input, or written with output or a fatal stop's text). Call before
// anything else opens a descriptor. Returns 0, or the errno of the failure.
[[nodiscard]] int open_standard_descriptors() noexcept;

// A piece of text from outside the program, for Console::print.
struct Outside {
  std::string_view text;
};

// Whole lines of a file made of outside text, an export's records: at a
// terminal each line is escaped but its own end (a line feed, or a carriage
// return and a line feed) goes out as it is, so the records stay lines.
struct OutsideLines {
  std::string_view text;
};

class Console {
 public:
  // take says how far input is read ahead (LineReader::Take).
  Console(int in_fd, int out_fd, int err_fd, LineReader::Take take = LineReader::Take::ahead);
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

  // Text from outside: escaped at a terminal, as it is elsewhere.
  void print(Outside piece) {
    if (out_terminal_) {
      print_escaped(piece.text);
    } else {
      print(piece.text);
    }
  }

  void print(OutsideLines lines);

  // Several pieces in order: the program's own text, and Outside pieces.
  template <class First, class Second, class... Rest>
  void print(const First& first, const Second& second, const Rest&... rest) {
    print_piece(first);
    print_piece(second);
    (print_piece(rest), ...);
  }

  // Whether the output descriptor is a terminal.
  [[nodiscard]] bool at_terminal() const noexcept { return out_terminal_; }

  // Text from outside, for a message to the error descriptor: escaped when
  // that is a terminal, else as it is. Not for secrets (the copy is not
  // wiped).
  [[nodiscard]] std::string for_error(Outside piece) const;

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

  // Flushes the output as report() does, then writes the pieces, as they
  // are, to the error descriptor: the word that a change is made, which
  // must not turn into a failure after the fact. Best effort: a write that
  // fails (a full disk, a closed pipe) is let go, and the SIGPIPE of a
  // closed pipe is held back and dropped.
  template <class... Pieces>
  void note(std::string_view first, const Pieces&... rest) noexcept {
    std::string_view pieces[] = {first, std::string_view(rest)...};
    note_pieces(pieces, sizeof...(rest) + 1);
  }

 private:
  template <class Piece>
  void print_piece(const Piece& piece) {
    if constexpr (std::is_same_v<Piece, Outside>) {
      print(piece);
    } else {
      print(std::string_view(piece));
    }
  }
  // print() for a piece that does not fit in what is left of the buffer.
  void print_large(std::string_view text);
  void print_escaped(std::string_view text);
  // Writes rest whole; on failure records the error in out_error_, and
  // after one writes nothing more.
  void write_out(std::string_view rest) noexcept;
  void flush_quietly() noexcept;
  void note_pieces(const std::string_view* pieces, std::size_t n) noexcept;
  void throw_if_output_failed() const;
  [[nodiscard]] Secret checked(LineRead r, std::string_view fail);
  [[nodiscard]] Secret read_secret_at_terminal(std::string_view prompt, std::string_view fail);
  void show_line_end() noexcept;

  int in_fd_;
  int out_fd_;
  int err_fd_;
  bool out_terminal_;
  bool err_terminal_;
  std::string out_;
  int out_error_ = 0;  // errno of the write to out_fd_ that failed
  LineReader in_;
};

}  // namespace moltenbox
