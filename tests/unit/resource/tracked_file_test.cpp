// The tracked vault file: reads where asked, refuses what changed under it,
// and replaces only the file it knows.
#include "resource/tracked_file.hpp"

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
#include "support/expect_fatal.hpp"
#include "support/files.hpp"
#include "support/guards.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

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
    expect_fatal([path] { (void)TrackedFile::open(path); }, "Failed to buffer file.",
                 kNotRegularFile);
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

// replace() writes only over the file the value knows: another writer in
// place (smaller, larger, as large, as large with the modification time put
// back, which only the change time tells), by a rename, by removing it, or one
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
      {"in place, as large, the modification time put back",
       [] { rewrite_keeping_mtime("res/vault", "OLD vault"); }, "OLD vault"},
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

// A second name the session gives the file itself (the copy an import
// keeps) changes its change time alone: the file stays known, and the
// second name keeps the old bytes after the replace. A write of another
// program before it, or a file renamed into its place, still refuses.
TEST(TrackedFileTest, ItsOwnLinkIsNoOtherWriter) {
  struct Case {
    const char* trace;
    void (*writer)();
    bool replaced;
  } const cases[] = {
      {"the link alone", [] {}, true},
      {"in place before it, the modification time put back",
       [] { rewrite_keeping_mtime("res/vault", "OLD vault"); }, false},
      {"renamed into its place before it",
       [] {
         copy_keeping_mtime("res/vault", "res/other");
         ASSERT_EQ(::rename("res/other", "res/vault"), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    TempDir dir;
    put_file("res/vault", "old vault");
    age("res/vault");
    TrackedFile file = TrackedFile::open("res/vault");
    c.writer();
    const std::string name = file.keep_linked([] {
      EXPECT_EQ(::link("res/vault", "res/kept"), 0) << std::strerror(errno);
      return std::string("kept");
    });
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(file.replace(pieces_of("new ", "vault")), c.replaced);
    if (c.replaced) {
      EXPECT_EQ(slurp("res/vault"), "new vault");
      EXPECT_EQ(slurp("res/kept"), "old vault");
    }
  }
}

// Another file in the known one's place, of the same size and times, the
// known one untouched (a link of the user's turned to a copy made with cp
// -p): the device and inode tell it apart, and nothing is written.
TEST(TrackedFileTest, ReplaceTellsAnotherFileOfTheSameSizeAndTimes) {
  TempDir dir;
  put_file("res/a", "old vault");
  ASSERT_EQ(::symlink("a", "res/vault"), 0);
  TrackedFile file = TrackedFile::open("res/vault");
  copy_keeping_mtime("res/a", "res/b");
  ASSERT_EQ(::unlink("res/vault"), 0);
  ASSERT_EQ(::symlink("b", "res/vault"), 0);
  EXPECT_TRUE(file.unchanged_since_open());
  EXPECT_FALSE(file.replace(pieces_of("new ", "vault")));
  EXPECT_EQ(slurp("res/a"), "old vault");
  EXPECT_EQ(slurp("res/b"), "old vault");
  EXPECT_EQ(list_dir("res"), (Names{"a", "b", "vault"}));
}

}  // namespace
}  // namespace moltenbox
