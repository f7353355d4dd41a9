#include "base/fatal.hpp"

#include <cstring>

namespace moltenbox {

FatalError::FatalError(std::string_view message, std::string_view cause)
    : message_(message), text_(message) {
  text_ += ": ";
  text_ += cause;
}

void fatal(std::string_view message, std::string_view cause) { throw FatalError(message, cause); }

void fatal_errno(std::string_view message, int errnum) {
  // strerror is not thread-safe, but the program has one thread.
  fatal(message, std::strerror(errnum));
}

}  // namespace moltenbox
