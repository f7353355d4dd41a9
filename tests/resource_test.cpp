#include "resource.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace moltenbox {
namespace {

using Names = std::vector<std::string>;

const std::string kNoEntry = std::strerror(ENOENT);
const std::string kIsDir = std::strerror(EISDIR);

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
  // Opening a directory succeeds; only reading it fails.
  expect_fatal([] { (void)ResourceFile::read("res"); }, "Failed to read file.", kIsDir);
  expect_fatal([] { (void)ResourceFileBin::read("res"); }, "Failed to buffer file.", kIsDir);
  expect_fatal([] { (void)ResourceFile::read("res/missing"); }, "Failed to read file.", kNoEntry);
  expect_fatal([] { (void)ResourceFileBin::read("res/missing"); }, "Failed to read file.",
               kNoEntry);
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

}  // namespace
}  // namespace moltenbox
