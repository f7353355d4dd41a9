// Test helpers for a program on a pseudo-terminal: reading what it writes
// from the terminal's other end up to the text a test waits for, comparing
// the terminal's modes, and showing control bytes in failure messages.
#pragma once

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace moltenbox {

// How long a test waits for the program's next output or its end.
constexpr auto kTerminalWait = std::chrono::seconds(20);

// The bytes with control characters spelled out, for failure messages.
[[nodiscard]] inline std::string visible(std::string_view bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0x1b) {
      out += "\\e";
    } else if (c < 0x20 || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// The whole mode a program must put back: flags, control characters, speeds.
[[nodiscard]] inline bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Appends to pending what the terminal's other end master gives by deadline;
// false when nothing came. With master -1 (closed) it only waits.
inline bool read_some(int master, std::string& pending,
                      std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{master, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0 || (p.revents & POLLIN) == 0) {
    return false;
  }
  char buf[4096];
  const ssize_t n = ::read(master, buf, sizeof buf);
  if (n <= 0) return false;
  pending.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Takes from pending, reading more from master as needed, everything up to
// and including the next needle; throws when the needle does not come in time.
inline std::string expect_output(int master, std::string& pending, std::string_view needle) {
  const auto deadline = std::chrono::steady_clock::now() + kTerminalWait;
  for (;;) {
    const std::size_t at = pending.find(needle);
    if (at != std::string::npos) {
      std::string out = pending.substr(0, at + needle.size());
      pending.erase(0, at + needle.size());
      return out;
    }
    if (!read_some(master, pending, deadline)) {
      throw std::runtime_error("no \"" + visible(needle) + "\" in time; got \"" + visible(pending) +
                               "\"");
    }
  }
}

}  // namespace moltenbox
