// The read and write loops against pipes: short counts, a descriptor left
// non-blocking, interrupted calls, and failures passed back as errno.
#include "base/io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace moltenbox {
namespace {

// Owns both ends. -1 marks an end already closed, so the destructor does not close a number that
// may since have been given to another descriptor.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // With the last write end gone, a reader gets end of input once the pipe is drained.
  void close_write() {
    ::close(write_end);
    write_end = -1;
  }
  void close_read() {
    ::close(read_end);
    read_end = -1;
  }
};

void set_nonblocking(int fd) {
  // The flag is added to those already set, since F_SETFL replaces the whole set.
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}

// More than a pipe holds (64 KiB by default), so that writes come back short
// or with EAGAIN, and reads take it in several pieces.
const std::string kLarge = [] {
  std::string s(1 << 20, '\0');
  // A period of 23 does not divide a power of two: 65536 % 23 is 9, so a lost or repeated block
  // shifts the letters and the comparison fails.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}();

TEST(Io, WriteAllAndReadFullCarryOnThroughShortCountsAndEmptyNonBlockingEnds) {
  Pipe p;
  set_nonblocking(p.write_end);
  set_nonblocking(p.read_end);
  // One byte more than will arrive, so the read can finish only by seeing the end of input.
  std::string got(kLarge.size() + 1, '\0');
  IoResult r;
  std::thread reader([&] { r = read_full(p.read_end, got.data(), got.size()); });
  EXPECT_EQ(write_all(p.write_end, kLarge), 0);
  // This must come before the join: the reader still wants its extra byte and would wait forever
  // on an open pipe.
  p.close_write();
  reader.join();
  EXPECT_EQ(r.error, 0);
  ASSERT_EQ(r.count, kLarge.size());  // short only at the end of input
  got.resize(r.count);
  EXPECT_EQ(got, kLarge);
}

TEST(Io, ReadFullAtReadsFromTheOffsetWithoutMovingTheDescriptor) {
  char name[] = "/tmp/moltenbox-io.XXXXXX";
  const int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  ASSERT_EQ(write_all(fd, "0123456789"), 0);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  char buf[8] = {};
  // Eight bytes are asked for at offset 6 of ten, so four come back.
  const IoResult r = read_full_at(fd, buf, sizeof buf, 6);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(std::string(buf, r.count), "6789");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
  ::close(fd);
}

TEST(Io, ReadSomeWaitsOnAnEmptyNonBlockingDescriptorOrReportsItWhenAsked) {
  Pipe p;
  set_nonblocking(p.read_end);
  char c = 0;
  const IoResult empty = read_some(p.read_end, &c, 1, WhenEmpty::report);
  EXPECT_EQ(empty.error, EAGAIN);
  EXPECT_EQ(empty.count, 0U);

  std::thread writer([&] {
    // The delay lets the main thread reach the empty pipe first, so that it has to wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(write_all(p.write_end, "x"), 0);
  });
  const IoResult waited = read_some(p.read_end, &c, 1);
  writer.join();
  EXPECT_EQ(waited.error, 0);
  EXPECT_EQ(waited.count, 1U);
  EXPECT_EQ(c, 'x');
}

extern "C" void ignore_signal(int) {}

TEST(Io, InterruptedReadIsRetried) {
  Pipe p;
  struct sigaction sa {};
  sa.sa_handler = ignore_signal;  // no SA_RESTART: read(2) fails with EINTR
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  // Signals are aimed at this thread, because only a signal handled here can interrupt its read.
  const pthread_t self = ::pthread_self();
  std::atomic<bool> stop{false};
  std::thread poker([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::pthread_kill(self, SIGUSR1);
    }
    EXPECT_EQ(write_all(p.write_end, "ok"), 0);
    stop = true;
  });
  char buf[2] = {};
  const IoResult r = read_full(p.read_end, buf, sizeof buf);
  // Joined before the old handler returns: a late SIGUSR1 under the default action would end the
  // process.
  poker.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(stop);
  EXPECT_EQ(r.error, 0);
  EXPECT_EQ(std::string(buf, r.count), "ok");
}

TEST(Io, FailuresComeBackAsErrno) {
  Pipe p;
  p.close_read();
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old {};
  // By default SIGPIPE would kill the process before the write could return EPIPE.
  ASSERT_EQ(::sigaction(SIGPIPE, &ign, &old), 0);
  EXPECT_EQ(write_all(p.write_end, "lost"), EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);

  char c = 0;
  const IoResult r = read_some(-1, &c, 1);
  EXPECT_EQ(r.error, EBADF);
  EXPECT_EQ(read_full(-1, &c, 1).error, EBADF);
}

}  // namespace
}  // namespace moltenbox
