// Test helper: a check for fatal stops.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/fatal.hpp"

namespace moltenbox {

// Runs f and checks that it ends in a fatal stop with message whose what() is
// "message: cause". An empty cause accepts any non-empty one.
template <class F>
void expect_fatal(F&& f, std::string_view message, std::string_view cause = {}) {
  try {
    f();
  } catch (const FatalError& e) {
    EXPECT_EQ(e.message(), message);
    const std::string what = e.what();
    const std::string prefix = std::string(message) + ": ";
    ASSERT_EQ(what.substr(0, prefix.size()), prefix) << what;
    if (cause.empty()) {
      EXPECT_GT(what.size(), prefix.size()) << "no cause in: " << what;
    } else {
      EXPECT_EQ(what.substr(prefix.size()), cause);
    }
    return;
  }
  ADD_FAILURE() << "expected the fatal stop \"" << message << "\"";
}

}  // namespace moltenbox
