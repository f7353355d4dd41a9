// The durable replace, seen through resource file writes: the whole content
// or the previous file, owner-only files, links kept, no temporary left.
#include "resource/durable_replace.hpp"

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
#include "support/expect_fatal.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/guards.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

// --- write ---

TEST(ResourceWrite, WithoutResFailsAndCreatesNothing) {
  // With no res folder there is nowhere to put the new file, and both forms of write must stop
  // with the no-entry error. The empty listing at the end shows that neither made the folder on
  // its way.
  TempDir dir(TempDir::Res::none);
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

  // Shorter than what it replaces: 5 bytes over 23. Writing over the old bytes without cutting the
  // file would leave the tail of the first content behind, and this would show it.
  ResourceFile::write("res/auth.dat", "short");
  EXPECT_EQ(slurp("res/auth.dat"), "short");

  // The length is given because the literal begins with a NUL, at which a plain C string would
  // end: three escaped bytes and the four of "tail" make 7.
  const std::string bytes("\0\xFF\x01tail", 7);
  const ResourceFileBin bin = ResourceFileBin::write("res/auth.dat", bytes);
  EXPECT_EQ(bin.content, bytes);
  EXPECT_EQ(slurp("res/auth.dat"), bytes);
  // No temporary file and no backup link stays behind.
  EXPECT_EQ(list_dir("res"), Names{"auth.dat"});
}

// The size a caller gives only reserves blocks: one that is off, larger or
// smaller, still gives exactly the bytes written.
TEST(ResourceWrite, ASizeThatIsOffChangesNothingWritten) {
  TempDir dir;
  // The pieces come to 4 + 5 = 9 bytes, so 1 and 5 are too small and 1 MiB is far too large. The
  // st_size check catches blocks reserved beyond the content that stay counted in the file's
  // length.
  for (const std::uint64_t size : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{1} << 20}) {
    SCOPED_TRACE(size);
    const Written w = write_file("res/f", pieces_of("new ", "vault"), {}, false, {}, size);
    EXPECT_TRUE(w.done);
    EXPECT_EQ(slurp("res/f"), "new vault");
    struct stat st {};
    ASSERT_EQ(::stat("res/f", &st), 0);
    EXPECT_EQ(st.st_size, 9);
  }
}

TEST(ResourceWrite, EmptyContentGivesEmptyFile) {
  TempDir dir;
  ResourceFile::write("res/new", "");
  ResourceFileBin::write("res/new.bin", "");
  EXPECT_EQ(slurp("res/new"), "");
  EXPECT_EQ(slurp("res/new.bin"), "");
  // Empty content over an existing file must still replace it, not pass for a write with nothing
  // to do.
  put_file("res/old", "old content");
  ResourceFileBin::write("res/old", "");
  EXPECT_EQ(slurp("res/old"), "");
  EXPECT_EQ(list_dir("res"), (Names{"new", "new.bin", "old"}));
}

TEST(ResourceWrite, CreatedFilesAreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  // A umask can take permission bits away but not add them, so mask 0 shows the mode the write
  // itself asks for, and 022 is the common setting. The files are unlinked in each round so that
  // both masks apply to a creation, not to a replacement.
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
  // A relative link target is resolved from the folder that holds the link, so "target" means
  // res/target.
  ASSERT_EQ(::symlink("target", "res/link"), 0);
  ResourceFile::write("res/link", "new");
  EXPECT_EQ(slurp("res/target"), "new");
  struct stat st {};
  // lstat looks at the link itself. stat would follow it and report a regular file even where the
  // link was intact.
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
  // The NUL inside needs an explicit length: 8 + 1 + 5 + 1 + 6 = 21 bytes. Losing anything after
  // the NUL would then show in the comparison below.
  const std::string previous("previous\0vault\xFF bytes", 21);
  put_file("res/manager.dat", previous);
  {
    // The temporary file is created, then its write fails half-way.
    const FileSizeLimit limit(16);
    // Both contents, 1 MiB here and 100 bytes next, exceed the limit of 16, so neither can be
    // written whole. The message must carry the error of the write itself, EFBIG.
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
  // A file inside makes the check stricter: a directory removed and made again at the same path
  // would come back without it.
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
  // The target is relative to res, hence the leading "..". The FIFO lies in another folder so that
  // a temporary file made beside the target, not the link, would be noticed too.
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
                 kNotRegularFile);
    expect_fatal([&path] { ResourceFileBin::write(path, "x"); }, "Failed writing to file",
                 kNotRegularFile);
  }
  struct stat st {};
  // Opening a FIFO could block, so the types are read with lstat, which opens nothing and does not
  // follow a link put in a node's place.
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
    // The names are compared in sorted order: "to-device" goes to index 2, after "socket" and
    // before "to-fifo", and "device" goes ahead of "fifo".
    in_res.insert(in_res.begin() + 2, "to-device");
    in_elsewhere.insert(in_elsewhere.begin(), "device");
  }
  EXPECT_EQ(list_dir("res"), in_res);
  EXPECT_EQ(list_dir("elsewhere"), in_elsewhere);
}

TEST(ResourceWrite, ReadOnlyDirectoryFailsAndLeavesPreviousFile) {
  TempDir dir;
  put_file("res/auth.dat", "previous");
  // Mode 0500 still lets the owner list and enter the folder but not create or rename entries in
  // it. Root would pass over these bits, so the write runs as a user bound by them.
  ASSERT_EQ(::chmod("res", 0500), 0);
  // The outcome comes back as a string: a write that went through would give "written" and fail
  // the comparison.
  EXPECT_EQ(as_bound_user([] {
              ResourceFile::write("res/auth.dat", "new");
              return std::string("written");
            }),
            std::string("fatal: Failed writing to file: ") + std::strerror(EACCES));
  ASSERT_EQ(::chmod("res", 0700), 0);
  EXPECT_EQ(slurp("res/auth.dat"), "previous");
  EXPECT_EQ(list_dir("res"), Names{"auth.dat"});
}

// --- guarded writes (an export's file) ---

TEST(ResourceGuardedWrite, KeepExistingNeverReplacesEvenAFileMadeAtTheLastStep) {
  TempDir dir;
  const WriteGuard keep{.keep_existing = true, .never_into = {}};
  EXPECT_EQ(ResourceFileBin::write_stream("new.csv", pieces_of("a", "b"), keep), Guarded::written);
  EXPECT_EQ(slurp("new.csv"), "ab");
  EXPECT_EQ(mode_of("new.csv"), mode_t{0600});
  // An existing file is an ordinary answer here, returned as a value and not raised as a fatal
  // stop, so the caller can go on.
  EXPECT_EQ(ResourceFileBin::write_stream("new.csv", pieces_of("c", ""), keep), Guarded::existing);
  EXPECT_EQ(slurp("new.csv"), "ab");
  // Made after every look at the name, right before the rename: the rename
  // itself refuses it.
  const BeforeRename make_one = [](bool present, const struct stat&) {
    EXPECT_FALSE(present);
    put_file("late.csv", "made meanwhile");
    return true;
  };
  // The hook runs when the name has been found free, hence present is false, and it returns true
  // to let the write go on. A check followed by a plain rename would lose the file made in
  // between.
  const Written w = write_file("late.csv", pieces_of("export", ""), make_one, false, keep);
  EXPECT_FALSE(w.done);
  EXPECT_EQ(w.guard, Guarded::existing);
  EXPECT_EQ(slurp("late.csv"), "made meanwhile");
  // A dangling link is no file: its target is made.
  ASSERT_EQ(::symlink("target.csv", "link.csv"), 0);
  EXPECT_EQ(ResourceFileBin::write_stream("link.csv", pieces_of("t", ""), keep), Guarded::written);
  EXPECT_EQ(slurp("target.csv"), "t");
  EXPECT_EQ(list_dir("."), (Names{"late.csv", "link.csv", "new.csv", "res", "target.csv"}));
}

TEST(ResourceGuardedWrite, NeverIntoTheFolderByAnyPathOrLink) {
  TempDir dir;
  put_file("res/manager.dat", "vault");
  ASSERT_EQ(::mkdir("res/sub", 0700), 0);
  ASSERT_EQ(::mkdir("out", 0700), 0);
  ASSERT_EQ(::symlink("res/manager.dat", "to-vault"), 0);
  // This link is absolute and the next one relative and dangling, as res/sub/x does not exist.
  // Both must be followed to the folder they end in, whether or not the last name is there.
  ASSERT_EQ(::symlink((dir.path() / "res").c_str(), "out/to-res"), 0);
  ASSERT_EQ(::symlink("../res/sub/x", "out/to-sub"), 0);
  // Existing files may be replaced under this guard, so a refusal for res/manager.dat can come
  // from the folder rule alone.
  const WriteGuard guard{.keep_existing = false, .never_into = "res"};
  for (const char* path : {"res/x", "./res/../res/manager.dat", "to-vault", "out/to-res/x",
                           "out/to-res/manager.dat", "out/to-sub", "res/sub/x"}) {
    SCOPED_TRACE(path);
    // The question asked by itself and the guarded write must agree on each path.
    EXPECT_TRUE(leads_into(path, "res"));
    EXPECT_EQ(ResourceFileBin::write_stream(path, pieces_of("text", ""), guard), Guarded::inside);
  }
  EXPECT_EQ(slurp("res/manager.dat"), "vault");
  EXPECT_EQ(list_dir("res"), (Names{"manager.dat", "sub"}));
  EXPECT_EQ(list_dir("res/sub"), Names{});
  // Beside it, and a name that begins as it does, are not in it.
  ASSERT_EQ(::mkdir("resx", 0700), 0);
  // The folder is matched by whole path components: "resx/x" and "res-x" share the first three
  // letters with "res" but lie outside it.
  for (const char* path : {"out/x", "resx/x", "res-x"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(leads_into(path, "res"));
    EXPECT_EQ(ResourceFileBin::write_stream(path, pieces_of("text", ""), guard), Guarded::written);
  }
  // The parent folder does not exist, so the path leads nowhere, and the answer is a plain false,
  // not a fatal stop.
  EXPECT_FALSE(leads_into("nowhere/x", "res"));
}

}  // namespace
}  // namespace moltenbox
