// Backup folders: made whole or not at all, with the manifest written last,
// and read back only when every file is what the manifest lists.
#include "resource/backup_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/messages.hpp"
#include "support/expect_fatal.hpp"
#include "support/files.hpp"
#include "support/guards.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

// The files of res, as the backup command passes them.
BackupMade back_up(std::string_view dir) {
  return make_backup(dir, {"res/auth.dat", "res/auth.hash", "res/manager.dat"}, "res");
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  return out;
}

// res with the three files; the vault spans several of the copy's pieces.
struct ThreeFiles {
  std::string account = "EQoB";
  std::string verifier = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHRzYWx0$aGFzaA";
  std::string vault;
  ThreeFiles() : vault((std::size_t{5} << 20) + 3, '\0') {
    for (std::size_t i = 0; i < vault.size(); ++i) vault[i] = static_cast<char>(i * 7 % 253);
    put_file("res/auth.dat", account);
    put_file("res/auth.hash", verifier);
    put_file("res/manager.dat", vault);
  }
  [[nodiscard]] std::string manifest() const {
    return manifest_text({{"auth.dat", account.size(), sha256(account)},
                          {"auth.hash", verifier.size(), sha256(verifier)},
                          {"manager.dat", vault.size(), sha256(vault)}});
  }
};

// The folder, its files and their modes, the manifest last, whatever the
// umask: mkdir's and open's modes are cut by it, a umask that takes the
// owner's bits too (0277) as well, so only the fchmods give 0700 and 0600.
TEST(BackupCopyTest, MakesTheWholeFolderWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    const ThreeFiles res;
    BackupMade made;
    {
      const UmaskGuard umask(mask);
      made = back_up("bak/");
    }
    ASSERT_EQ(made.refused, BackupMade::Refused::no);
    EXPECT_EQ(made.names, (Names{"auth.dat", "auth.hash", "manager.dat"}));
    EXPECT_EQ(list_dir("."), (Names{"bak", "res"}));  // no temporary folder beside it
    EXPECT_EQ(mode_of("bak"), 0700U);
    EXPECT_EQ(list_dir("bak"), (Names{"auth.dat", "auth.hash", "manager.dat", "manifest"}));
    for (const std::string name : {"auth.dat", "auth.hash", "manager.dat", "manifest"}) {
      EXPECT_EQ(mode_of("bak/" + name), 0600U) << name;
    }
    EXPECT_EQ(slurp("bak/auth.dat"), res.account);
    EXPECT_EQ(slurp("bak/auth.hash"), res.verifier);
    EXPECT_EQ(slurp("bak/manager.dat"), res.vault);
    EXPECT_EQ(slurp("bak/manifest"), res.manifest());
  }
}

// What res does not hold is neither copied nor listed.
TEST(BackupCopyTest, ListsOnlyWhatItCopied) {
  TempDir dir;
  put_file("res/auth.dat", "EQoB");
  const BackupMade made = back_up("bak");
  ASSERT_EQ(made.refused, BackupMade::Refused::no);
  EXPECT_EQ(made.names, Names{"auth.dat"});
  EXPECT_EQ(list_dir("bak"), (Names{"auth.dat", "manifest"}));
  EXPECT_EQ(slurp("bak/manifest"), manifest_text({{"auth.dat", 4, sha256("EQoB")}}));
}

// A folder that is there (even a dangling link), one whose parent is
// missing and one that would lie in res by any path are refused before
// anything is made.
TEST(BackupCopyTest, RefusesWhatItMayNotMakeAndMakesNothing) {
  TempDir dir;
  const ThreeFiles res;
  ASSERT_EQ(::mkdir("taken", 0700), 0);
  ASSERT_EQ(::symlink("nowhere", "dangling"), 0);
  ASSERT_EQ(::symlink("res", "link"), 0);
  using R = BackupMade::Refused;
  const struct {
    const char* dir;
    R refused;
    int error;
  } cases[] = {{"taken", R::there_already, 0},          {"taken/", R::there_already, 0},
               {"dangling", R::there_already, 0},       {".", R::there_already, 0},
               {"missing/bak", R::cannot_make, ENOENT}, {"res/bak", R::inside, 0},
               {"res/.moltenbox-commit", R::inside, 0}, {"link/bak", R::inside, 0},
               {"taken/../res/bak", R::inside, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const BackupMade made = back_up(c.dir);
    EXPECT_EQ(made.refused, c.refused);
    EXPECT_EQ(made.error, c.error);
    EXPECT_TRUE(made.names.empty());
  }
  EXPECT_EQ(list_dir("."), (Names{"dangling", "link", "res", "taken"}));
  EXPECT_TRUE(list_dir("taken").empty());
  EXPECT_EQ(list_dir("res"), (Names{"auth.dat", "auth.hash", "manager.dat"}));
}

// A copy that fails part-way (here the vault's write, EFBIG) removes
// everything it made: no folder at the name, no temporary one beside it.
TEST(BackupCopyTest, AFailedCopyLeavesNothing) {
  TempDir dir;
  const ThreeFiles res;
  {
    const FileSizeLimit limit(1 << 20);
    expect_fatal([] { (void)back_up("bak"); }, kWriteFailed, std::strerror(EFBIG));
  }
  EXPECT_EQ(list_dir("."), Names{"res"});
}

// The temporary folders killed backups left are removed by the next backup
// into the same folder; one that a backup under way holds locked, one that
// holds a name no backup holds and a name of another pattern stay.
TEST(BackupCopyTest, RemovesOnlyTheFoldersOfKilledBackups) {
  TempDir dir;
  const ThreeFiles res;
  const auto folder = [](const std::string& name, const std::vector<std::string>& files) {
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    for (const std::string& f : files) put_file(name + "/" + f, "x");
  };
  folder(".moltenbox-backup.Dead01", {"auth.dat", "auth.hash", "manager.dat", "manifest"});
  folder(".moltenbox-backup.Dead02", {});
  folder(".moltenbox-backup.Alive1", {"auth.dat"});
  folder(".moltenbox-backup.Notes1", {"auth.dat", "notes.txt"});
  folder(".moltenbox-backup.toolong", {"auth.dat"});
  folder(".moltenbox-backup.Odd-01", {"auth.dat"});
  const int held = ::open(".moltenbox-backup.Alive1", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(back_up("bak").refused, BackupMade::Refused::no);
  ::close(held);
  EXPECT_EQ(list_dir("."),
            (Names{".moltenbox-backup.Alive1", ".moltenbox-backup.Notes1",
                   ".moltenbox-backup.Odd-01", ".moltenbox-backup.toolong", "bak", "res"}));
  EXPECT_EQ(list_dir(".moltenbox-backup.Alive1"), Names{"auth.dat"});
  EXPECT_EQ(list_dir(".moltenbox-backup.Notes1"), (Names{"auth.dat", "notes.txt"}));
}

// The manifest's bytes are those docs/file-formats.md shows for the
// example account, and the reader takes exactly what the writer writes.
TEST(BackupCopyTest, TheManifestIsTheDocumentedOne) {
  std::array<unsigned char, 32> verifier{};
  verifier.fill(0xab);
  const std::vector<ManifestLine> lines = {
      {"auth.dat", 4, sha256("EQoB")},
      {"auth.hash", 97, verifier},
      {"manager.dat", 68,
       sha256(std::string("\x01\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0NggCGwk=\x04\0\0\0\0\0\0\0EQoB"
                          "\x10\0\0\0\0\0\0\0BxdTBwdASQAcQ0Ad\0\0\0\0\0\0\0\0",
                          68))}};
  const std::string text =
      "moltenbox backup 1\n"
      "auth.dat 4 f6e2f54addf87d31b3dab16baa286ef9ce6a29380efcb181d890ed963ff49cee\n"
      "auth.hash 97 abababababababababababababababababababababababababababababababab\n"
      "manager.dat 68 b340e3d7526c6dabc932071d98551a56bee6f04fe7e7b029f9a20b5bea6fd9be\n";
  EXPECT_EQ(manifest_text(lines), text);
  EXPECT_EQ(parse_manifest(text), lines);
  const std::string line1 = "auth.dat 4 " + std::string(64, 'a') + "\n";
  const std::string line2 = "auth.hash 97 " + std::string(64, 'b') + "\n";
  const std::string line3 = "manager.dat 68 " + std::string(64, 'c') + "\n";
  const std::string head = "moltenbox backup 1\n";
  EXPECT_TRUE(parse_manifest(head + line1 + line3));  // no verifier
  EXPECT_TRUE(parse_manifest(head + "auth.dat 0 " + std::string(64, '0') + "\n"));
  EXPECT_TRUE(
      parse_manifest(head + "auth.dat 18446744073709551615 " + std::string(64, '0') + "\n"));
  for (const std::string& bad :
       {std::string{},
        head,
        line1,  // no head, no line
        "moltenbox backup 2\n" + line1,
        "Moltenbox backup 1\n" + line1,
        head + line2 + line1,
        head + line1 + line3 + line2,  // out of order
        head + line1 + line1,
        head + line2 + line3,                      // twice; no account
        head + line1.substr(0, line1.size() - 1),  // no line feed at the end
        head + line1 + "\n",
        head + line1 + "manifest 1 " + std::string(64, 'a') + "\n",
        head + "notes 4 " + std::string(64, 'a') + "\n",
        head + "auth.dat 04 " + std::string(64, 'a') + "\n",  // leading zero
        head + "auth.dat +4 " + std::string(64, 'a') + "\n",
        head + "auth.dat  4 " + std::string(64, 'a') + "\n",  // two spaces
        head + "auth.dat 4 " + std::string(64, 'A') + "\n",   // upper case
        head + "auth.dat 4 " + std::string(63, 'a') + "\n",
        head + "auth.dat 4 " + std::string(65, 'a') + "\n",
        head + "auth.dat 4 " + std::string(63, 'a') + "g\n",
        head + "auth.dat 4 " + std::string(64, 'a') + " \n",
        head + "auth.dat 4 " + std::string(64, 'a') + "\r\n",
        head + "auth.dat 18446744073709551616 " + std::string(64, 'a') + "\n"}) {
    EXPECT_FALSE(parse_manifest(bad)) << bad;
  }
}

// Each damaged copy of one second gets a name of its own, from the plain
// one on, and keeps the bytes the file had then.
TEST(BackupCopyTest, KeepsEveryDamagedCopyOfOneSecond) {
  TempDir dir;
  const std::string stamp = "20270102-030405";
  for (const std::string version : {"one", "two", "three"}) {
    put_file("res/manager.dat.new", version);
    ASSERT_EQ(::rename("res/manager.dat.new", "res/manager.dat"), 0);
    const std::string name = keep_dated_copy("res/manager.dat", kDamagedCopy, stamp);
    const std::string want = "manager.dat.damaged-" + stamp +
                             (version == "one"   ? ""
                              : version == "two" ? "-2"
                                                 : "-3");
    EXPECT_EQ(name, want);
    EXPECT_EQ(slurp("res/" + want), version);
  }
  EXPECT_EQ(list_dir("res"),
            (Names{"manager.dat", "manager.dat.damaged-" + stamp,
                   "manager.dat.damaged-" + stamp + "-2", "manager.dat.damaged-" + stamp + "-3"}));
}

// A folder that backup made reads back whole; every way it can differ from
// its manifest, or hold what a backup never holds, is refused with the
// file's name.
TEST(BackupCopyTest, ReadsBackOnlyWhatTheManifestLists) {
  const HangGuard guard;
  TempDir dir;
  const ThreeFiles res;
  ASSERT_EQ(back_up("made").refused, BackupMade::Refused::no);
  const std::string manifest = slurp("made/manifest");
  const auto without_line = [&manifest](std::string_view name) {
    std::string out = manifest;
    const std::size_t at = out.find("\n" + std::string(name) + " ") + 1;
    return out.erase(at, out.find('\n', at) + 1 - at);
  };
  const auto flip = [](const std::string& path) {
    std::string bytes = slurp(path);
    bytes[bytes.size() / 2] ^= 1;
    put_file(path, bytes);
  };
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::string problem;
  } cases[] = {
      {"whole", [] {}, ""},
      {"vault missing", [] { ::unlink("bak/manager.dat"); },
       "bak/manager.dat is missing, though the manifest lists it"},
      {"account missing", [] { ::unlink("bak/auth.dat"); },
       "bak/auth.dat is missing, though the manifest lists it"},
      {"vault longer", [] { put_file("bak/manager.dat", slurp("bak/manager.dat") + "x"); },
       "bak/manager.dat is not of the size the manifest gives"},
      {"vault other bytes", [&] { flip("bak/manager.dat"); },
       "bak/manager.dat is not the file the manifest lists (its SHA-256 differs)"},
      {"verifier other bytes", [&] { flip("bak/auth.hash"); },
       "bak/auth.hash is not the file the manifest lists (its SHA-256 differs)"},
      {"account other bytes", [&] { put_file("bak/auth.dat", "EQoC"); },
       "bak/auth.dat is not the file the manifest lists (its SHA-256 differs)"},
      {"vault unlisted", [&] { put_file("bak/manifest", without_line("manager.dat")); },
       "bak/manager.dat is there, though the manifest does not list it"},
      {"manifest spoilt", [&] { put_file("bak/manifest", manifest + "\n"); },
       "bak/manifest is not a backup's manifest"},
      {"manifest too large", [&] { put_file("bak/manifest", std::string(4097, 'x')); },
       "bak/manifest is too large"},
      {"another name", [] { put_file("bak/notes", ""); },
       "bak holds notes, which a backup never holds"},
      {"vault a link",
       [] {
         ::rename("bak/manager.dat", "elsewhere");
         ASSERT_EQ(::symlink("../elsewhere", "bak/manager.dat"), 0);
       },
       "bak/manager.dat is a symbolic link, which a backup never holds"},
      {"vault a FIFO",
       [] {
         ::unlink("bak/manager.dat");
         ASSERT_EQ(::mkfifo("bak/manager.dat", 0600), 0);
       },
       "bak/manager.dat is not a regular file"},
      {"manifest missing", [] { ::unlink("bak/manifest"); }, "bak has no manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all("bak");
    std::filesystem::remove("elsewhere");
    std::filesystem::copy("made", "bak");
    c.spoil();
    BackupRead read = read_backup("bak", false);
    EXPECT_EQ(read.problem, c.problem);
    EXPECT_EQ(read.unlisted, std::string_view(c.what) == "manifest missing");
    ASSERT_EQ(read.copy.has_value(), c.problem.empty());
    if (!read.copy) continue;
    EXPECT_EQ(read.copy->account, res.account);
    EXPECT_EQ(read.copy->verifier, res.verifier);
    ASSERT_TRUE(read.copy->vault);
    EXPECT_EQ(read.copy->vault->size(), res.vault.size());
    EXPECT_EQ(read.copy->vault->window(0, res.vault.size()), res.vault);
    EXPECT_TRUE(read.copy->vault->unchanged());
  }
  // Said so, a folder without a manifest is read as it is; the other
  // refusals still hold.
  std::filesystem::remove_all("bak");
  std::filesystem::copy("made", "bak");
  ::unlink("bak/manifest");
  ::unlink("bak/manager.dat");
  BackupRead read = read_backup("bak", true);
  EXPECT_EQ(read.problem, "");
  ASSERT_TRUE(read.copy);
  EXPECT_FALSE(read.copy->vault);
  ::unlink("bak/auth.dat");
  EXPECT_EQ(read_backup("bak", true).problem, "bak holds no account file auth.dat");
}

// A backup's vault is read only where asked, whatever its size says: a
// sparse file of 4 TiB costs no more than the window asked for, and a
// write to it afterwards shows.
TEST(BackupCopyTest, TheVaultIsReadOnlyWhereAsked) {
  TempDir dir;
  ASSERT_EQ(::mkdir("bak", 0700), 0);
  put_file("bak/auth.dat", "EQoB");
  put_file("bak/manager.dat", "head");
  if (::truncate("bak/manager.dat", std::int64_t{4} << 40) != 0) {
    GTEST_SKIP() << "this file system holds no sparse file of 4 TiB: " << std::strerror(errno);
  }
  BackupRead read = read_backup("bak", true);
  ASSERT_TRUE(read.copy) << read.problem;
  BackupVault& vault = *read.copy->vault;
  EXPECT_EQ(vault.size(), std::uint64_t{4} << 40);
  const std::string_view got = vault.window(0, 4);
  EXPECT_EQ(got.substr(0, 4), "head");
  EXPECT_LE(got.size(), std::size_t{128} << 10);
  EXPECT_EQ(vault.window((std::uint64_t{4} << 40) - 2, 10), std::string_view("\0\0", 2));
  EXPECT_TRUE(vault.unchanged());
  put_file("bak/manager.dat", "head");
  EXPECT_FALSE(vault.unchanged());
}

}  // namespace
}  // namespace moltenbox
