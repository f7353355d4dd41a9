// Whether a backup's files belong together: the vault is read as a session
// reads one, only as far as its records go, and must be the file read_backup
// looked at.
#include "cli/backup_check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "auth/auth.hpp"
#include "manager/vault_format.hpp"
#include "resource/backup_copy.hpp"
#include "secure/secure.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

constexpr std::string_view kPassword = "pw-one";

std::string all_of(const std::function<std::string_view()>& next) {
  std::string out;
  for (std::string_view piece = next(); !piece.empty(); piece = next()) out += piece;
  return out;
}

// A hand-made copy of bob's account whose vault of one entry has a sparse
// tail of 4 TiB: the check reads the records alone, and what a restore
// writes back is the vault as its records hold it.
TEST(BackupCheckTest, ReadsTheVaultOnlyAsFarAsItsRecordsGo) {
  TempDir dir;
  ASSERT_EQ(::mkdir("bak", 0700), 0);
  put_file("bak/auth.dat", Secure::encrypt("bob", kPassword));
  put_file("bak/auth.hash", Auth::make_verifier(kPassword));
  const ValueCipher cipher{Secret(kPassword)};
  const std::string vault =
      encode_vault({{Secret("Mail"), Secret("bob"), Secret("s3cret")}}, cipher);
  put_file("bak/manager.dat", vault);
  if (::truncate("bak/manager.dat", std::int64_t{4} << 40) != 0) {
    GTEST_SKIP() << "this file system holds no sparse file of 4 TiB: " << std::strerror(errno);
  }
  BackupRead read = read_backup("bak", true);
  ASSERT_TRUE(read.copy) << read.problem;
  const BackupCheck check = check_backup(*read.copy, "bob", Secret(kPassword));
  ASSERT_EQ(check.result, BackupCheck::Result::sound) << check.problem;
  EXPECT_EQ(check.username, "bob");
  ASSERT_EQ(check.entries.size(), 1U);
  EXPECT_EQ(check.entries[0].name, "Mail");
  EXPECT_EQ(check.entries[0].phrase, "s3cret");
  EXPECT_EQ(all_of(vault_pieces(check.entries, cipher)), vault);
}

// A vault written to between read_backup (which checked it against the
// manifest) and the check is not the file that was checked.
TEST(BackupCheckTest, AVaultChangedSinceItWasCheckedIsRefused) {
  TempDir dir;
  ASSERT_EQ(::mkdir("bak", 0700), 0);
  put_file("bak/auth.dat", Secure::encrypt("bob", kPassword));
  put_file("bak/auth.hash", Auth::make_verifier(kPassword));
  const ValueCipher cipher{Secret(kPassword)};
  const std::string vault =
      encode_vault({{Secret("Mail"), Secret("bob"), Secret("s3cret")}}, cipher);
  put_file("bak/manager.dat", vault);
  BackupRead read = read_backup("bak", true);
  ASSERT_TRUE(read.copy) << read.problem;
  put_file("bak/manager.dat",
           encode_vault({{Secret("Bank"), Secret("eve"), Secret("hunter")}}, cipher));
  const BackupCheck check = check_backup(*read.copy, "bob", Secret(kPassword));
  EXPECT_EQ(check.result, BackupCheck::Result::mismatch);
  EXPECT_EQ(check.problem, "its vault manager.dat changed while it was read");
}

}  // namespace
}  // namespace moltenbox
