// MOLTENBOX_DIR run as another user (setpriv): the variable only chooses
// which folder is looked at, and the checks of res decide as they do for
// -C. Another user who points it at the user's vault, whose files are
// left readable here so that only the checks stand in the way, reads,
// lists and changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

Outcome as_nobody(const fs::path& cwd, const fs::path& folder, std::vector<std::string> args,
                  const std::string& input) {
  std::vector<std::string> argv = {
      "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env",
      // LeakSanitizer cannot look into a process that is not
      // dumpable without root.
      "ASAN_OPTIONS=detect_leaks=0", "MOLTENBOX_DIR=" + folder.string(), MOLTENBOX_CLI_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildExec exec("/usr/bin/setpriv", argv);
  return run_binary(exec, cwd, {false, input});
}

TEST(FolderFromTheEnvironment, AnotherUserReachesNoneOfTheUsersFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root (setpriv)";
  const TempDir tmp{TempDir::Res::none, TempDir::Cwd::stay};
  const fs::path vault = tmp.path() / "vault";
  fs::create_directories(vault / "res");
  fs::permissions(vault / "res", fs::perms::owner_all);
  ChildExec program(required_binary());
  ASSERT_EQ(run_binary(program, vault, {false, "bob\npw\npw\n5\n"}).status, 0);
  ChildExec add(MOLTENBOX_CLI_PATH,
                {"--password-fd", "0", "add", "Mail", "bob", "--passphrase-fd", "0"});
  ASSERT_EQ(run_binary(add, vault, {false, "pw\nhunter2\n"}).status, 0);
  constexpr auto kReadable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;
  for (const fs::path& d : {tmp.path(), vault, vault / "res"}) fs::permissions(d, kReadable);
  for (const char* f : {"auth.dat", "auth.hash", "manager.dat", ".lock"}) {
    fs::permissions(vault / "res" / f, fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
  }
  const std::string before = slurp((vault / "res/manager.dat").string());

  const struct {
    std::vector<std::string> args;
    std::string input;
  } runs[] = {
      {{"--password-fd", "0", "list"}, "pw\n"},
      {{"--password-fd", "0", "show", "Mail", "--field", "passphrase"}, "pw\n"},
      {{"--password-fd", "0", "add", "Evil", "eve", "--generate", "8"}, "pw\n"},
      {{"__complete-names"}, ""},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.args.back());
    const Outcome o = as_nobody(tmp.path(), vault, r.args, r.input);
    EXPECT_NE(o.status, 0) << o.describe();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Cannot use res", 0), 0u) << o.err;
  }
  EXPECT_EQ(slurp((vault / "res/manager.dat").string()), before);
  EXPECT_EQ(list_dir((vault / "res").string()).size(), 4u);
}

}  // namespace
}  // namespace moltenbox
