/*
 * Runs the program's text screens: each one prints its prompts, reads the answers and either
 * returns them as values or shows entries held by a Manager. Printed text gathers in one shared
 * Output buffer, and read_answer() flushes it before it waits, so a question is on screen before
 * its answer is due. Answers come from one shared LineReader, so piped input read ahead for one
 * question is kept for the next. Passwords and typed passphrases take the same path with an
 * EchoOff object alive around the read. Early ends are thrown as ExitRequest for a caller to
 * catch, so destructors on the way still run.
 */
#include "interface.hpp"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iterator>
#include <new>

#include "fatal.hpp"
#include "manager.hpp"
#include "text.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kReadFailed = "Failed to read line";
// Differs from kReadFailed only by the final full stop; int_gen() passes this one for its three
// questions.
constexpr std::string_view kGenReadFailed = "Failed to read line.";
constexpr std::size_t kFlushAt = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// Standard output, buffered by us so that a long list is a few large
// writes and so that shown passphrases can be wiped after they are written.
class Output {
 public:
  Output() { buffer_.reserve(kFlushAt); }
  // Wipes without writing, so text still held here is lost unless flush_output() ran first.
  ~Output() { wipe(buffer_); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The buffer never grows past its first allocation, so no copy of what it
  // held is ever freed unwiped.
  void add(std::string_view text) {
    // With a capacity of 65536 and 65000 bytes held, a 600-byte piece would make 65600, so the
    // held text goes out first and the piece starts an empty buffer. Flushing before the size test
    // below also keeps an oversized piece behind the text that came before it.
    if (buffer_.size() + text.size() > buffer_.capacity()) flush();
    if (text.size() >= buffer_.capacity()) {
      write_out(text);
    } else {
      buffer_.append(text);
    }
  }
  void flush() noexcept {
    write_out(buffer_);
    // Must come before clear(), which sets the size to 0 and would leave nothing to wipe. The
    // bytes go even when the write failed, and clear() keeps the allocation for reuse.
    sodium_memzero(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

 private:
  static void write_out(std::string_view rest) noexcept {
    while (!rest.empty()) {
      // A write may take only part of the text; the loop then goes on from the first byte not yet
      // written.
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // standard output is gone; there is no one left to tell
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string buffer_;
};

Output& output() {
  static Output out;
  return out;
}

// Turns terminal echo off while a secret is typed, and puts back exactly the
// state it found on every way out: destruction (normal return, an exit
// request, a fatal stop) and the signals that end the program.
class EchoOff {
 public:
  EchoOff() {
    // When input is a pipe or a file, active_ stays 0 and the destructor changes nothing.
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    // Set once saved_ is filled and before the handlers go in. The handlers in turn go in before
    // echo goes off, so a signal caught at any point in between finds a valid state to put back.
    active_ = 1;
    struct sigaction sa {};
    sa.sa_handler = &EchoOff::on_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;  // the terminal still moves to the next line
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    active_ = 0;
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
      ::sigaction(kSignals[i], &old_[i], nullptr);
  }

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

  static void on_signal(int sig) {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
    static_cast<void>(::signal(sig, SIG_DFL));
    static_cast<void>(
        ::raise(sig));  // delivered when the handler returns: we die by the same signal
  }

  // Static because a signal handler receives only the signal number and no object. Only one
  // EchoOff may therefore be alive at a time: a second would overwrite saved_ with the state that
  // has echo already off.
  static inline termios saved_{};
  static inline volatile std::sig_atomic_t active_ = 0;
  struct sigaction old_[std::size(kSignals)]{};
};

LineReader& input() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

// Reads one answer line. End of input ends the program with status 0.
Secret read_answer(std::string_view fail) {
  flush_output();
  LineRead r = input().next();
  if (r.status == LineRead::Status::end) throw ExitRequest{0};
  if (r.status == LineRead::Status::error) fatal_errno(fail, r.error);
  if (!is_utf8(r.text)) fatal(fail, "stream did not contain valid UTF-8");
  // The text still ends with its line feed, if it had one, so callers trim it. The explicit move
  // is needed because a member of a local variable is not moved by a plain return.
  return std::move(r.text);
}

Secret read_secret_answer(std::string_view fail) {
  // Made before read_answer() flushes the prompt, so echo is already off when the question
  // appears, and destroyed after the line is read or an exception leaves.
  const EchoOff quiet;
  return read_answer(fail);
}

Secret trimmed(std::string_view raw) { return Secret(trim(raw)); }

// The copy is made within the same expression, while any temporary that the trimmed view points
// into is still alive.
std::string lowered_trimmed(std::string_view raw) { return std::string(trim(lower(raw))); }

void heading(std::string_view opening, std::string_view title) {
  print(opening, yellow, title, reset, " - \n");
}

}  // namespace

void print(std::string_view text) { output().add(text); }

void flush_output() noexcept { output().flush(); }

void print_saved_line() { print(green, "[Saved]", reset, "\n"); }
void print_loaded_line() { print(green, "[Loaded]", reset, "\n"); }

// Hands out one line per call and reads more only when no whole line is buffered. A negative fd_
// means the end was reached; the descriptor itself is not closed here.
LineRead LineReader::next() {
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos || (start_ < buffer_.size() && fd_ < 0)) {
      // With "ab\ncd" buffered and start_ at 0, nl is 2 and end is 3, so "ab\n" is returned and
      // start_ becomes 3. Once the input has ended, the next call returns "cd".
      const std::size_t end = nl == std::string::npos ? buffer_.size() : nl + 1;
      LineRead r{LineRead::Status::line,
                 Secret(std::string_view(buffer_).substr(start_, end - start_)), 0};
      sodium_memzero(buffer_.data() + start_, end - start_);
      start_ = end;
      // With everything consumed the buffer starts again at the front, which frees its whole
      // capacity without moving any bytes.
      if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
      }
      return r;
    }
    if (fd_ < 0) return {LineRead::Status::end, {}, 0};
    // Bytes searched already are skipped on the next pass, so a long line arriving in many reads
    // is not scanned from its start each time.
    scanned = buffer_.size();
    // Grow by hand: a reallocating std::string would free the old bytes
    // without wiping them.
    if (buffer_.capacity() - buffer_.size() < kReadChunk) {
      Secret bigger;
      // With a capacity of 65536 and 10 bytes held, only 65526 are free, so this reserves the
      // larger of 131072 and 65546. The resize() before the read then always fits without
      // reallocating.
      bigger.reserve(std::max(buffer_.capacity() * 2, buffer_.size() + kReadChunk));
      bigger.append(buffer_, start_);
      // Only unread bytes were copied, so positions shift down by start_: with start_ 3 and
      // scanned 5, the search resumes at 2. This has to happen before start_ is reset.
      scanned -= start_;
      start_ = 0;
      buffer_ = std::move(bigger);
    }
    const std::size_t used = buffer_.size();
    buffer_.resize(used + kReadChunk);
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + used, kReadChunk);
    } while (n < 0 && errno == EINTR);
    // Saved at once, since later calls may change errno.
    const int err = errno;
    // Cuts the buffer back to the bytes really read. On an error that is none, and input still
    // unread stays for a later call.
    buffer_.resize(used + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n < 0) return {LineRead::Status::error, {}, err};
    // End of input: a last line without a line feed is still a line; after
    // it, every read reports the end.
    if (n == 0) {
      fd_ = -1;
      if (start_ == buffer_.size()) return {LineRead::Status::end, {}, 0};
    }
  }
}

std::optional<std::uint32_t> parse_size(std::string_view answer) noexcept {
  if (!answer.empty() && answer.front() == '+') answer.remove_prefix(1);
  if (answer.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : answer) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so value is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. "+007" gives 7; "4294967296" and a lone "+" give nothing. Spaces
    // and line feeds are refused too, so the answer must be trimmed first.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::pair<std::string, Secret> get_credentials() {
  print("Username: \n");
  std::string username = lowered_trimmed(read_answer(kReadFailed));
  print("Password: \n");
  Secret password = trimmed(read_secret_answer(kReadFailed));
  return {std::move(username), std::move(password)};
}

std::pair<std::string, Secret> int_auth() {
  heading(" - ", " LOGIN ");
  return get_credentials();
}

std::pair<std::string, Secret> int_reg() {
  for (;;) {
    heading(" - ", " REGISTER ");
    auto credentials = get_credentials();
    print("Confirm Password: \n");
    const Secret cpassword = trimmed(read_secret_answer(kReadFailed));
    // Compared before the check for empty answers: two empty passwords match and lead to another
    // round, while an empty and a non-empty one end the program.
    if (credentials.second != cpassword) {
      print("Passwords do not match!\n");
      throw ExitRequest{0};
    }
    // An empty password cannot key the cipher and an empty user name would
    // let every password verify.
    if (credentials.first.empty() || credentials.second.empty()) {
      print("Username and password must not be empty!\n");
      continue;
    }
    return credentials;
  }
}

std::string int_welcome(std::string_view username) {
  heading("\n - ", " MOLTENBOX ");
  print("Welcome, ", cyan, username, reset, "!\n");
  print("Please select one of the following options: \n");
  print("\n", green, "1", reset, ") List passwords\n");
  print(green, "2", reset, ") View a Password\n");
  print(green, "3", reset, ") Create a Password\n");
  print(green, "4", reset, ") Generate a Password\n");
  print(green, "5", reset, ") Quit\n");
  // The answer is not checked against the menu, so the caller must handle any text, including an
  // empty one.
  return std::string(trim(read_answer(kReadFailed)));
}

GenAnswers int_gen() {
  heading("\n - ", " Password Generator ");
  print("Before we give you a password, just a few questions!\n");
  print("How long should your password be?\n");
  print("Select size[", cyan, "number", reset, "]: \n");
  const Secret raw_pass_len = read_answer(kGenReadFailed);
  print("\nWould you like numbers to be included in your password?\n");
  print("Select option[", cyan, "y", reset, "/", cyan, "n", reset, "]: \n");
  const Secret raw_pass_num = read_answer(kGenReadFailed);
  print("\nWould you like special characters to be included in your password?\n");
  print("Select option[", cyan, "y", reset, "/", cyan, "n", reset, "]: \n");
  const Secret raw_pass_spe = read_answer(kGenReadFailed);

  GenAnswers answers;
  // Parsed only after all three questions, so a bad size does not cut the screen short; it shows
  // as an empty length.
  answers.length = parse_size(trim(raw_pass_len));
  // Only a lone "y" in either case counts as yes; "yes" or an empty answer means no.
  answers.numbers = lowered_trimmed(raw_pass_num) == "y";
  answers.special = lowered_trimmed(raw_pass_spe) == "y";
  print("\n");
  return answers;
}

std::variant<NewEntry, NoEntry> int_create() {
  heading(" - ", " Create a Password ");
  print("To create a password, we need to ask you a few simple questions.\n");
  print("First, what would you like to call your Password?\n");
  print("Select ", cyan, "Name", reset, ": \n");
  const Secret raw_pass_name = read_answer(kReadFailed);
  print("\nNext, What is the username for this password?\n");
  print("Select ", cyan, "User", reset, ": \n");
  const Secret raw_pass_user = read_answer(kReadFailed);
  print("\nFinally, Would you like to use your own passphrase or a generated one?\n");
  print("Select passphrase [", cyan, "generate", reset, "/", cyan, "custom", reset, "]: \n");
  const Secret raw_pass_type = read_answer(kReadFailed);

  NewEntry entry{trimmed(raw_pass_name), trimmed(raw_pass_user), {}};
  const std::string pass_type = lowered_trimmed(raw_pass_type);
  if (pass_type == "generate") {
    const GenAnswers gen = int_gen();
    if (!gen.length) return NoEntry{kInvalidSizeLine};
    // A valid size can be as large as 4294967295, so running out of memory is treated as an
    // ordinary answer to report. Other exceptions pass through.
    try {
      entry.phrase = Manager::password_generate(*gen.length, gen.numbers, gen.special);
    } catch (const std::bad_alloc&) {
      return NoEntry{kNoMemoryLine};
    }
  } else if (pass_type == "custom") {
    print("\nEnter your custom password\n");
    print("Select ", cyan, "Passphrase", reset, ": \n");
    entry.phrase = trimmed(read_secret_answer(kReadFailed));
  } else {
    print("ERROR: Incorrect passphrase type!\n");
    throw ExitRequest{0};
  }
  return entry;
}

void int_view(const Manager& manager) {
  heading(" - ", " Password View ");
  print("What is your passwords name?\n");
  print("Select ", cyan, "Name", reset, ": \n");
  const Secret name = trimmed(read_answer(kReadFailed));
  const auto [success, pass_obj] = manager.password_view(name);
  if (!success) {
    print(red, "Failed to get password of name ", name, "!", reset, "\n");
    return;
  }
  print("\n - ", yellow, "Password", reset, ": ", cyan, pass_obj.name, reset, " - \n");
  print("Username:\t", magenta, pass_obj.user, reset, "\n");
  // The passphrase stays in the output buffer until the next flush writes and wipes it.
  print("Passphrase:\t", green, pass_obj.phrase, reset, "\n");
  print("\n");
}

void int_list(const Manager& manager) {
  heading(" - ", " All Passwords ");
  // The lines are put together in a block of our own, straight from the
  // vault, and printed a block at a time; the block is wiped at the end.
  Secret block;
  block.reserve(kFlushAt);
  // Works like Output::add(): the block is printed and wiped before it would outgrow its
  // reservation, and a piece larger than the whole block is printed directly, after the text
  // before it.
  const auto add = [&](std::string_view piece) {
    if (block.size() + piece.size() > block.capacity()) {
      print(block);
      sodium_memzero(block.data(), block.size());
      block.clear();
      if (piece.size() > block.capacity()) return print(piece);
    }
    block.append(piece);
  };
  // A 64-bit count has at most 20 digits, so to_chars() cannot run out of room. It writes no
  // terminating zero, which is why the length is taken from the end pointer.
  char number[24];
  std::size_t i = 0;
  for (const EntryList::Entry entry : manager.passwords) {
    const auto end = std::to_chars(number, number + sizeof number, ++i).ptr;
    add(green);
    add(std::string_view(number, static_cast<std::size_t>(end - number)));
    add(reset);
    add(") ");
    add(cyan);
    add(entry.name);
    add(reset);
    add("\t(");
    add(magenta);
    add(entry.user);
    add(reset);
    add(")\n");
  }
  // Prints what the last full block left over; with no entries it is empty and only the heading
  // shows.
  print(block);
}

}  // namespace moltenbox
