// Lines read from a descriptor through a buffer of our own, wiped as it is
// consumed: plain lines, and lines typed at a terminal with echo and
// canonical mode off, edited as the terminal would.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/limits.hpp"
#include "base/messages.hpp"
#include "base/secret.hpp"
#include "interface/line_edit.hpp"

namespace moltenbox {

// The outcome of reading one line.
struct LineRead {
  enum class Status { line, end, error, too_long, interrupted } status = Status::end;
  Secret text;  // up to and including the line feed, if any
  int error = 0;
};

// Reads lines from a descriptor through a buffer of our own. Input read
// ahead stays buffered for the next call, whichever kind it is.
class LineReader {
 public:
  // How far a reader takes from its descriptor: ahead in large pieces (the
  // program's own input), or never past the line feed of the line it
  // returns, so that whoever reads the descriptor next (a script's next
  // command on the same pipe) gets the rest. A descriptor that can seek is
  // then read in pieces and set back to just after the line feed; any
  // other is read a byte at a time.
  enum class Take { ahead, line };

  explicit LineReader(int fd, Take take = Take::ahead) noexcept : fd_(fd), take_(take) {}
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

  // How many bytes the next read may take, and after it whether to set
  // the descriptor back behind the first line feed.
  [[nodiscard]] std::size_t read_size();
  void give_back_after_line(std::size_t from);

  int fd_;
  Take take_;
  int seekable_ = -1;  // for Take::line: unknown (-1), no (0), yes (1)
  bool ended_ = false;
  Secret buffer_;
  std::size_t start_ = 0;  // unread input is buffer_[start_, size)
};

}  // namespace moltenbox
