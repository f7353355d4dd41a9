// A change of several files: the journal the next session trusts only when
// it is one a change writes, and a commit that never goes over a file
// another program changed during the session.
#include "resource/transaction.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "base/messages.hpp"
#include "resource/backup_copy.hpp"
#include "resource/session_lock.hpp"
#include "resource/tracked_file.hpp"
#include "support/expect_fatal.hpp"
#include "support/files.hpp"
#include "support/guards.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAccount = "res/auth.dat";
constexpr std::string_view kVerifier = "res/auth.hash";
constexpr std::string_view kVault = "res/manager.dat";

SessionLock lock_res() {
  return SessionLock::acquire("res", {kAccount, kVerifier, kVault}, {kVault});
}

// Everything below the working directory, links and all: what a refused
// change must leave as it was.
std::map<std::string, std::string> tree() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    const std::string name = e.path().string();
    if (name == "./res/.lock") continue;  // every session makes it
    if (e.is_symlink()) {
      out[name] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[name] = slurp(name);
    } else {
      out[name] = e.is_directory() ? "folder" : "other";
    }
  }
  return out;
}

void put_account(bool vault) {
  put_file("res/auth.dat", "account");
  put_file("res/auth.hash", "verifier");
  if (vault) put_file("res/manager.dat", "vault");
}

// A journal is trusted only when it is one a change writes: the name in
// res itself, a regular file within the bound, a head, each of the
// account's files replaced or the vault removed, each at most once, and an
// end. Anything else stops either program at the start with a message that
// names the journal and says what to do, and changes nothing at all: not
// the files, not the staged ones, not what a link leads to.
TEST(ChangeJournal, OnlyAJournalAChangeWritesIsFollowed) {
  const HangGuard guard;
  const std::string head = "moltenbox change 1\n";
  const std::string foreign = std::string(kForeignJournal);
  struct Case {
    const char* trace;
    std::function<void()> journal;
    std::string cause;
  };
  const auto text = [](std::string t) { return [t] { put_file(".moltenbox-commit", t); }; };
  const Case cases[] = {
      {"removes the account file", text(head + "remove res/auth.dat\nend\n"), foreign},
      {"removes the verifier", text(head + "remove res/auth.hash\nend\n"), foreign},
      {"replaces a file of res no change writes", text(head + "replace res/other\nend\n"), foreign},
      {"names a file of res twice",
       text(head + "replace res/auth.dat\nreplace res/auth.dat\nend\n"), foreign},
      {"replaces and removes the vault",
       text(head + "replace res/manager.dat\nremove res/manager.dat\nend\n"), foreign},
      {"has another head", text("moltenbox change 2\nreplace res/auth.dat\nend\n"), foreign},
      {"has no end", text(head + "replace res/auth.dat\n"), foreign},
      {"goes on after its end", text(head + "end\nreplace res/auth.dat\n"), foreign},
      {"ends without a line feed", text(head + "end"), foreign},
      {"is empty", text(""), foreign},
      {"fills its bound with other bytes", text(std::string(kJournalLimit, 'x')), foreign},
      {"is larger than its bound",
       text(head + "replace res/auth.dat\nend\n" + std::string(kJournalLimit, '\n')),
       std::string(kJournalTooLarge)},
      {"is a folder", [] { ASSERT_EQ(::mkdir(".moltenbox-commit", 0700), 0); },
       std::string(kJournalNotRegular)},
      {"is a FIFO", [] { ASSERT_EQ(::mkfifo(".moltenbox-commit", 0600), 0); },
       std::string(kJournalNotRegular)},
      {"is a link to a journal outside res",
       [] {
         put_file("../outside", "moltenbox change 1\nreplace res/auth.dat\nend\n");
         ASSERT_EQ(::symlink("../outside", ".moltenbox-commit"), 0);
       },
       std::string(kJournalLink)},
      {"is a link that leads nowhere",
       [] { ASSERT_EQ(::symlink("../nowhere", ".moltenbox-commit"), 0); },
       std::string(kJournalLink)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    TempDir dir;
    put_account(true);
    put_file("res/other", "other");
    for (const char* staged : {"res/.auth.dat.moltenbox-new", "res/.other.moltenbox-new",
                               "res/.manager.dat.moltenbox-new"}) {
      put_file(staged, "staged");
    }
    ASSERT_EQ(::chdir("res"), 0);
    c.journal();
    ASSERT_EQ(::chdir(".."), 0);
    const auto before = tree();
    expect_fatal([] { (void)lock_res(); }, "Cannot use res", c.cause);
    EXPECT_EQ(tree(), before);
  }
}

// The journals a change writes are finished: passwd's (every file
// replaced) and restore's of an account without entries (the vault
// removed).
TEST(ChangeJournal, TheJournalsAChangeWritesAreFinished) {
  struct Case {
    const char* last_step;
    const char* vault;  // after; nullptr: none
  } const cases[] = {{"replace res/manager.dat", "new vault"}, {"remove res/manager.dat", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_step);
    TempDir dir;
    put_account(true);
    put_file("res/.auth.hash.moltenbox-new", "new verifier");
    put_file("res/.auth.dat.moltenbox-new", "new account");
    if (c.vault != nullptr) put_file("res/.manager.dat.moltenbox-new", "new vault");
    put_file("res/.moltenbox-commit", std::string("moltenbox change 1\nreplace res/auth.hash\n") +
                                          "replace res/auth.dat\n" + c.last_step + "\nend\n");
    EXPECT_TRUE(lock_res().held());
    EXPECT_EQ(slurp("res/auth.hash"), "new verifier");
    EXPECT_EQ(slurp("res/auth.dat"), "new account");
    if (c.vault != nullptr) {
      EXPECT_EQ(slurp("res/manager.dat"), c.vault);
      EXPECT_EQ(list_dir("res"), (Names{".lock", "auth.dat", "auth.hash", "manager.dat"}));
    } else {
      EXPECT_EQ(list_dir("res"), (Names{".lock", "auth.dat", "auth.hash"}));
    }
  }
}

// Every file of the session's account is checked right before the commit,
// as a save checks the vault: another program that made one where there
// was none, removed one, put another file in its place (by a rename, or by
// turning a link to a copy of the same size and times) or wrote one in
// place with its modification time put back, refuses the change with
// nothing changed. A journal made meanwhile is refused too.
TEST(ChangeCommit, RefusesAFileAnotherProgramChangedMeanwhile) {
  struct Case {
    const char* trace;
    bool vault;   // one there at the start
    bool linked;  // res/manager.dat a link to ../synced/vault
    std::function<void()> writer;
    std::string message;
    std::string cause;
  };
  const std::string changed = std::string(kChangedMeanwhile);
  const Case cases[] = {
      {"a vault made where there was none", false, false,
       [] { put_file("res/manager.dat", "vault of another key"); }, "Failed writing to file",
       "res/manager.dat" + changed},
      {"the vault removed", true, false, [] { ASSERT_EQ(::unlink("res/manager.dat"), 0); },
       "Failed writing to file", "res/manager.dat" + changed},
      {"the vault replaced by a rename", true, false,
       [] {
         copy_keeping_mtime("res/manager.dat", "res/copy");
         ASSERT_EQ(::rename("res/copy", "res/manager.dat"), 0);
       },
       "Failed writing to file", "res/manager.dat" + changed},
      {"the account file replaced by a rename", true, false,
       [] {
         put_file("res/copy", "ACCOUNT");
         ASSERT_EQ(::rename("res/copy", "res/auth.dat"), 0);
       },
       "Failed writing to file", "res/auth.dat" + changed},
      {"the verifier written in place, its modification time put back", false, false,
       [] { rewrite_keeping_mtime("res/auth.hash", "VERIFIER"); }, "Failed writing to file",
       "res/auth.hash" + changed},
      {"the vault's link turned to a copy of the same size and times", true, true,
       [] {
         copy_keeping_mtime("synced/vault", "synced/copy");
         ASSERT_EQ(::unlink("res/manager.dat"), 0);
         ASSERT_EQ(::symlink("../synced/copy", "res/manager.dat"), 0);
       },
       "Failed writing to file", "res/manager.dat" + changed},
      {"a journal made meanwhile", true, false,
       [] { put_file("res/.moltenbox-commit", "moltenbox change 1\nend\n"); }, "Cannot use res",
       std::string(kForeignJournal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    TempDir dir;
    put_account(c.vault && !c.linked);
    if (c.linked) {
      ASSERT_EQ(::mkdir("synced", 0700), 0);
      put_file("synced/vault", "vault");
      ASSERT_EQ(::symlink("../synced/vault", "res/manager.dat"), 0);
    }
    const SessionLock lock = lock_res();
    std::map<std::string, std::string> theirs;
    {
      Change change;
      change.stage(kVerifier, "new verifier");
      change.stage(kAccount, "new account");
      if (c.vault) change.stage(kVault, "new vault");
      c.writer();
      theirs = tree();
      expect_fatal([&change] { change.commit(); }, c.message, c.cause);
    }
    // What the other program left, byte for byte, and nothing of the
    // change's: no staged file, no journal.
    std::erase_if(theirs, [](const auto& file) {
      return file.first.find(".moltenbox-new") != std::string::npos;
    });
    EXPECT_EQ(tree(), theirs);
  }
}

// Nothing changed meanwhile: the change is made; the session knows the
// files it wrote, by a change or by a save of the vault, so a later change
// of the same session is made too.
TEST(ChangeCommit, KnowsTheFilesTheSessionWrote) {
  TempDir dir;
  put_account(false);
  const SessionLock lock = lock_res();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Change change;
    change.stage(kVerifier, "verifier " + std::to_string(round));
    change.stage(kAccount, "account " + std::to_string(round));
    change.stage(kVault, "vault " + std::to_string(round));
    change.commit();
    EXPECT_EQ(slurp("res/manager.dat"), "vault " + std::to_string(round));
  }
  TrackedFile vault = TrackedFile::open(kVault);
  ASSERT_TRUE(vault.replace(pieces_of("saved ", "vault")));
  Change change;
  change.stage(kVerifier, "verifier");
  change.stage_removal(kVault);
  change.commit();
  EXPECT_EQ(slurp("res/auth.hash"), "verifier");
  EXPECT_EQ(list_dir("res"), (Names{".lock", "auth.dat", "auth.hash"}));
}

// The copy of the vault a restore keeps is a link of the session's own,
// which changes the file's change time and nothing else: the change is
// made over it, and the copy keeps the old bytes. Another program's write
// before it still refuses the change, however the copy hides its time.
TEST(ChangeCommit, TheSessionsOwnCopyOfAFileIsNoOtherWriter) {
  for (const bool written_first : {false, true}) {
    SCOPED_TRACE(written_first ? "written in place before the copy" : "the copy alone");
    TempDir dir;
    put_account(true);
    age(kVault.data());
    const SessionLock lock = lock_res();
    if (written_first)
      rewrite_keeping_mtime(kVault.data(), std::string(slurp(kVault.data()).size(), 'X'));
    const std::string old = slurp(kVault.data());
    const std::string kept = keep_dated_copy(kVault, kBeforeRestoreCopy, "20270102-030405");
    EXPECT_EQ(kept, "manager.dat.before-restore-20270102-030405");
    Change change;
    change.stage(kVault, "new vault");
    if (written_first) {
      expect_fatal([&change] { change.commit(); }, "Failed writing to file",
                   "res/manager.dat" + std::string(kChangedMeanwhile));
      continue;
    }
    change.commit();
    EXPECT_EQ(slurp(kVault.data()), "new vault");
    EXPECT_EQ(slurp(("res/" + kept).c_str()), old);
  }
}

// A staged file is the user's alone whatever the umask, and so is the file
// it becomes: 0600 even under a mask that takes the user's own bits.
TEST(ChangeStage, StagedFileIsPrivateWhateverTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{0277}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    put_account(true);
    const SessionLock lock = lock_res();
    const UmaskGuard umask(mask);
    Change change;
    change.stage(kAccount, "new account");
    EXPECT_EQ(mode_of("res/.auth.dat.moltenbox-new"), 0600u);
    change.commit();
    EXPECT_EQ(mode_of("res/auth.dat"), 0600u);
    EXPECT_EQ(slurp("res/auth.dat"), "new account");
  }
}

// The descriptors this process has open.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    static_cast<void>(e);
    ++n;
  }
  return n;
}

// A piece source that throws midway (out of memory, a fatal stop of the
// reader) leaves no descriptor of the staged file open, and the change
// that goes with it leaves no staged file behind.
TEST(ChangeStage, ASourceThatThrowsLeavesNoDescriptorOpen) {
  TempDir dir;
  put_account(true);
  const SessionLock lock = lock_res();
  const std::size_t before = open_descriptors();
  {
    Change change;
    int pieces = 0;
    EXPECT_THROW(change.stage(kVault,
                              [&]() -> std::string_view {
                                if (++pieces == 2) throw std::runtime_error("the source failed");
                                return "first piece";
                              }),
                 std::runtime_error);
  }
  // The change's own hold on the folder went with it.
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(fs::exists("res/.manager.dat.moltenbox-new"));
  EXPECT_EQ(slurp("res/manager.dat"), "vault");
}

}  // namespace
}  // namespace moltenbox
