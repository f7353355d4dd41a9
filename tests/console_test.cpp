// The console's pure pieces and its line reader on real pipes: line editing
// as a terminal does it, the signals a secret prompt traps, the line bound in
// bounded memory, a non-blocking descriptor that is waited on, a terminal
// whose other end is gone, and secrets that leave no copy when moved or
// grown.
#include "console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "secret.hpp"

namespace moltenbox {
namespace {

// The keys of a usual Linux terminal: DEL erases, ^W, ^U, ^D, ^V.
LineKeys usual_keys() {
  LineKeys k;
  k.erase = 0x7f;
  k.word_erase = 0x17;
  k.kill = 0x15;
  k.end_of_file = 0x04;
  k.literal_next = 0x16;
  return k;
}

// Feeds typed bytes to edit_line; returns the line once it ends, or what is
// left with a trailing "|" when no line end came.
std::string typed(std::string_view keys, LineKeys k = usual_keys()) {
  Secret line;
  bool literal = false;
  for (const char c : keys) {
    if (edit_line(line, static_cast<unsigned char>(c), k, literal)) return std::string(line);
  }
  return std::string(line) + "|";
}

TEST(EditLine, TerminalKeys) {
  struct Case {
    std::string_view keys;
    std::string_view line;
  };
  const Case cases[] = {
      {"secret\n", "secret\n"},
      {"secreX\x7ft\n", "secret\n"},
      {"\x7f\x7fok\n", "ok\n"},  // erase on an empty line does nothing
      {"caf\xc3\xa9\x7f"
       "e\n",
       "cafe\n"},                             // erase takes a whole UTF-8 character
      {"\xf0\x9f\x94\x91\x7fk\n", "k\n"},     // four bytes at once
      {"one two\x17three\n", "one three\n"},  // word erase keeps the blank before
      {"one two  \x17\n", "one \n"},          // trailing blanks go with the word
      {"a-b.c\x17\n", "a-b.\n"},              // a word is letters, digits and _
      {"wrong\x15right\n", "right\n"},        // kill
      {"a\x16\x7f"
       "b\n",
       "a\x7f"
       "b\n"},  // literal next keeps DEL
      {"a\x16\x15\x16\n"
       "b\n",
       "a\x15\nb\n"},  // ... the kill and a line feed too
      {"no end", "no end|"},
      {"tab\tand space \n", "tab\tand space \n"},  // white space is the trimmer's business
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.keys));
    EXPECT_EQ(typed(c.keys), c.line);
  }
}

TEST(EditLine, DisabledKeysAreOrdinaryAndEndOfLineKeysEnd) {
  LineKeys none;  // every key disabled
  EXPECT_EQ(typed("a\x7f\x17\x15\n", none), "a\x7f\x17\x15\n");
  LineKeys eol = usual_keys();
  eol.end_of_line = ';';
  EXPECT_EQ(typed("ab;cd\n", eol), "ab;");
  LineKeys bytes = usual_keys();
  bytes.utf8 = false;  // a terminal without IUTF8 erases one byte
  EXPECT_EQ(typed("\xc3\xa9\x7f\n", bytes), "\xc3\n");
}

TEST(DefaultEndsOrStops, OnlyTheIgnoredAndContinueSignalsAreLeftOut) {
  struct Case {
    int sig;
    bool ends_or_stops;
  };
  const Case cases[] = {
      {SIGCHLD, false}, {SIGURG, false},   {SIGWINCH, false}, {SIGCONT, false}, {SIGHUP, true},
      {SIGTRAP, true},  {SIGSTKFLT, true}, {SIGIO, true},     {SIGPWR, true},   {SIGSYS, true},
      {SIGXFSZ, true},  {SIGTSTP, true},   {SIGTTIN, true},   {SIGKILL, true},  {SIGRTMIN, true},
      {SIGRTMAX, true}, {0, false},        {NSIG, false},     {-1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(default_ends_or_stops(c.sig), c.ends_or_stops);
  }
}

// A pipe whose write end is filled by a child process, so that the reader
// sees the data arrive as a terminal or a shell would send it.
class Feed {
 public:
  explicit Feed(std::string data, int delay_ms = 0, bool nonblocking = false) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_ = fds[0];
    if (nonblocking) ::fcntl(read_, F_SETFL, ::fcntl(read_, F_GETFL) | O_NONBLOCK);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(read_);
      if (delay_ms > 0) ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
      std::string_view rest = data;
      while (!rest.empty()) {
        const ssize_t n = ::write(fds[1], rest.data(), rest.size());
        if (n <= 0) ::_exit(1);
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::_exit(0);
    }
    ::close(fds[1]);
  }
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed() {
    ::close(read_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] int fd() const { return read_; }

 private:
  int read_ = -1;
  pid_t pid_ = -1;
};

TEST(LineReader, LinesTypedAheadStayForTheNextRead) {
  Feed feed("first\nsecond\nlast without end");
  LineReader reader(feed.fd());
  EXPECT_EQ(reader.next().text, "first\n");
  LineRead edited = reader.next_edited(usual_keys());
  EXPECT_EQ(edited.status, LineRead::Status::line);
  EXPECT_EQ(edited.text, "second\n");
  EXPECT_EQ(reader.next().text, "last without end");
  EXPECT_EQ(reader.next().status, LineRead::Status::end);
  EXPECT_EQ(reader.next().status, LineRead::Status::end);
}

TEST(LineReader, EndOfFileKeyOnlyAtTheStartOfALine) {
  Feed feed(
      "ab\x04"
      "c\n\x04more\n");
  LineReader reader(feed.fd());
  EXPECT_EQ(reader.next_edited(usual_keys()).text, "abc\n");
  EXPECT_EQ(reader.next_edited(usual_keys()).status, LineRead::Status::end);
}

// At a terminal the end of input after part of a line is a hang-up: the
// part is no answer.
TEST(LineReader, EditedLineCutShortByTheEndIsDropped) {
  Feed feed("half-typ");
  LineReader reader(feed.fd());
  const LineRead r = reader.next_edited(usual_keys());
  EXPECT_EQ(r.status, LineRead::Status::end);
  EXPECT_EQ(r.text, "");
}

TEST(LineReader, LongestLineIsAcceptedOneMoreByteIsNot) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited" : "plain");
    const std::string longest(kMaxLine, 'x');
    Feed ok(longest + "\n" + longest + "y\n");
    LineReader reader(ok.fd());
    const auto read = [&] { return edited ? reader.next_edited(usual_keys()) : reader.next(); };
    const LineRead first = read();
    EXPECT_EQ(first.status, LineRead::Status::line);
    EXPECT_EQ(first.text.size(), kMaxLine + 1);
    EXPECT_EQ(read().status, LineRead::Status::too_long);
  }
}

TEST(LineReader, InputThatNeverEndsALineStopsInBoundedMemory) {
  // Far more than the bound and never a line feed, as from /dev/zero.
  const int zero = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  LineReader reader(zero);
  EXPECT_EQ(reader.next().status, LineRead::Status::too_long);
  ::close(zero);
}

TEST(LineReader, NonBlockingInputIsWaitedFor) {
  Feed feed("late\n", 200, /*nonblocking=*/true);
  LineReader reader(feed.fd());
  const LineRead r = reader.next();
  EXPECT_EQ(r.status, LineRead::Status::line) << std::strerror(r.error);
  EXPECT_EQ(r.text, "late\n");
}

TEST(LineReader, ReadErrorIsReported) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  LineReader reader(fds[1]);  // the write end cannot be read
  const LineRead r = reader.next();
  EXPECT_EQ(r.status, LineRead::Status::error);
  EXPECT_EQ(r.error, EBADF);
  ::close(fds[0]);
  ::close(fds[1]);
}

// A terminal whose other end is gone fails its reads with EIO while it
// reports the hang-up: that is the end of input, not a read error. The
// master side of a pseudo-terminal whose terminal side closed is one.
TEST(LineReader, ReadFailingAfterAHangUpIsTheEndOfInput) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited" : "plain");
    int master = -1, terminal = -1;
    ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    ::close(terminal);
    LineReader reader(master);
    const LineRead r =
        edited ? reader.next_edited(usual_keys(), [] { return LineReader::Ready::input; })
               : reader.next();
    EXPECT_EQ(r.status, LineRead::Status::end) << std::strerror(r.error);
    ::close(master);
  }
}

bool all_zero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != '\0') return false;
  }
  return true;
}

TEST(Secret, WipeZeroesTheWholeBuffer) {
  std::string s(100, 'k');
  s.resize(10);  // the spare capacity still holds old bytes
  const char* p = s.data();
  const std::size_t capacity = s.capacity();
  wipe(s);
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(all_zero(p, capacity));
}

TEST(Secret, MovingLeavesNoCopyBehind) {
  for (const std::size_t n : {std::size_t{5}, std::size_t{200}}) {  // inline and heap
    SCOPED_TRACE(n);
    Secret from(std::string(n, 's'));
    const char* inline_or_heap = from.data();
    const std::size_t capacity = from.capacity();
    const Secret to(std::move(from));
    EXPECT_EQ(to, std::string(n, 's'));
    // A short string's bytes stay in the source's inline buffer unless wiped.
    if (inline_or_heap != to.data()) {
      EXPECT_TRUE(all_zero(inline_or_heap, capacity));
    }
    EXPECT_TRUE(all_zero(from.data(), from.capacity()));

    Secret assigned("old value that is long enough to live on the heap");
    Secret source(std::string(n, 't'));
    const char* source_bytes = source.data();
    assigned = std::move(source);
    if (source_bytes != assigned.data()) {
      EXPECT_TRUE(all_zero(source_bytes, n));
    }
    EXPECT_TRUE(all_zero(source.data(), source.capacity()));
  }
}

}  // namespace
}  // namespace moltenbox
