// The signals a secret prompt traps: every one whose default ends or stops
// the process, and no other.
#include "interface/signal_guard.hpp"

#include <gtest/gtest.h>

#include <csignal>

namespace moltenbox {
namespace {

TEST(DefaultEndsOrStops, OnlyTheIgnoredAndContinueSignalsAreLeftOut) {
  struct Case {
    int sig;
    bool ends_or_stops;
  };
  const Case cases[] = {
      {SIGCHLD, false}, {SIGURG, false},   {SIGWINCH, false}, {SIGCONT, false}, {SIGHUP, true},
      {SIGTRAP, true},  {SIGSTKFLT, true}, {SIGIO, true},     {SIGPWR, true},   {SIGSYS, true},
      {SIGXFSZ, true},  {SIGTSTP, true},   {SIGTTIN, true},   {SIGKILL, true},  {SIGRTMIN, true},
      {SIGRTMAX, true}, {0, false},        {NSIG, false},     {-1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    EXPECT_EQ(default_ends_or_stops(c.sig), c.ends_or_stops);
  }
}

}  // namespace
}  // namespace moltenbox
