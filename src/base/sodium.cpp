#include "base/sodium.hpp"

#include <sodium.h>

#include "base/fatal.hpp"
#include "base/messages.hpp"

namespace moltenbox {

void require_sodium() {
  // sodium_init is safe to call again: it returns 1 once started.
  if (sodium_init() < 0) fatal(kSodiumFailed, kNoRandomSource);
}

}  // namespace moltenbox
