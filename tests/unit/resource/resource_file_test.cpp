// Whole resource files: whether one exists, reads exactly as stored, text
// against binary, the size bound and the refusals of what is not a regular
// file.
#include "resource/resource_file.hpp"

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

#include "support/expect_fatal.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/guards.hpp"
#include "support/locked_memory.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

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
  TempDir dir;
  put_file("res/file", "x");
  ASSERT_EQ(::chmod("res", 0600), 0);
  EXPECT_EQ(as_bound_user([] {
              return std::string(ResourceFile::exists("res/file") ? "text " : "") +
                     (ResourceFileBin::exists("res/file") ? "binary" : "");
            }),
            "");
  ASSERT_EQ(::chmod("res", 0700), 0);
  EXPECT_EQ(as_bound_user([] {
              return std::string(ResourceFile::exists("res/file") ? "text " : "") +
                     (ResourceFileBin::exists("res/file") ? "binary" : "");
            }),
            "text binary");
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
  expect_fatal([] { (void)ResourceFile::read("res"); }, "Failed to read file.", kNotRegularFile);
  expect_fatal([] { (void)ResourceFileBin::read("res"); }, "Failed to buffer file.",
               kNotRegularFile);
  expect_fatal([] { (void)ResourceFile::read("res/missing"); }, "Failed to read file.", kNoEntry);
  expect_fatal([] { (void)ResourceFileBin::read("res/missing"); }, "Failed to read file.",
               kNoEntry);
}

// A file a piece at a time: the pieces join to its bytes, whatever its size
// around the piece's, and it is opened as a whole-file read opens it.
TEST(ResourcePieces, JoinToTheFileAndRefuseAsAWholeRead) {
  TempDir dir;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1, 3 * kPiece + 5}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    put_file("res/f", bytes);
    PieceReader file("res/f");
    EXPECT_EQ(file.size(), size);
    std::string joined;
    std::size_t pieces = 0;
    for (std::string_view piece = file.next(); !piece.empty(); piece = file.next(), ++pieces) {
      EXPECT_LE(piece.size(), kPiece);
      joined += piece;
    }
    EXPECT_EQ(joined, bytes);
    EXPECT_EQ(pieces, (size + kPiece - 1) / kPiece);
    // The pieces are the file's bytes in the clear: kept out of swap and of
    // core dumps, as the vault's entries are.
    const Mapping m = mapping_at(file.next().data());
    EXPECT_TRUE(m.locked()) << m.flags;
    EXPECT_TRUE(m.not_dumped()) << m.flags;
    EXPECT_TRUE(file.next().empty());  // and stays at the end
  }
  expect_fatal([] { PieceReader file("res"); }, "Failed to buffer file.", kNotRegularFile);
  expect_fatal([] { PieceReader file("res/missing"); }, "Failed to read file.", kNoEntry);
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
    expect_fatal([path] { (void)ResourceFile::read(path); }, "Failed to read file.",
                 kNotRegularFile);
    expect_fatal([path] { (void)ResourceFileBin::read(path); }, "Failed to buffer file.",
                 kNotRegularFile);
  }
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

}  // namespace
}  // namespace moltenbox
