// The one way the program stops on a failure it cannot handle.
//
// A fatal stop carries the fixed message of the operation that failed and a
// description of the cause. Only main() catches it: it flushes standard
// output, writes "message: cause\n" to standard error and exits with 101.
// Throwing instead of exiting deep inside lets destructors run first (wiping
// secrets, restoring the terminal) and lets tests observe the stop.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace moltenbox {

inline constexpr int kFatalStatus = 101;

class FatalError : public std::exception {
 public:
  FatalError(std::string_view message, std::string_view cause);

  // "message: cause".
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
  std::string text_;
};

// An end of the program that is not a failure: quitting on the end of input,
// a confirmation that differs, an unrecognised passphrase kind. main() catches
// it, flushes standard output and exits with the status.
struct ExitRequest {
  int status = 0;
};

// Throws FatalError(message, cause).
[[noreturn]] void fatal(std::string_view message, std::string_view cause);

// Throws FatalError(message, the system's text for errnum).
[[noreturn]] void fatal_errno(std::string_view message, int errnum);

}  // namespace moltenbox
