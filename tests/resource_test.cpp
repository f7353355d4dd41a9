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
#include <optional>
#include <string>
#include <vector>

#include "resource/resource_file.hpp"
#include "resource/session_lock.hpp"
#include "resource/tracked_file.hpp"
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

// A tracked file reads as the file, where it is asked and as much as asked
// (a sparse tail is never read), and opens as the binary read opens: the
// same refusals, the same messages.
TEST(TrackedFileTest, ReadsWhereAskedAndOpensAsTheBinaryRead) {
  const HangGuard guard;
  TempDir dir;
  std::string bytes((std::size_t{5} << 20) + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  put_file("res/big", bytes);
  put_file("res/empty", "");
  TrackedFile file = TrackedFile::open("res/big");
  EXPECT_EQ(file.size(), bytes.size());
  std::optional<TrackedFile::Reader> reader;
  reader.emplace(file.reader());
  struct Ask {
    std::uint64_t offset;
    std::size_t n;
  } const asks[] = {
      {0, 10},           {5, 100}, {3 << 20, 10}, {1, 4 << 20}, {bytes.size() - 3, 10},
      {0, bytes.size()}, {7, 1}};
  for (const Ask& a : asks) {
    SCOPED_TRACE(a.offset);
    const std::string_view got = reader->window(a.offset, a.n);
    ASSERT_GE(got.size(), std::min<std::size_t>(a.n, bytes.size() - a.offset));
    EXPECT_EQ(got, std::string_view(bytes).substr(a.offset, got.size()));
  }
  EXPECT_EQ(reader->window(bytes.size(), 1), "");
  // Its memory goes with the reader; the file reads again through another.
  reader.reset();
  EXPECT_EQ(file.reader().window(2, 3).substr(0, 3), bytes.substr(2, 3));
  EXPECT_EQ(TrackedFile::open("res/empty").reader().window(0, 100), "");
  EXPECT_EQ(TrackedFile::absent("res/none").reader().window(0, 100), "");

  // 100 GiB of hole after the first bytes: asking for 8 reads a few MiB.
  ASSERT_EQ(::truncate("res/big", std::int64_t{100} << 30), 0);
  TrackedFile sparse = TrackedFile::open("res/big");
  TrackedFile::Reader sparse_bytes = sparse.reader();
  const std::string_view start = sparse_bytes.window(0, 8);
  EXPECT_EQ(start.substr(0, 8), bytes.substr(0, 8));
  EXPECT_LE(start.size(), std::size_t{4} << 20);

  ASSERT_EQ(::mkfifo("res/fifo", 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", "res/to-zero"), 0);
  for (const char* path : {"res/fifo", "res/to-zero", "res"}) {
    SCOPED_TRACE(path);
    expect_fatal([path] { (void)TrackedFile::open(path); }, "Failed to buffer file.", kNotRegular);
  }
  expect_fatal([] { (void)TrackedFile::open("res/missing"); }, "Failed to read file.", kNoEntry);
}

// A file cut short by another program between two reads ends in a fatal stop
// with a message, never in a signal: nothing is a mapping of the file.
TEST(TrackedFileTest, CutShortWhileReadIsAFatalStop) {
  TempDir dir;
  const std::string bytes(std::size_t{8} << 20, 'v');
  put_file("res/vault", bytes);
  TrackedFile file = TrackedFile::open("res/vault");
  TrackedFile::Reader reader = file.reader();
  const std::string_view first = reader.window(0, 1);
  ASSERT_LT(first.size(), bytes.size());
  ASSERT_EQ(::truncate("res/vault", std::int64_t{3} << 20), 0);
  expect_fatal([&reader] { (void)reader.window(std::uint64_t{6} << 20, 10); },
               "Failed to buffer file.", "the file was cut short while it was read");
  EXPECT_FALSE(file.unchanged_since_open());
}

// Old times on the file before it is opened, so that any write after shows
// even where the clock's tick is coarse.
void age(const char* path) {
  const timespec old[2] = {{981173106, 0}, {981173106, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, old, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
}

// Content for replace(), given as two pieces.
std::function<std::string_view()> pieces_of(std::string_view a, std::string_view b) {
  auto i = std::make_shared<int>(0);
  return [a, b, i]() -> std::string_view { return (*i)++ == 0 ? a : (*i == 2 ? b : ""); };
}

// replace() writes only over the file the value knows: another writer in
// place (smaller, larger, as large), by a rename, by removing it, or one
// that made a file where there was none, makes it refuse, and leaves that
// writer's file byte for byte; after its own replace it knows the new file.
TEST(TrackedFileTest, ReplaceRefusesAFileItDoesNotKnow) {
  struct Case {
    const char* trace;
    void (*writer)();  // what another program does meanwhile
    const char* left;  // the file it leaves, nullptr for none
  } const cases[] = {
      {"in place, smaller", [] { put_file("res/vault", "one"); }, "one"},
      {"in place, larger", [] { put_file("res/vault", "a longer vault"); }, "a longer vault"},
      {"in place, as large", [] { put_file("res/vault", "OLD vault"); }, "OLD vault"},
      {"replaced by a rename",
       [] {
         put_file("res/other", "old vault");
         ASSERT_EQ(::rename("res/other", "res/vault"), 0);
       },
       "old vault"},
      {"removed", [] { ASSERT_EQ(::unlink("res/vault"), 0); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    TempDir dir;
    put_file("res/vault", "old vault");
    age("res/vault");
    TrackedFile file = TrackedFile::open("res/vault");
    EXPECT_EQ(file.reader().window(0, 100), "old vault");
    c.writer();
    EXPECT_FALSE(file.replace(pieces_of("new ", "vault")));
    if (c.left != nullptr) {
      EXPECT_EQ(slurp("res/vault"), c.left);
      EXPECT_EQ(list_dir("res"), Names{"vault"});
    } else {
      EXPECT_EQ(list_dir("res"), Names{});
    }
  }

  TempDir dir;
  put_file("res/vault", "old vault");
  TrackedFile file = TrackedFile::open("res/vault");
  EXPECT_TRUE(file.unchanged_since_open());
  EXPECT_TRUE(file.replace(pieces_of("new ", "vault")));
  EXPECT_EQ(slurp("res/vault"), "new vault");
  EXPECT_TRUE(file.replace(pieces_of("newer ", "vault")));
  EXPECT_EQ(slurp("res/vault"), "newer vault");
  put_file("res/vault", "theirs");
  EXPECT_FALSE(file.replace(pieces_of("mine", "")));
  EXPECT_EQ(slurp("res/vault"), "theirs");

  // None known: it makes the file, but not over one made meanwhile.
  TrackedFile none = TrackedFile::absent("res/new");
  EXPECT_TRUE(none.replace(pieces_of("first", "")));
  EXPECT_EQ(slurp("res/new"), "first");
  TrackedFile late = TrackedFile::absent("res/late");
  put_file("res/late", "theirs");
  EXPECT_FALSE(late.replace(pieces_of("mine", "")));
  EXPECT_EQ(slurp("res/late"), "theirs");
  EXPECT_EQ(list_dir("res"), (Names{"late", "new", "vault"}));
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

// Runs f in a forked child as the user uid (group uid, no other groups) and
// returns what f returns: a description of what it found, or "fatal: " and
// the fatal stop's text. The parent's gtest assertions check it.
template <class F>
std::string as_user(uid_t uid, F&& f) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0) {
      out = "could not become the user";
    } else {
      try {
        out = f();
      } catch (const FatalError& e) {
        out = std::string("fatal: ") + e.what();
      } catch (...) {
        out = "another exception";
      }
    }
    const ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return got;
}

// A user id that belongs neither to the test's user nor to nobody.
constexpr uid_t kThirdUid = 65533;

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
  TempDir dir(/*with_res=*/false);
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
    TempDir dir(/*with_res=*/false);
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
