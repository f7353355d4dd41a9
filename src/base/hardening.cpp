/*
 * Sets the soft and hard core-size limits to zero, then clears the dumpable flag, ignoring
 * failures.
 */
#include "base/hardening.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace moltenbox {

void harden_process() noexcept {
  const rlimit no_core{0, 0};
  static_cast<void>(::setrlimit(RLIMIT_CORE, &no_core));
  static_cast<void>(::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0));
}

}  // namespace moltenbox
