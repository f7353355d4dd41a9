// Test helper: a fresh directory under the system's temporary directory,
// removed with everything in it when the object goes. Unlike temp_dir.hpp it
// leaves the working directory alone, for tests that start other processes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace moltenbox {

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "moltenbox-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// True when res holds nothing but the session lock's file, which every
// session that checked res makes there: nothing else was written.
inline bool only_lock_file(const std::filesystem::path& res) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(res, ec)) {
    if (e.path().filename() != ".lock") return false;
  }
  return !ec;
}

}  // namespace moltenbox
