// The session lock: one session per vault, the checks of res, and the sweep
// of leftovers of interrupted writes.
#include "resource/session_lock.hpp"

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
#include "resource/tracked_file.hpp"
#include "support/expect_fatal.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/guards.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

// 0: the child's acquire gave the lock; 1: it stopped with the expected
// message; 2: anything else.
int child_acquire(const char* dir) {
  try {
    const SessionLock lock = SessionLock::acquire(dir);
    return lock.held() ? 0 : 2;
  } catch (const FatalError& e) {
    return e.message() == "Vault is open in another session" ? 1 : 2;
  } catch (...) {
    return 2;
  }
}

TEST(SessionLock, ExcludesAnotherProcessUntilReleased) {
  TempDir dir;
  {
    const SessionLock lock = SessionLock::acquire("res");
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(in_child([] { return child_acquire("res"); }), 1);
  }
  EXPECT_EQ(in_child([] { return child_acquire("res"); }), 0);
}

TEST(SessionLock, MissingDirectoryHoldsNothing) {
  TempDir dir(TempDir::Res::none);
  const SessionLock lock = SessionLock::acquire("res");
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(list_dir("."), Names{});
}

TEST(SessionLock, RemovesLeftoversOfInterruptedWritesOnly) {
  TempDir dir;
  const Names kept = {".hidden", "auth.dat", "manager.dat", "manager.dat.moltenbox-tmp.AbC123",
                      "notes.moltenbox"};
  for (const std::string& name : kept) put_file("res/" + name, "keep");
  for (const char* name : {".manager.dat.moltenbox-tmp.AbC123", ".manager.dat.moltenbox-old.x9Y8z7",
                           ".auth.dat.moltenbox-tmp.QwErTy"}) {
    put_file(std::string("res/") + name, "leftover");
  }
  const SessionLock lock = SessionLock::acquire("res");
  EXPECT_TRUE(lock.held());
  Names with_lock = kept;
  with_lock.insert(with_lock.begin() + 1, ".lock");
  EXPECT_EQ(list_dir("res"), with_lock);
  EXPECT_EQ(slurp("res/manager.dat"), "keep");
}

// A file kept elsewhere through a link is saved beside its target; the
// leftovers of that save are removed there, and only the names a save of
// that very file makes.
TEST(SessionLock, RemovesLeftoversBesideALinksTarget) {
  TempDir dir;
  ASSERT_EQ(::mkdir("synced", 0700), 0);
  put_file("synced/vault", "vault");
  ASSERT_EQ(::symlink("../synced/vault", "res/manager.dat"), 0);
  // Sorted, as list_dir gives them.
  const Names kept = {".other.moltenbox-tmp.AbC123",
                      ".vault.moltenbox-new.AbC123",
                      ".vault.moltenbox-tmp.AbC12",
                      ".vault.moltenbox-tmp.AbC12-",
                      ".vault.moltenbox-tmp.AbC1234",
                      "notes",
                      "vault",
                      "vault.moltenbox-tmp.AbC123"};
  for (const std::string& name : kept) {
    if (name != "vault") put_file("synced/" + name, "keep");
  }
  for (const char* name : {".vault.moltenbox-tmp.AbC123", ".vault.moltenbox-old.x9Y8z7"}) {
    put_file(std::string("synced/") + name, "leftover");
  }
  const SessionLock lock =
      SessionLock::acquire("res", {"res/auth.dat", "res/auth.hash", "res/manager.dat"});
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(list_dir("synced"), kept);
  EXPECT_EQ(slurp("synced/vault"), "vault");
}

// res must be a directory of the user's own that nobody else can write;
// anything else stops before a file is touched (the leftover stays).
TEST(SessionLock, RefusesAResOthersCouldWrite) {
  struct Case {
    mode_t mode;
    const char* cause;  // nullptr: accepted
  } const cases[] = {
      {0700, nullptr},
      {0750, nullptr},
      {0755, nullptr},
      {01755, nullptr},
      {0770, "writable by group or others; run chmod go-w res"},
      {0702, "writable by group or others; run chmod go-w res"},
      {0777, "writable by group or others; run chmod go-w res"},
      {01777, "writable by group or others; run chmod go-w res"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    put_file("res/.vault.moltenbox-tmp.AbC123", "leftover");
    ASSERT_EQ(::chmod("res", c.mode), 0);
    if (c.cause == nullptr) {
      EXPECT_TRUE(SessionLock::acquire("res").held());
      EXPECT_EQ(list_dir("res"), Names{".lock"});
    } else {
      expect_fatal([] { (void)SessionLock::acquire("res"); }, "Cannot use res", c.cause);
      EXPECT_EQ(list_dir("res"), Names{".vault.moltenbox-tmp.AbC123"});
    }
  }
}

TEST(SessionLock, ChecksWhatALinkToResLeadsTo) {
  TempDir dir(TempDir::Res::none);
  ASSERT_EQ(::mkdir("private", 0700), 0);
  ASSERT_EQ(::mkdir("shared", 01777), 0);
  ASSERT_EQ(::chmod("shared", 01777), 0);  // whatever the umask
  put_file("file", "x");
  ASSERT_EQ(::symlink("private", "res"), 0);
  EXPECT_TRUE(SessionLock::acquire("res").held());
  ASSERT_EQ(::unlink("res"), 0);
  ASSERT_EQ(::symlink("shared", "res"), 0);
  expect_fatal([] { (void)SessionLock::acquire("res"); }, "Cannot use res",
               "writable by group or others; run chmod go-w res");
  ASSERT_EQ(::unlink("res"), 0);
  ASSERT_EQ(::symlink("file", "res"), 0);
  expect_fatal([] { (void)SessionLock::acquire("res"); }, "Cannot use res", "not a directory");
  // A dangling link is a missing res: nothing to check, nothing held.
  ASSERT_EQ(::unlink("res"), 0);
  ASSERT_EQ(::symlink("nowhere", "res"), 0);
  EXPECT_FALSE(SessionLock::acquire("res").held());
}

TEST(SessionLock, RefusesAResOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give res another owner";
  TempDir dir;
  ASSERT_EQ(::chown("res", other_uid(), other_uid()), 0);
  expect_fatal([] { (void)SessionLock::acquire("res"); }, "Cannot use res",
               "owned by another user (uid " + std::to_string(other_uid()) +
                   "); use a directory of your own");
}

// The lock is not on res itself, which anyone who may read res can lock: a
// process that holds res locked stops no session of the owner, and the lock
// file only the owner can open is 0600 whatever the umask, mended to 0600
// when found otherwise.
TEST(SessionLock, NobodyElseCanTakeTheLock) {
  TempDir dir;
  ASSERT_EQ(::chmod(".", 0755), 0);
  ASSERT_EQ(::chmod("res", 0755), 0);  // a plain mkdir res
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    // As another user when possible: the directory is readable by all.
    if (::geteuid() == 0) static_cast<void>(::setresuid(other_uid(), other_uid(), other_uid()));
    const int fd = ::open("res", O_RDONLY | O_DIRECTORY);
    const char ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    static_cast<void>(::write(ready[1], &ok, 1));
    ::pause();
    ::_exit(0);
  }
  // The holder goes whatever the test finds.
  struct Reaper {
    pid_t pid;
    int fds[2];
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      ::close(fds[0]);
      ::close(fds[1]);
    }
  } const reaper{holder, {ready[0], ready[1]}};
  char ok = 'n';
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');
  {
    const UmaskGuard mask(0);
    const SessionLock lock = SessionLock::acquire("res");
    EXPECT_TRUE(lock.held());
    EXPECT_EQ(mode_of("res/.lock"), 0600u);
    // Two of the owner's sessions still exclude each other.
    EXPECT_EQ(in_child([] { return child_acquire("res"); }), 1);
  }
  ASSERT_EQ(::chmod("res/.lock", 0644), 0);
  EXPECT_TRUE(SessionLock::acquire("res").held());
  EXPECT_EQ(mode_of("res/.lock"), 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(as_user(other_uid(),
                      [] {
                        return std::string(::open("res/.lock", O_RDONLY) < 0 ? std::strerror(errno)
                                                                             : "opened");
                      }),
              std::strerror(EACCES));
  }
  // A lock file that is a link, or another user's, is refused.
  ASSERT_EQ(::unlink("res/.lock"), 0);
  ASSERT_EQ(::symlink("/tmp", "res/.lock"), 0);
  expect_fatal([] { (void)SessionLock::acquire("res"); }, "Cannot use res",
               std::string("its lock file .lock: ") + std::strerror(ELOOP));
  ASSERT_EQ(::unlink("res/.lock"), 0);
  if (::geteuid() == 0) {
    put_file("res/.lock", "");
    ASSERT_EQ(::chown("res/.lock", other_uid(), other_uid()), 0);
    expect_fatal([] { (void)SessionLock::acquire("res"); }, "Cannot use res",
                 "its lock file .lock belongs to another user (uid " + std::to_string(other_uid()) +
                     "); remove it");
  }
}

// res is reached by its name once: the session's reads, writes and checks
// go to the directory it checked and locked, whatever stands at the name
// later; a res missing at the start stays missing, whatever appears.
TEST(SessionLock, LaterPathsGoThroughTheDirectoryOpenedAtTheStart) {
  {
    TempDir dir;
    put_file("res/auth.dat", "mine");
    {
      const SessionLock lock = SessionLock::acquire("res", {"res/auth.dat"});
      ASSERT_EQ(::rename("res", "res.moved"), 0);
      ASSERT_EQ(::mkdir("res", 0777), 0);
      ASSERT_EQ(::chmod("res", 01777), 0);
      put_file("res/auth.dat", "theirs");
      EXPECT_EQ(ResourceFile::read("res/auth.dat").content, "mine");
      ResourceFile::write("res/auth.hash", "verifier");
      ResourceFileBin::write("res/manager.dat", "vault");
      EXPECT_TRUE(ResourceFile::exists("res/manager.dat"));
      EXPECT_EQ(list_dir("res"), Names{"auth.dat"});
      EXPECT_EQ(list_dir("res.moved"), (Names{".lock", "auth.dat", "auth.hash", "manager.dat"}));
    }
    // Without a lock, paths are paths again.
    EXPECT_EQ(ResourceFile::read("res/auth.dat").content, "theirs");
  }
  TempDir dir(TempDir::Res::none);
  const SessionLock lock = SessionLock::acquire("res");
  EXPECT_FALSE(lock.held());
  ASSERT_EQ(::mkdir("res", 0700), 0);
  put_file("res/auth.dat", "planted");
  EXPECT_FALSE(ResourceFile::exists("res/auth.dat"));
  expect_fatal([] { (void)ResourceFile::read("res/auth.dat"); }, "Failed to read file.", kNoEntry);
  expect_fatal([] { ResourceFile::write("res/auth.hash", "x"); }, "Failed writing to file",
               kNoEntry);
  expect_fatal([] { (void)TrackedFile::absent("res/manager.dat").replace(pieces_of("v", "")); },
               "Failed writing to file", kNoEntry);
  EXPECT_EQ(list_dir("res"), Names{"auth.dat"});
}

// "Owned by the user or by root", for res, for a link that is res and for a
// link in res, as root and as another user: the user's own and root's are
// followed, a third user's are refused; and a res the user cannot read and
// search is refused at the start with what to do.
TEST(SessionLock, OwnersOfResAndOfLinksAsEveryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
  const uid_t me = other_uid();
  struct Case {
    const char* trace;
    uid_t res_owner;
    mode_t res_mode;
    uid_t link_owner;  // of res/vault, a link to ../target; 1 for none
    const char* want;  // as the user: held, missing, or the fatal stop
  } const cases[] = {
      {"own res", me, 0700, 1, "held"},
      {"own res, plain mkdir", me, 0755, 1, "held"},
      {"root's res, readable", 0, 0755, 1, "held"},
      {"root's private res", 0, 0700, 1,
       "fatal: Cannot use res: not readable and searchable by you (owned by uid 0); use a "
       "directory of your own"},
      {"root's res, listable only", 0, 0744, 1,
       "fatal: Cannot use res: not readable and searchable by you (owned by uid 0); use a "
       "directory of your own"},
      {"own res, not searchable", me, 0600, 1,
       "fatal: Cannot use res: not readable and searchable by you; run chmod u+rx res"},
      {"own res, not readable", me, 0300, 1,
       "fatal: Cannot use res: not readable and searchable by you; run chmod u+rx res"},
      {"a third user's res", kThirdUid, 0755, 1,
       "fatal: Cannot use res: owned by another user (uid 65533); use a directory of your own"},
      {"own link", me, 0700, me, "read: target"},
      {"root's link", me, 0700, 0, "read: target"},
      {"a third user's link", me, 0700, kThirdUid,
       "fatal: Failed to read file.: symbolic link res/vault belongs to another user (uid "
       "65533)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    TempDir dir;
    ASSERT_EQ(::chmod(".", 0755), 0);
    put_file("target", "target");
    ASSERT_EQ(::chown("target", me, me), 0);
    if (c.link_owner != 1) {
      ASSERT_EQ(::symlink("../target", "res/vault"), 0);
      ASSERT_EQ(::lchown("res/vault", c.link_owner, c.link_owner), 0);
    }
    ASSERT_EQ(::chown("res", c.res_owner, c.res_owner), 0);
    ASSERT_EQ(::chmod("res", c.res_mode), 0);
    const bool link = c.link_owner != 1;
    EXPECT_EQ(as_user(me,
                      [link] {
                        const SessionLock lock = SessionLock::acquire("res");
                        if (!link) return std::string(lock.held() ? "held" : "not held");
                        return "read: " + ResourceFileBin::read("res/vault").content;
                      }),
              c.want);
  }
  // The same rules for a link that is res.
  for (const uid_t owner : {me, uid_t{0}, kThirdUid}) {
    SCOPED_TRACE(owner);
    TempDir dir(TempDir::Res::none);
    ASSERT_EQ(::chmod(".", 0755), 0);
    ASSERT_EQ(::mkdir("private", 0700), 0);
    ASSERT_EQ(::chown("private", me, me), 0);
    ASSERT_EQ(::symlink("private", "res"), 0);
    ASSERT_EQ(::lchown("res", owner, owner), 0);
    const std::string got = as_user(
        me, [] { return std::string(SessionLock::acquire("res").held() ? "held" : "not held"); });
    if (owner == kThirdUid) {
      EXPECT_EQ(got,
                "fatal: Cannot use res: symbolic link res belongs to another user (uid 65533); "
                "use a directory of your own");
    } else {
      EXPECT_EQ(got, "held");
    }
  }
}

}  // namespace
}  // namespace moltenbox
