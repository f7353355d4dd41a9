// Programs found on PATH: the first executable regular file, by an absolute
// path, never from a folder that is not absolute.
#include "resource/program_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& p, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(FindProgram, TheFirstExecutableFileOfAnAbsoluteFolder) {
  const TempDir dir{TempDir::Res::none};
  const fs::path& d = dir.path();
  make_file(d / "a" / "tool", 0644);         // not executable
  fs::create_directories(d / "b" / "tool");  // a folder
  make_file(d / "c" / "tool", 0755);
  make_file(d / "e" / "tool", 0755);
  make_file(d / "here" / "tool", 0755);
  fs::create_directory_symlink(d / "c", d / "link");
  const std::string a = (d / "a").string(), b = (d / "b").string(), c = (d / "c").string(),
                    e = (d / "e").string();

  EXPECT_EQ(find_program("tool", a + ":" + b + ":" + c + ":" + e), c + "/tool");
  EXPECT_EQ(find_program("tool", e + "/:" + c), e + "/tool");
  EXPECT_EQ(find_program("tool", (d / "link").string()), (d / "link" / "tool").string());
  EXPECT_EQ(find_program("tool", a + ":" + b), std::nullopt);
  EXPECT_EQ(find_program("missing", c), std::nullopt);
  EXPECT_EQ(find_program("", c), std::nullopt);
  EXPECT_EQ(find_program("c/tool", d.string()), std::nullopt);
  EXPECT_EQ(find_program("tool", ""), std::nullopt);
  // The working directory (here, TempDir's) is never searched: not as an
  // empty entry, not as ".", not by a relative name.
  ASSERT_EQ(::chdir((d / "here").c_str()), 0);
  EXPECT_EQ(find_program("tool", ":" + e), e + "/tool");
  EXPECT_EQ(find_program("tool", e + "::"), e + "/tool");
  EXPECT_EQ(find_program("tool", ""), std::nullopt);
  EXPECT_EQ(find_program("tool", ":.:here"), std::nullopt);
  ASSERT_EQ(::chdir(d.c_str()), 0);
  EXPECT_EQ(find_program("tool", "here:c"), std::nullopt);
}

}  // namespace
}  // namespace moltenbox
