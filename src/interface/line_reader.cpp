#include "interface/line_reader.hpp"

#include <poll.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/io.hpp"

namespace moltenbox {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kFirstLine = 256;

// Whether fd reports a hang-up now: a terminal whose other end closed (its
// read may fail with EIO for a moment before it reports the end).
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

std::size_t LineReader::read_size() {
  if (take_ == Take::ahead) return kReadChunk;
  if (seekable_ < 0) seekable_ = ::lseek(fd_, 0, SEEK_CUR) >= 0 ? 1 : 0;
  return seekable_ == 1 ? kReadChunk : 1;
}

void LineReader::give_back_after_line(std::size_t from) {
  const std::size_t nl = buffer_.find('\n', from);
  if (nl == std::string::npos || nl + 1 == buffer_.size()) return;
  const std::size_t excess = buffer_.size() - (nl + 1);
  // Should the descriptor refuse after all, the rest stays buffered.
  if (::lseek(fd_, -static_cast<off_t>(excess), SEEK_CUR) < 0) return;
  sodium_memzero(buffer_.data() + nl + 1, excess);
  buffer_.resize(nl + 1);
}

LineRead::Status LineReader::fill(const Wait& wait, int& error) {
  // Keep the unread input at the front, then make room for one chunk; the
  // buffer only grows by hand, so no unwiped copy is ever freed.
  if (start_ > 0) {
    const std::size_t unread = buffer_.size() - start_;
    std::memmove(buffer_.data(), buffer_.data() + start_, unread);
    sodium_memzero(buffer_.data() + unread, start_);
    buffer_.resize(unread);
    start_ = 0;
  }
  const std::size_t want = read_size();
  if (buffer_.capacity() - buffer_.size() < want) {
    reserve_wiped(buffer_, std::max(buffer_.capacity() * 2, buffer_.size() + kReadChunk));
  }
  const std::size_t used = buffer_.size();
  buffer_.resize(used + want);
  for (;;) {
    const Ready ready = wait ? wait() : Ready::input;
    if (ready == Ready::interrupted) {
      buffer_.resize(used);
      return LineRead::Status::interrupted;
    }
    // Input left non-blocking by whoever started us is waited for here, or
    // by wait when there is one: it runs with the signals blocked, and only
    // it sees them.
    const IoResult r =
        read_some(fd_, buffer_.data() + used, want, wait ? WhenEmpty::report : WhenEmpty::wait);
    const int err = r.error;
    if (err == EAGAIN || err == EWOULDBLOCK) continue;
    if (err == 0 && r.count == 0 && wait && ready != Ready::hangup) continue;  // nothing yet
    if (err == EIO && (ready == Ready::hangup || hung_up(fd_))) {
      buffer_.resize(used);
      return LineRead::Status::end;
    }
    buffer_.resize(used + r.count);
    if (err != 0) {
      error = err;
      return LineRead::Status::error;
    }
    if (r.count == 0) return LineRead::Status::end;
    if (take_ == Take::line && seekable_ == 1) give_back_after_line(used);
    return LineRead::Status::line;
  }
}

LineRead LineReader::next() {
  std::size_t scanned = start_;
  for (;;) {
    const std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos || (ended_ && start_ < buffer_.size())) {
      const std::size_t end = nl == std::string::npos ? buffer_.size() : nl + 1;
      const std::size_t length = nl == std::string::npos ? end - start_ : nl - start_;
      if (length > kMaxLine) return {LineRead::Status::too_long, {}, 0};
      LineRead r{LineRead::Status::line,
                 Secret(std::string_view(buffer_).substr(start_, end - start_)), 0};
      sodium_memzero(buffer_.data() + start_, end - start_);
      start_ = end;
      return r;
    }
    if (ended_) return {LineRead::Status::end, {}, 0};
    if (buffer_.size() - start_ > kMaxLine) return {LineRead::Status::too_long, {}, 0};
    scanned = buffer_.size() - start_;  // fill() moves the unread input to the front
    int error = 0;
    const LineRead::Status got = fill({}, error);
    if (got == LineRead::Status::error) return {got, {}, error};
    // End of input: a last line without a line feed is still a line; after
    // it, every read reports the end.
    if (got == LineRead::Status::end) ended_ = true;
  }
}

LineRead LineReader::next_edited(const LineKeys& keys, const Wait& wait) {
  Secret line;
  reserve_wiped(line, kFirstLine);
  bool literal = false;
  for (;;) {
    while (start_ < buffer_.size()) {
      const auto c = static_cast<unsigned char>(buffer_[start_]);
      buffer_[start_++] = '\0';  // consumed input is wiped at once
      if (!literal && is_key(keys.end_of_file, c)) {
        // As on a terminal line: the end of input only at the start.
        if (!line.empty()) continue;
        ended_ = true;
        return {LineRead::Status::end, {}, 0};
      }
      if (edit_line(line, c, keys, literal)) return {LineRead::Status::line, std::move(line), 0};
      if (line.size() > kMaxLine) return {LineRead::Status::too_long, {}, 0};
    }
    // A line cut short by the end of input (at a terminal, a hang-up) is
    // no answer: half a password must not log in or be stored.
    if (ended_) return {LineRead::Status::end, {}, 0};
    int error = 0;
    const LineRead::Status got = fill(wait, error);
    if (got == LineRead::Status::end) ended_ = true;
    if (got == LineRead::Status::error || got == LineRead::Status::interrupted) {
      return {got, {}, error};
    }
  }
}

}  // namespace moltenbox
