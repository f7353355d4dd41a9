// The line reader on real pipes: lines typed ahead, the line bound in
// bounded memory, a non-blocking descriptor that is waited on, a terminal
// whose other end is gone, a reader that takes no more than its line, and
// no copy of a line left in the reader's buffer.
#include "interface/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "base/secret.hpp"
#include "support/locked_memory.hpp"
#include "support/usual_keys.hpp"

namespace moltenbox {
namespace {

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

// Take::line leaves what follows the line to the descriptor's next reader:
// a pipe is read a byte at a time, a file is set back behind the line feed.
TEST(LineReader, TakingALineLeavesTheRestToTheNextReader) {
  {
    SCOPED_TRACE("a pipe");
    Feed feed("first\nsecond\n");
    LineReader reader(feed.fd(), LineReader::Take::line);
    EXPECT_EQ(reader.next().text, "first\n");
    char rest[32] = {};
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(feed.fd(), rest + got, sizeof rest - 1 - got)) > 0;) {
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(std::string_view(rest, got), "second\n");
  }
  {
    SCOPED_TRACE("a file");
    char name[] = "/tmp/moltenbox-line-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::unlink(name);
    const std::string_view text = "first\nsecond\nlast";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    LineReader reader(fd, LineReader::Take::line);
    EXPECT_EQ(reader.next().text, "first\n");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 6);
    EXPECT_EQ(reader.next().text, "second\n");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 13);
    EXPECT_EQ(reader.next().text, "last");
    EXPECT_EQ(reader.next().status, LineRead::Status::end);
    ::close(fd);
  }
}

// A line handed out is wiped from the reader's buffer at once, not when
// the buffer is next filled or dropped: a password read at the start stays
// nowhere but in the caller's hands while the reader lives on. A child
// reads the line, drops it and stops; the test looks through its memory.
TEST(LineReader, ALineTakenLeavesNoCopyInTheBuffer) {
  for (const LineReader::Take take : {LineReader::Take::ahead, LineReader::Take::line}) {
    SCOPED_TRACE(take == LineReader::Take::ahead ? "ahead" : "line");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    static_cast<void>(std::fflush(nullptr));
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      LineReader reader(fds[0], take);
      {
        const LineRead r = reader.next();
        if (r.status != LineRead::Status::line) ::_exit(1);
      }
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    ::close(fds[0]);
    // Made after the fork, so that only the pipe brings them to the child.
    std::random_device random;
    const auto letters = [&] {
      std::string text(40, '\0');
      for (char& c : text) c = static_cast<char>('a' + random() % 26);
      return text;
    };
    const std::string secret = letters();
    const std::string after = letters();
    const std::string input = secret + "\n" + after + "\n";
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_TRUE(copies_in_memory(pid, secret).empty());
    // The scan sees the buffer: what was read ahead is there, and only
    // what was read ahead.
    EXPECT_EQ(copies_in_memory(pid, after).size(), take == LineReader::Take::ahead ? 1U : 0U);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ::close(fds[1]);
  }
}

}  // namespace
}  // namespace moltenbox
