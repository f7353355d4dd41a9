// A file of secrets (an export) is under a name only once it is whole: not
// while its pieces are written, not after a failure, not after a signal
// that ends the run, whether the file system makes unnamed files or not.
#include "resource/secret_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/no_tmpfile.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

const WriteGuard kKeep{.keep_existing = true, .never_into = {}};
const WriteGuard kForce{.keep_existing = false, .never_into = {}};

// Pieces that, as each is asked for, record what the folder holds: what a
// run killed at that moment would leave.
struct Watched {
  std::vector<std::string> pieces;
  std::vector<Names> seen;
  std::function<void(std::size_t)> at_piece;  // called as piece i is asked for

  std::function<std::string_view()> next() {
    auto i = std::make_shared<std::size_t>(0);
    return [this, i]() -> std::string_view {
      seen.push_back(list_dir("."));
      if (at_piece) at_piece(*i);
      return *i < pieces.size() ? std::string_view(pieces[(*i)++]) : std::string_view();
    };
  }
};

TEST(SecretFile, NoNameHoldsTheContentUntilItIsWhole) {
  for (const bool force : {false, true}) {
    SCOPED_TRACE(force ? "over a file" : "a new file");
    const TempDir dir(TempDir::Res::none);
    const mode_t umask_was = ::umask(0);  // O_CREAT's mode alone would give 0666 & mode
    if (force) put_file("out.csv", "old");
    // What a killed earlier export left at this name goes; another name's stays.
    put_file(".out.csv.moltenbox-tmp.Ab12Cd", "name,user,passphrase\r\nleft,over,x\r\n");
    put_file(".other.csv.moltenbox-tmp.Ab12Cd", "not ours");
    Watched w{{"name,user,passphrase\r\n", "Mail,bob,hunter2\r\n"}, {}, {}};
    EXPECT_EQ(write_secret_file("out.csv", w.next(), force ? kForce : kKeep), Guarded::written);
    ::umask(umask_was);
    const Names before = force ? Names{".other.csv.moltenbox-tmp.Ab12Cd", "out.csv"}
                               : Names{".other.csv.moltenbox-tmp.Ab12Cd"};
    ASSERT_EQ(w.seen.size(), 3u);
    for (const Names& seen : w.seen) EXPECT_EQ(seen, before);
    EXPECT_EQ(slurp("out.csv"), "name,user,passphrase\r\nMail,bob,hunter2\r\n");
    EXPECT_EQ(mode_of("out.csv"), mode_t{0600});
    EXPECT_EQ(list_dir("."), (Names{".other.csv.moltenbox-tmp.Ab12Cd", "out.csv"}));
  }
}

TEST(SecretFile, AFailedPieceLeavesNothingAndAFileMadeAtTheEndIsKept) {
  const TempDir dir(TempDir::Res::none);
  put_file("old.csv", "old");
  for (const bool force : {false, true}) {
    Watched w{{"a", "b"}, {}, [](std::size_t i) {
                if (i == 1) throw std::runtime_error("no more");
              }};
    EXPECT_THROW(static_cast<void>(write_secret_file(force ? "old.csv" : "new.csv", w.next(),
                                                     force ? kForce : kKeep)),
                 std::runtime_error);
  }
  EXPECT_EQ(list_dir("."), Names{"old.csv"});
  EXPECT_EQ(slurp("old.csv"), "old");
  // Made after every look at the name, while the last piece is asked for:
  // the link never replaces it.
  Watched late{{"export"}, {}, [](std::size_t i) {
                 if (i == 1) put_file("late.csv", "made meanwhile");
               }};
  EXPECT_EQ(write_secret_file("late.csv", late.next(), kKeep), Guarded::existing);
  EXPECT_EQ(slurp("late.csv"), "made meanwhile");
  EXPECT_EQ(list_dir("."), (Names{"late.csv", "old.csv"}));
}

TEST(SecretFile, ASignalThatEndsTheRunMidwayLeavesNothingNamed) {
  struct Way {
    const char* name;
    int no_unnamed;  // 0: the file system makes unnamed files; else the errno
                     // of an O_TMPFILE open
  };
  for (const Way way :
       {Way{"unnamed", 0}, Way{"named, EOPNOTSUPP", EOPNOTSUPP}, Way{"named, EISDIR", EISDIR}}) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
      for (const bool force : {false, true}) {
        SCOPED_TRACE(std::string(way.name) + ", " + ::strsignal(sig) +
                     (force ? ", over a file" : ""));
        const TempDir dir(TempDir::Res::none);
        if (force) put_file("out.csv", "old");
        const Names before = list_dir(".");
        const int status = in_child([&] {
          ::signal(sig, SIG_DFL);
          if (way.no_unnamed != 0 && !refuse_unnamed_files(way.no_unnamed)) return 77;
          // The named way: its temporary file is there when the signal comes.
          Watched w{{"secret ", "phrases"}, {}, [&](std::size_t i) {
                      if (i == 1) {
                        if (list_dir(".").size() != before.size() + (way.no_unnamed != 0)) {
                          ::_exit(78);
                        }
                        ::raise(sig);
                      }
                    }};
          static_cast<void>(write_secret_file("out.csv", w.next(), force ? kForce : kKeep));
          return 0;
        });
        if (status == 77) {
          GTEST_SKIP() << "seccomp filters cannot be set here";
        }
        EXPECT_EQ(status, 128 + sig) << "78: not the way asked for";
        EXPECT_EQ(list_dir("."), before);
        if (force) {
          EXPECT_EQ(slurp("out.csv"), "old");
        }
      }
    }
  }
}

TEST(SecretFile, WithoutUnnamedFilesTheSameFileAndNothingElse) {
  for (const bool force : {false, true}) {
    const TempDir dir(TempDir::Res::none);
    if (force) put_file("out.csv", "old");
    const int status = in_child([&] {
      if (!refuse_unnamed_files(EOPNOTSUPP)) return 77;
      Watched w{{"a", "b"}, {}, {}};
      return write_secret_file("out.csv", w.next(), force ? kForce : kKeep) == Guarded::written ? 0
                                                                                                : 1;
    });
    if (status == 77) {
      GTEST_SKIP() << "seccomp filters cannot be set here";
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(list_dir("."), Names{"out.csv"});
    EXPECT_EQ(slurp("out.csv"), "ab");
    EXPECT_EQ(mode_of("out.csv"), mode_t{0600});
  }
}

}  // namespace
}  // namespace moltenbox
