// The line reader on real pipes: lines typed ahead, the line bound in
// bounded memory, a non-blocking descriptor that is waited on, and a
// terminal whose other end is gone.
#include "interface/line_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/secret.hpp"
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

}  // namespace
}  // namespace moltenbox
