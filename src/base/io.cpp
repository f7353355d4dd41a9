/*
 * Funnels every read through read_some_at, which makes the system call and deals with interruption
 * and waiting; read_full_from repeats it until the buffer is full. The public read functions only
 * choose the offset and whether to wait. The two writers loop on their own, shrinking the view of
 * what is left. Failures come back as errno values, and no state is kept between calls.
 */
#include "base/io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace moltenbox {
namespace {

// Negative, so that offset 0 still means a positioned read from the first byte.
constexpr std::int64_t kNoOffset = -1;

bool is_again(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK; }

// Blocks until fd is ready for events. A failed poll is left to the call
// retried after it to report.
void wait_for(int fd, short events) noexcept {
  pollfd p{fd, events, 0};
  static_cast<void>(::poll(&p, 1, -1));
}

IoResult read_some_at(int fd, char* data, std::size_t size, std::int64_t offset,
                      WhenEmpty when_empty) noexcept {
  for (;;) {
    const ssize_t n = offset == kNoOffset ? ::read(fd, data, size)
                                          : ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    // Saved at once, because the poll in wait_for may overwrite errno.
    const int err = errno;
    if (err == EINTR) continue;
    if (is_again(err) && when_empty == WhenEmpty::wait) {
      wait_for(fd, POLLIN);
      continue;
    }
    return {0, err};
  }
}

IoResult read_full_from(int fd, char* data, std::size_t size, std::int64_t offset) noexcept {
  std::size_t got = 0;
  while (got < size) {
    // With offset 100 and 30 bytes got, the next read starts at 130. The marker must pass
    // unchanged: -1 + 30 would become a pread at 29.
    const std::int64_t at =
        offset == kNoOffset ? kNoOffset : offset + static_cast<std::int64_t>(got);
    const IoResult r = read_some_at(fd, data + got, size - got, at, WhenEmpty::wait);
    got += r.count;
    if (r.error != 0) return {got, r.error};
    // The size asked for is above zero here, so a count of 0 means the end of input.
    if (r.count == 0) break;
  }
  return {got, 0};
}

}  // namespace

IoResult read_some(int fd, char* data, std::size_t size, WhenEmpty when_empty) noexcept {
  return read_some_at(fd, data, size, kNoOffset, when_empty);
}

IoResult read_full(int fd, char* data, std::size_t size) noexcept {
  return read_full_from(fd, data, size, kNoOffset);
}

IoResult read_full_at(int fd, char* data, std::size_t size, std::uint64_t offset) noexcept {
  return read_full_from(fd, data, size, static_cast<std::int64_t>(offset));
}

int write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (is_again(err)) {
        wait_for(fd, POLLOUT);
        continue;
      }
      return err;
    }
    if (n == 0) return EIO;
    // After 3 of 10 bytes are taken, the next round writes the last 7.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int write_all_at(int fd, std::string_view data, std::uint64_t offset) noexcept {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;  // a regular file: no EAGAIN to wait out
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
    // Moves in step with data, or the rest would overwrite the bytes just written.
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

}  // namespace moltenbox
