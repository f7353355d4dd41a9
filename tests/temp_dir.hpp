// Test helpers shared by the tests that touch real files: a fresh working
// directory per test, raw file access that bypasses the code under test, and
// a check for fatal stops.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/fatal.hpp"

namespace moltenbox {

// The names in dir, without "." and "..", sorted.
[[nodiscard]] inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Makes a fresh directory with mkdtemp, optionally with res/ in it, and makes
// it the working directory. The destructor restores the previous working
// directory and removes the tree, whatever permissions a test left on it.
class TempDir {
 public:
  explicit TempDir(bool with_res = true) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) ADD_FAILURE() << "getcwd: " << std::strerror(errno);
    previous_ = cwd;
    std::string templ = (std::filesystem::temp_directory_path() / "moltenbox-test.XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    path_ = templ;
    if (::chdir(path_.c_str()) != 0) ADD_FAILURE() << "chdir: " << std::strerror(errno);
    if (with_res && ::mkdir("res", 0700) != 0) ADD_FAILURE() << "mkdir: " << std::strerror(errno);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "chdir back: " << std::strerror(errno);
    open_up(path_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  [[nodiscard]] const std::string& path() const noexcept { return path_; }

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
  std::string path_;
};

// The whole file, read without the code under test.
[[nodiscard]] inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates or replaces the file with bytes, without the code under test.
inline void put_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

// The permission bits of path, not following a link.
[[nodiscard]] inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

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
