// Test helper: the one way to the source tree, for the tests that read the
// case files, the fixtures, the manual pages and the other documents.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace moltenbox {

// The top of the source tree: MOLTENBOX_SOURCE from the test environment,
// or, where that is not set (test discovery lists the cases without the
// test environment), the tree this header was compiled from.
[[nodiscard]] inline std::filesystem::path source_tree() {
  if (const char* source = std::getenv("MOLTENBOX_SOURCE"); source != nullptr && *source != '\0') {
    return source;
  }
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

}  // namespace moltenbox
