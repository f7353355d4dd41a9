// Test helper: the one temporary working directory. A fresh directory made
// with mkdtemp, optionally with res/ in it, removed with everything in it
// when the object goes, whatever permissions a test left on it. Tests of the
// modules enter it (it is their working directory until the object goes);
// tests that start a program leave the working directory alone and give the
// path to the child.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/files.hpp"

namespace moltenbox {

class TempDir {
 public:
  enum class Res { make, none };
  enum class Cwd { enter, stay };

  explicit TempDir(Res res = Res::make, Cwd cwd = Cwd::enter) {
    std::string templ = (std::filesystem::temp_directory_path() / "moltenbox-test.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = templ;
    if (cwd == Cwd::enter) {
      char previous[PATH_MAX];
      if (::getcwd(previous, sizeof previous) == nullptr) {
        ADD_FAILURE() << "getcwd: " << std::strerror(errno);
      }
      previous_ = previous;
      if (::chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir: " << std::strerror(errno);
    }
    if (res == Res::make && ::mkdir((path_ / "res").c_str(), 0700) != 0) {
      ADD_FAILURE() << "mkdir: " << std::strerror(errno);
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!previous_.empty() && ::chdir(previous_.c_str()) != 0) {
      ADD_FAILURE() << "chdir back: " << std::strerror(errno);
    }
    open_up(path_.string());
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  // Gives every directory below dir back its search and write permission, so
  // that remove_all can empty it.
  static void open_up(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    ::chmod(dir.c_str(), 0700);
    for (const std::string& name : list_dir(dir)) open_up(dir + "/" + name);
  }

  std::string previous_;
  std::filesystem::path path_;
};

}  // namespace moltenbox
