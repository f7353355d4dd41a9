// The link rules, seen through reads and writes of resource files.
#include "resource/path_rules.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "resource/resource_file.hpp"
#include "resource/session_lock.hpp"
#include "support/expect_fatal.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

// Links the user did not make are not followed, by a read or by a write;
// the user's own links, and root's, are.
TEST(ResourceLinks, AnotherUsersLinkIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  TempDir dir;
  put_file("important", "the victim's file");
  put_file("res/vault", "own vault");
  ASSERT_EQ(::symlink("../important", "res/foreign"), 0);
  ASSERT_EQ(::lchown("res/foreign", other_uid(), other_uid()), 0);
  // The user's own link leading to the foreign one is refused as well.
  ASSERT_EQ(::symlink("foreign", "res/own-to-foreign"), 0);
  for (const char* path : {"res/foreign", "res/own-to-foreign"}) {
    SCOPED_TRACE(path);
    const std::string cause = "symbolic link res/foreign belongs to another user (uid " +
                              std::to_string(other_uid()) + ")";
    expect_fatal([path] { (void)ResourceFile::read(path); }, "Failed to read file.", cause);
    expect_fatal([path] { (void)ResourceFileBin::read(path); }, "Failed to read file.", cause);
    expect_fatal([path] { ResourceFile::write(path, "verifier"); }, "Failed writing to file",
                 cause);
    expect_fatal([path] { ResourceFileBin::write(path, "vault"); }, "Failed writing to file",
                 cause);
  }
  EXPECT_EQ(slurp("important"), "the victim's file");
  // A link owned by root, the user here, is followed.
  ASSERT_EQ(::symlink("vault", "res/own"), 0);
  EXPECT_EQ(ResourceFileBin::read("res/own").content, "own vault");
  EXPECT_EQ(list_dir("res"), (Names{"foreign", "own", "own-to-foreign", "vault"}));
}

// Under a session only the paths below res go through the folder it
// opened: a name that merely begins as res does ("res.csv", "res2/csv", an
// export or a backup beside res) is a name of the working directory.
TEST(ResourcePaths, OnlyPathsBelowTheHeldFolderGoThroughIt) {
  TempDir dir;
  ASSERT_EQ(::mkdir("res2", 0700), 0);
  put_file("res.csv", "beside");
  put_file("res2/csv", "in res2");
  put_file("res/csv", "inside");
  const SessionLock lock = SessionLock::acquire("res");
  // The held folder under another name: paths below res still reach it.
  ASSERT_EQ(::rename("res", "held"), 0);
  EXPECT_EQ(ResourceFileBin::read("res/csv").content, "inside");
  EXPECT_EQ(ResourceFileBin::read("res.csv").content, "beside");
  EXPECT_EQ(ResourceFileBin::read("res2/csv").content, "in res2");
  ResourceFileBin::write("res.csv", "written beside");
  EXPECT_EQ(slurp("res.csv"), "written beside");
  EXPECT_EQ(slurp("held/csv"), "inside");
  EXPECT_EQ(list_dir("held"), (Names{".lock", "csv"}));
}

}  // namespace
}  // namespace moltenbox
