// The programs moltenbox-cli runs, and the one process it leaves behind.
//
// A helper (wl-copy, xclip, ...) gets its secret on standard input through
// a pipe, never on its command line or in its environment: both are there
// for any process of the machine to read in /proc. It is started by an
// absolute path with the environment it is given and nothing else, no
// descriptor of ours but its three standard ones, its signal mask empty
// and its signals at their defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.hpp"

namespace moltenbox {

// A program and its arguments.
struct Helper {
  std::string program;            // an absolute path
  std::vector<std::string> args;  // after the program's name
};

struct HelperResult {
  int error = 0;            // errno of a failure to start it, else 0
  bool ended = false;       // it ended within the wait (else it was killed)
  int status = -1;          // its exit status when it ended so; 128 + the signal that ended it
  std::string message;      // the start of what it wrote to standard error (raw)
  bool output_cut = false;  // it wrote more than output_limit bytes

  [[nodiscard]] bool ok() const noexcept { return error == 0 && ended && status == 0; }
};

// Runs helper with env ("NAME=value" each) as its whole environment: input
// on its standard input, then the end of it; its standard output into
// *output when output is given (the first output_limit bytes, the pipe
// closed after them), else /dev/null; the first 512 bytes of its standard
// error into message. Waits for it to end for at most wait, then kills it.
// A helper that leaves a process of its own behind (xclip, which serves
// the selection) may leave it holding the pipes: what the helper wrote
// before it ended is read, and no more is waited for.
[[nodiscard]] HelperResult run_helper(const Helper& helper, std::span<const std::string> env,
                                      std::string_view input, Secret* output,
                                      std::size_t output_limit, std::chrono::milliseconds wait);

// Writes all of data to the pipe fd; a reader that is gone is EPIPE, not
// SIGPIPE. Returns 0 or the errno of the write that failed.
[[nodiscard]] int write_to_pipe(int fd, std::string_view data) noexcept;

// Runs body in a process that outlives this one and returns once it is
// started: forked twice, in a session of its own (so with no controlling
// terminal, and out of reach of the signals the terminal sends), in /, with
// /dev/null on its standard descriptors and every other descriptor closed
// but those of keep (each above 2), SIGPIPE and SIGHUP ignored. It is not
// dumpable and makes no core dump, as this process; it holds none of this
// process's memory locks, so what it locks afterwards comes from the whole
// budget. It ends with _exit when body returns or throws: no destructor
// or handler of this process runs there. Returns 0, or the errno of the
// fork that failed.
[[nodiscard]] int start_detached(std::span<const int> keep, const std::function<void()>& body);

}  // namespace moltenbox
