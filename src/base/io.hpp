// The loops that read and write a descriptor until done: the one place that
// retries an interrupted call (EINTR), waits with poll(2) on a descriptor
// left non-blocking (EAGAIN), and carries on after a short count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace moltenbox {

// What a read got: count bytes, and the errno of the call that failed (0
// when none did; count is then what came before the failure).
struct IoResult {
  std::size_t count = 0;
  int error = 0;
};

// What read_some does when a non-blocking descriptor has nothing yet: wait
// for input with poll(2), or report EAGAIN to a caller that waits its own
// way (as the line reader at a terminal does, with its signals blocked).
enum class WhenEmpty { wait, report };

// One read(2) of at most size bytes into data, retried when interrupted.
// count 0 and error 0 is the end of input.
[[nodiscard]] IoResult read_some(int fd, char* data, std::size_t size,
                                 WhenEmpty when_empty = WhenEmpty::wait) noexcept;

// Reads until size bytes came, the input ended or a read failed: count is
// below size only at the end of input or with an error.
[[nodiscard]] IoResult read_full(int fd, char* data, std::size_t size) noexcept;

// As read_full, from offset on through pread(2); the descriptor's own
// offset does not move.
[[nodiscard]] IoResult read_full_at(int fd, char* data, std::size_t size,
                                    std::uint64_t offset) noexcept;

// Writes all of data. Returns 0, or the errno of the write that failed;
// EIO for a write that takes nothing, which would be retried for ever.
[[nodiscard]] int write_all(int fd, std::string_view data) noexcept;

// As write_all, from offset on through pwrite(2); the descriptor's own
// offset does not move.
[[nodiscard]] int write_all_at(int fd, std::string_view data, std::uint64_t offset) noexcept;

}  // namespace moltenbox
