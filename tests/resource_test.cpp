#include "resource.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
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
#include <iostream>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace moltenbox {
namespace {

using Names = std::vector<std::string>;

const std::string kNoEntry = std::strerror(ENOENT);
const std::string kNotRegular = "not a regular file";
const std::string kTooLarge = "file too large (the limit is 2 MiB)";

// Sets the process's file-creation mask for one scope.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  UmaskGuard(const UmaskGuard&) = delete;
  UmaskGuard& operator=(const UmaskGuard&) = delete;
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Limits the size of files this process may write, so that a write fails
// part-way with EFBIG even for root. SIGXFSZ is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_), 0);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// The user id of someone else, for files that must belong to another user.
uid_t other_uid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw != nullptr ? pw->pw_uid : 65534;
}

// Makes a socket file at path; its descriptor is closed at once.
void make_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// A read that blocks (a FIFO opened without O_NONBLOCK) kills the test
// binary after a while instead of hanging the suite.
class HangGuard {
 public:
  HangGuard() { ::alarm(20); }
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
  ~HangGuard() { ::alarm(0); }
};

// Runs f in a forked child and returns its exit status (-1 when it did not
// exit normally). f must not use gtest assertions.
template <class F>
int in_child(F&& f) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(f());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// --- exists ---

TEST(ResourceExists, FollowsLinksAndNeverFails) {
  TempDir dir;
  put_file("res/file", "x");
  ASSERT_EQ(::symlink("nowhere", "res/dangling"), 0);
  ASSERT_EQ(::symlink("file", "res/link"), 0);
  struct Case {
    const char* path;
    bool exists;
  } const cases[] = {
      {"res/missing", false},    {"res/dangling", false}, {"missing/file", false},
      {"res/file", true},        {"res/link", true},      {"res", true},  // a directory
      {"res/file/below", false},                                          // not a directory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ResourceFile::exists(c.path), c.exists);
    EXPECT_EQ(ResourceFileBin::exists(c.path), c.exists);
  }
}

TEST(ResourceExists, FalseBelowDirectoryWithoutSearchPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root bypasses permissions";
  TempDir dir;
  put_file("res/file", "x");
  ASSERT_EQ(::chmod("res", 0600), 0);
  EXPECT_FALSE(ResourceFile::exists("res/file"));
  EXPECT_FALSE(ResourceFileBin::exists("res/file"));
  ASSERT_EQ(::chmod("res", 0700), 0);
  EXPECT_TRUE(ResourceFile::exists("res/file"));
}

// --- read ---

TEST(ResourceRead, ContentExactlyAsStored) {
  TempDir dir;
  struct Case {
    std::string bytes;
    const char* trace;
  } const cases[] = {
      {"", "empty"},
      {"line\n", "trailing line break kept"},
      {"a\r\nb\r\n", "CR LF kept"},
      {"\xEF\xBB\xBFtext", "byte-order mark kept"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x91", "multi-byte UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    put_file("res/f", c.bytes);
    const ResourceFile text = ResourceFile::read("res/f");
    EXPECT_EQ(text.path, "res/f");
    EXPECT_EQ(text.content, c.bytes);
    const ResourceFileBin bin = ResourceFileBin::read("res/f");
    EXPECT_EQ(bin.path, "res/f");
    EXPECT_EQ(bin.content, c.bytes);
  }
}

TEST(ResourceRead, NonUtf8FailsAsTextAndComesBackUnchangedAsBinary) {
  TempDir dir;
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  for (const std::string& bytes : {std::string("ok\xFF"), std::string("\xC0\xAF"), all_bytes}) {
    put_file("res/f", bytes);
    expect_fatal([] { (void)ResourceFile::read("res/f"); }, "Failed to read file.");
    EXPECT_EQ(ResourceFileBin::read("res/f").content, bytes);
  }
}

TEST(ResourceRead, LargeBinaryFileWhole) {
  TempDir dir;
  std::string bytes(3 * 64 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  put_file("res/big", bytes);
  EXPECT_EQ(ResourceFileBin::read("res/big").content, bytes);
}

TEST(ResourceRead, Failures) {
  TempDir dir;
  expect_fatal([] { (void)ResourceFile::read("res"); }, "Failed to read file.", kNotRegular);
  expect_fatal([] { (void)ResourceFileBin::read("res"); }, "Failed to buffer file.", kNotRegular);
  expect_fatal([] { (void)ResourceFile::read("res/missing"); }, "Failed to read file.", kNoEntry);
  expect_fatal([] { (void)ResourceFileBin::read("res/missing"); }, "Failed to read file.",
               kNoEntry);
}

// A FIFO, a socket, a device or a directory is refused at once, whether it
// stands at the path or behind a link, and opening it cannot hang.
TEST(ResourceRead, SpecialFilesAreRefusedAtOnce) {
  const HangGuard guard;
  TempDir dir;
  ASSERT_EQ(::mkfifo("res/fifo", 0600), 0);
  make_socket("res/socket");
  ASSERT_EQ(::mkdir("res/dir", 0700), 0);
  ASSERT_EQ(::symlink("fifo", "res/to-fifo"), 0);
  ASSERT_EQ(::symlink("/dev/zero", "res/to-zero"), 0);
  ASSERT_EQ(::symlink("/dev/urandom", "res/to-urandom"), 0);
  ASSERT_EQ(::symlink("/dev/null", "res/to-null"), 0);
  for (const char* path : {"res/fifo", "res/socket", "res/dir", "res/to-fifo", "res/to-zero",
                           "res/to-urandom", "res/to-null"}) {
    SCOPED_TRACE(path);
    expect_fatal([path] { (void)ResourceFile::read(path); }, "Failed to read file.", kNotRegular);
    expect_fatal([path] { (void)ResourceFileBin::read(path); }, "Failed to buffer file.",
                 kNotRegular);
  }
}

// A mapping reads as the file, also after its pages were let go, and opens
// as the binary read opens: the same refusals, the same messages.
TEST(MappedFileTest, BytesAsStoredAndAfterRelease) {
  const HangGuard guard;
  TempDir dir;
  std::string bytes(5 * 4096 + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  put_file("res/big", bytes);
  put_file("res/empty", "");
  const MappedFile file = MappedFile::open("res/big");
  EXPECT_EQ(file.bytes(), bytes);
  file.release_before(3 * 4096 + 5);
  EXPECT_EQ(file.bytes(), bytes);
  file.release_before(bytes.size() * 2);
  EXPECT_EQ(file.bytes(), bytes);
  file.populate(4096, bytes.size() * 2);
  EXPECT_EQ(file.bytes(), bytes);
  EXPECT_EQ(MappedFile::open("res/empty").bytes(), "");

  ASSERT_EQ(::mkfifo("res/fifo", 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", "res/to-zero"), 0);
  for (const char* path : {"res/fifo", "res/to-zero", "res"}) {
    SCOPED_TRACE(path);
    expect_fatal([path] { (void)MappedFile::open(path); }, "Failed to buffer file.", kNotRegular);
  }
  expect_fatal([] { (void)MappedFile::open("res/missing"); }, "Failed to read file.", kNoEntry);
}

TEST(ResourceRead, TextFilesUpToTwoMebibytes) {
  TempDir dir;
  constexpr std::size_t kLimit = std::size_t{2} << 20;
  const std::string at_limit(kLimit, 'A');
  put_file("res/f", at_limit);
  EXPECT_EQ(ResourceFile::read("res/f").content, at_limit);
  put_file("res/f", at_limit + "A");
  expect_fatal([] { (void)ResourceFile::read("res/f"); }, "Failed to read file.", kTooLarge);
  // A sparse 100 MiB file costs no reading at all.
  ASSERT_EQ(::truncate("res/f", std::int64_t{100} << 20), 0);
  expect_fatal([] { (void)ResourceFile::read("res/f"); }, "Failed to read file.", kTooLarge);
  // The binary file knows no such bound.
  put_file("res/f", at_limit + "A");
  EXPECT_EQ(ResourceFileBin::read("res/f").content.size(), kLimit + 1);
}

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

// --- write ---

TEST(ResourceWrite, WithoutResFailsAndCreatesNothing) {
  TempDir dir(/*with_res=*/false);
  expect_fatal([] { ResourceFile::write("res/auth.dat", "x"); }, "Failed writing to file",
               kNoEntry);
  expect_fatal([] { ResourceFileBin::write("res/manager.dat", "x"); }, "Failed writing to file",
               kNoEntry);
  EXPECT_EQ(list_dir("."), Names{});
}

TEST(ResourceWrite, ReplacesWholeContentAndLeavesOnlyTheTarget) {
  TempDir dir;
  const ResourceFile first = ResourceFile::write("res/auth.dat", "a longer first content\n");
  EXPECT_EQ(first.path, "res/auth.dat");
  EXPECT_EQ(first.content, "a longer first content\n");
  EXPECT_EQ(slurp("res/auth.dat"), "a longer first content\n");

  ResourceFile::write("res/auth.dat", "short");
  EXPECT_EQ(slurp("res/auth.dat"), "short");

  const std::string bytes("\0\xFF\x01tail", 7);
  const ResourceFileBin bin = ResourceFileBin::write("res/auth.dat", bytes);
  EXPECT_EQ(bin.content, bytes);
  EXPECT_EQ(slurp("res/auth.dat"), bytes);
  // No temporary file and no backup link stays behind.
  EXPECT_EQ(list_dir("res"), Names{"auth.dat"});
}

TEST(ResourceWrite, EmptyContentGivesEmptyFile) {
  TempDir dir;
  ResourceFile::write("res/new", "");
  ResourceFileBin::write("res/new.bin", "");
  EXPECT_EQ(slurp("res/new"), "");
  EXPECT_EQ(slurp("res/new.bin"), "");
  put_file("res/old", "old content");
  ResourceFileBin::write("res/old", "");
  EXPECT_EQ(slurp("res/old"), "");
  EXPECT_EQ(list_dir("res"), (Names{"new", "new.bin", "old"}));
}

TEST(ResourceWrite, CreatedFilesAreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    const UmaskGuard guard(mask);
    ::unlink("res/text");
    ::unlink("res/bin");
    ResourceFile::write("res/text", "t");
    ResourceFileBin::write("res/bin", "b");
    EXPECT_EQ(mode_of("res/text"), 0600u);
    EXPECT_EQ(mode_of("res/bin"), 0600u);
  }
}

TEST(ResourceWrite, ThroughSymlinkReplacesTargetAndKeepsLink) {
  TempDir dir;
  put_file("res/target", "old target content");
  ASSERT_EQ(::symlink("target", "res/link"), 0);
  ResourceFile::write("res/link", "new");
  EXPECT_EQ(slurp("res/target"), "new");
  struct stat st {};
  ASSERT_EQ(::lstat("res/link", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::filesystem::read_symlink("res/link"), "target");
  EXPECT_EQ(list_dir("res"), (Names{"link", "target"}));

  // A dangling link gets its target created, as opening it for writing would.
  ASSERT_EQ(::symlink("made", "res/dangling"), 0);
  ResourceFileBin::write("res/dangling", "made through link");
  EXPECT_EQ(slurp("res/made"), "made through link");
  ASSERT_EQ(::lstat("res/dangling", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(ResourceWrite, FailedWriteLeavesPreviousFileAndNoTemporary) {
  TempDir dir;
  const std::string previous("previous\0vault\xFF bytes", 21);
  put_file("res/manager.dat", previous);
  {
    // The temporary file is created, then its write fails half-way.
    const FileSizeLimit limit(16);
    expect_fatal([] { ResourceFileBin::write("res/manager.dat", std::string(1 << 20, 'x')); },
                 "Failed writing to file", std::strerror(EFBIG));
    expect_fatal([] { ResourceFile::write("res/manager.dat", std::string(100, 'y')); },
                 "Failed writing to file", std::strerror(EFBIG));
  }
  EXPECT_EQ(slurp("res/manager.dat"), previous);
  EXPECT_EQ(list_dir("res"), Names{"manager.dat"});
}

TEST(ResourceWrite, DirectoryAtPathFailsAndStaysAsItWas) {
  TempDir dir;
  ASSERT_EQ(::mkdir("res/auth.dat", 0700), 0);
  put_file("res/auth.dat/inside", "kept");
  expect_fatal([] { ResourceFile::write("res/auth.dat", "x"); }, "Failed writing to file");
  EXPECT_EQ(slurp("res/auth.dat/inside"), "kept");
  EXPECT_EQ(list_dir("res"), Names{"auth.dat"});
  EXPECT_EQ(list_dir("res/auth.dat"), Names{"inside"});
}

// A write replaces only a regular file: what else stands at the path or
// behind a link stays as it was, and no temporary file is left.
TEST(ResourceWrite, NothingButARegularFileIsReplaced) {
  TempDir dir;
  ASSERT_EQ(::mkdir("elsewhere", 0700), 0);
  ASSERT_EQ(::mkfifo("res/fifo", 0600), 0);
  ASSERT_EQ(::mkfifo("elsewhere/fifo", 0600), 0);
  make_socket("res/socket");
  ASSERT_EQ(::symlink("../elsewhere/fifo", "res/to-fifo"), 0);
  std::vector<std::string> paths = {"res/fifo", "res/socket", "res/to-fifo"};
  if (::geteuid() == 0) {
    // A device node of our own (the numbers of /dev/null), so that a fault
    // here cannot replace the system's.
    ASSERT_EQ(::mknod("elsewhere/device", S_IFCHR | 0600, ::makedev(1, 3)), 0);
    ASSERT_EQ(::symlink("../elsewhere/device", "res/to-device"), 0);
    paths.emplace_back("res/to-device");
  } else {
    std::cout << "[ SKIPPED  ] the device node row: making one needs root\n";
  }
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    expect_fatal([&path] { ResourceFile::write(path, "x"); }, "Failed writing to file",
                 kNotRegular);
    expect_fatal([&path] { ResourceFileBin::write(path, "x"); }, "Failed writing to file",
                 kNotRegular);
  }
  struct stat st {};
  ASSERT_EQ(::lstat("res/fifo", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::lstat("res/socket", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(::lstat("elsewhere/fifo", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  if (::geteuid() == 0) {
    ASSERT_EQ(::lstat("elsewhere/device", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
  }
  // No temporary file stays behind, beside the link or its target.
  Names in_res = {"fifo", "socket", "to-fifo"};
  Names in_elsewhere = {"fifo"};
  if (::geteuid() == 0) {
    in_res.insert(in_res.begin() + 2, "to-device");
    in_elsewhere.insert(in_elsewhere.begin(), "device");
  }
  EXPECT_EQ(list_dir("res"), in_res);
  EXPECT_EQ(list_dir("elsewhere"), in_elsewhere);
}

TEST(ResourceWrite, ReadOnlyDirectoryFailsAndLeavesPreviousFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root bypasses permissions";
  TempDir dir;
  put_file("res/auth.dat", "previous");
  ASSERT_EQ(::chmod("res", 0500), 0);
  expect_fatal([] { ResourceFile::write("res/auth.dat", "new"); }, "Failed writing to file",
               std::strerror(EACCES));
  ASSERT_EQ(::chmod("res", 0700), 0);
  EXPECT_EQ(slurp("res/auth.dat"), "previous");
  EXPECT_EQ(list_dir("res"), Names{"auth.dat"});
}

// --- SessionLock ---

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
  TempDir dir(/*with_res=*/false);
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
  EXPECT_EQ(list_dir("res"), kept);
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
      EXPECT_EQ(list_dir("res"), Names{});
    } else {
      expect_fatal([] { (void)SessionLock::acquire("res"); }, "Cannot use res", c.cause);
      EXPECT_EQ(list_dir("res"), Names{".vault.moltenbox-tmp.AbC123"});
    }
  }
}

TEST(SessionLock, ChecksWhatALinkToResLeadsTo) {
  TempDir dir(/*with_res=*/false);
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

}  // namespace
}  // namespace moltenbox
