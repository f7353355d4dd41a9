/*
 * Checks on real directories which folder the agent accepts, makes or refuses, and which path it
 * picks from the environment. A missing folder and a refused one both give a dir that is not ok();
 * only the refused one also fills in problem. Some checks need root, because they depend on who
 * owns a folder.
 */
#include "agent/folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

TEST(AgentFolder, IsMadePrivateAndFoundAgain) {
  const TempDir tmp(TempDir::Res::none, TempDir::Cwd::stay);
  const std::string base = tmp.path().string();
  const AgentFolder missing = open_agent_folder_in(base, "agent", false, false);
  EXPECT_FALSE(missing.dir.ok());
  EXPECT_EQ(missing.problem, "");  // only missing: nothing to say
  ::umask(0);
  // With the umask at 0, nothing masks the mode asked for, so the 0700 seen below must come from
  // the code itself.
  const AgentFolder made = open_agent_folder_in(base, "agent", false, true);
  ::umask(022);
  ASSERT_TRUE(made.dir.ok()) << made.problem;
  struct stat st {};
  ASSERT_EQ(::stat((base + "/agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);
  EXPECT_TRUE(open_agent_folder_in(base, "agent", false, false).dir.ok());
}

// Each rule on its own, with make or without: the folder is not used.
TEST(AgentFolder, AFolderThatBreaksARuleIsRefused) {
  struct Case {
    const char* what;
    const char* setup;  // run in the base folder, which holds a good "ok"
    // Passed on as the flag that lets a parent be writable by others, provided it has its sticky
    // bit.
    bool sticky_parent;
  };
  // Only root can give a folder to another user; a null setup marks the cases to skip.
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"open to the group", "mkdir -m 750 agent", false},
      {"searchable by others", "mkdir -m 701 agent", false},
      {"a link to a good folder", "ln -s ok agent", false},
      {"a file in its place", "touch agent", false},
      {"a parent others may write", "mkdir -m 700 agent && chmod 777 .", false},
      {"a parent others may write, without the sticky bit", "mkdir -m 700 agent && chmod 777 .",
       true},
      {"another user's folder", root ? "mkdir -m 700 agent && chown 65534 agent" : nullptr, false},
      {"another user's parent", root ? "mkdir -m 700 agent && chown 65534 ." : nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setup == nullptr) {
      std::cout << "skipped without root (chown): " << c.what << "\n";
      continue;
    }
    const TempDir tmp(TempDir::Res::none, TempDir::Cwd::stay);
    const std::string base = tmp.path().string();
    // The link's target is itself private, so that case can fail only for being a link.
    ASSERT_EQ(::mkdir((base + "/ok").c_str(), 0700), 0);
    // A setup that failed halfway could look like a refusal, so its exit status is checked first.
    ASSERT_EQ(std::system(("cd " + base + " && " + c.setup).c_str()), 0);
    // With make set, a bad folder must be neither repaired nor replaced.
    for (const bool make : {false, true}) {
      const AgentFolder f = open_agent_folder_in(base, "agent", c.sticky_parent, make);
      EXPECT_FALSE(f.dir.ok());
      EXPECT_NE(f.problem, "");
    }
  }
}

TEST(AgentFolder, ASharedParentIsTakenOnlyWithItsStickyBit) {
  const TempDir tmp(TempDir::Res::none, TempDir::Cwd::stay);
  const std::string base = tmp.path().string();
  ASSERT_EQ(::chmod(base.c_str(), 01777), 0);
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a shared parent must be root's, and this test does not run as root";
  }
  EXPECT_TRUE(open_agent_folder_in(base, "agent", true, true).dir.ok());
  // The call above already made the folder, so only the flag for a shared parent differs here.
  EXPECT_FALSE(open_agent_folder_in(base, "agent", false, true).dir.ok());
}

TEST(AgentFolder, IsInTheRuntimeFolderWhenItIsSetAndAbsolute) {
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because setenv may invalidate the pointer getenv returned.
  const std::string was = saved != nullptr ? saved : "";
  const std::string tmp_folder = "/tmp/moltenbox-" + std::to_string(::geteuid());
  ::setenv("XDG_RUNTIME_DIR", "/run/user/4242", 1);
  // Only the path is compared, so the folder need not exist.
  EXPECT_EQ(open_agent_folder(false).path, "/run/user/4242/moltenbox");
  for (const char* ignored : {"relative/dir", ""}) {
    ::setenv("XDG_RUNTIME_DIR", ignored, 1);
    EXPECT_EQ(open_agent_folder(false).path, tmp_folder) << ignored;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(open_agent_folder(false).path, tmp_folder);
  // If the variable was not set before, the unsetenv above already restored that state.
  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", was.c_str(), 1);
}

}  // namespace
}  // namespace moltenbox
