// Test helpers: raw file access that bypasses the code under test, and the
// causes the file rules report.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace moltenbox {

using Names = std::vector<std::string>;

inline const std::string kNoEntry = std::strerror(ENOENT);
inline const std::string kNotRegularFile = "not a regular file";
inline const std::string kTooLarge = "file too large (the limit is 2 MiB)";

// The names in dir, without "." and "..", sorted.
[[nodiscard]] inline Names list_dir(const std::string& dir) {
  Names names;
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

// True when res holds nothing but the session lock's file, which every
// session that checked res makes there: nothing else was written.
[[nodiscard]] inline bool only_lock_file(const std::filesystem::path& res) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(res, ec)) {
    if (e.path().filename() != ".lock") return false;
  }
  return !ec;
}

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

// Makes a socket file at path; its descriptor is closed at once.
inline void make_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Old times on the file before it is opened, so that any write after shows
// even where the clock's tick is coarse.
inline void age(const char* path) {
  const timespec old[2] = {{981173106, 0}, {981173106, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, old, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
}

// Waits until a file made now gets a change time later than path's, so that
// a write to path from now on shows in its change time even where the
// clock's tick is coarse.
inline void past_change_time(const char* path) {
  struct stat old {};
  ASSERT_EQ(::stat(path, &old), 0);
  for (int i = 0; i < 2000; ++i) {
    put_file(".tick", "");
    struct stat now {};
    ASSERT_EQ(::stat(".tick", &now), 0);
    ::unlink(".tick");
    if (now.st_ctim.tv_sec != old.st_ctim.tv_sec || now.st_ctim.tv_nsec != old.st_ctim.tv_nsec) {
      return;
    }
    const timespec ms{0, 1000000};
    ::nanosleep(&ms, nullptr);
  }
  FAIL() << "the clock of change times does not move";
}

// Writes bytes over the start of path in place (as large as before) and
// puts its modification time back, as cp -p, touch -r and rsync -t do.
inline void rewrite_keeping_mtime(const char* path, std::string_view bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path, &before), 0);
  past_change_time(path);
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::futimens(fd, times), 0);
  ::close(fd);
}

// A file with the same bytes, size and modification time as from.
inline void copy_keeping_mtime(const char* from, const char* to) {
  put_file(to, slurp(from));
  struct stat st {};
  ASSERT_EQ(::stat(from, &st), 0);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, to, times, 0), 0);
}

// Content for a replace, given as two pieces.
[[nodiscard]] inline std::function<std::string_view()> pieces_of(std::string_view a,
                                                                 std::string_view b) {
  auto i = std::make_shared<int>(0);
  return [a, b, i]() -> std::string_view { return (*i)++ == 0 ? a : (*i == 2 ? b : ""); };
}

}  // namespace moltenbox
