// The rules between sessions, changes and readers of one res: a reader goes
// on beside a session; a change is refused with the holder's process id; a
// write waits for the readers in the files, and readers that come while it
// waits wait for it; a change a run left is finished before a reader reads;
// where writers cannot take the change lock, readers take the session lock.
#include "resource/change_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "resource/path_rules.hpp"
#include "resource/resource_file.hpp"
#include "resource/session_lock.hpp"
#include "support/files.hpp"
#include "support/forked.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

// A child process run step by step: it reports a byte when it has done
// something, and waits for a byte from the test before it goes on. It is
// killed, if still there, when the test is done with it.
class Helper {
 public:
  // What the child's code gets.
  struct Link {
    int to_test;
    int from_test;
    void report(char c) const { static_cast<void>(::write(to_test, &c, 1)); }
    void wait_go() const {
      char c = 0;
      static_cast<void>(::read(from_test, &c, 1));
    }
  };

  template <class F>
  explicit Helper(F&& f) {
    int up[2];
    int down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) ADD_FAILURE() << "pipe";
    static_cast<void>(std::fflush(nullptr));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      const Link link{up[1], down[0]};
      char last = 'x';
      try {
        f(link);
        last = 'e';
      } catch (const FatalError& e) {
        static_cast<void>(std::fprintf(stderr, "%s\n", e.what()));
      } catch (...) {
      }
      link.report(last);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_child_);
    ::close(to_child_);
  }

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  void go() const { static_cast<void>(::write(to_child_, "g", 1)); }

  // The next byte the child reports within ms, or 0.
  [[nodiscard]] char report(int ms = 10000) const {
    pollfd p{from_child_, POLLIN, 0};
    if (::poll(&p, 1, ms) != 1) return 0;
    char c = 0;
    return ::read(from_child_, &c, 1) == 1 ? c : 0;
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
};

// The lines of /proc/locks that are waits for a byte-range lock on the file
// at path.
int waiters_on(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  std::ifstream in("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    n += line.find("-> OFDLCK") != std::string::npos && line.find(inode) != std::string::npos;
  }
  return n;
}

// Until n processes wait on res/.lock's change lock (false after 10 s).
bool until_waiting(int n) {
  for (int i = 0; i < 2000; ++i) {
    if (waiters_on("res/.lock") == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(ChangeLock, ReadsGoOnBesideASessionAndChangesAreRefusedWithItsProcess) {
  TempDir dir;
  put_file("res/auth.dat", "account");
  const Helper session([](const Helper::Link& link) {
    const SessionLock lock = SessionLock::acquire("res");
    link.report('s');
    link.wait_go();
  });
  ASSERT_EQ(session.report(), 's');
  {
    pid_t holder = 0;
    std::optional<SessionLock> reader = SessionLock::try_acquire_reader("res", {}, {}, holder);
    ASSERT_TRUE(reader.has_value());
    EXPECT_FALSE(reader->held());
    ASSERT_TRUE(reader->start_reading({}, {}, holder));
    EXPECT_EQ(ResourceFile::read("res/auth.dat").content, "account");
    reader->stop_reading();
  }
  pid_t holder = 0;
  EXPECT_FALSE(SessionLock::try_acquire("res", {}, {}, holder).has_value());
  EXPECT_EQ(holder, session.pid());
  // The program's own stop, as before.
  EXPECT_EQ(in_child([] {
              try {
                static_cast<void>(SessionLock::acquire("res"));
              } catch (const FatalError& e) {
                return std::string(e.what()) ==
                               "Vault is open in another session: Resource temporarily unavailable"
                           ? 1
                           : 2;
              }
              return 0;
            }),
            1);
  session.go();
  ASSERT_EQ(session.report(), 'e');
  holder = 0;
  EXPECT_TRUE(SessionLock::try_acquire("res", {}, {}, holder).has_value());
}

// A write waits while a reader reads; a reader that comes meanwhile waits
// behind the write, not beside the first reader; each goes on when the one
// before lets go.
TEST(ChangeLock, AWriteWaitsForTheReadersAndLaterReadersWaitForIt) {
  TempDir dir;
  const Helper writer([](const Helper::Link& link) {
    const SessionLock lock = SessionLock::acquire("res");
    link.report('s');
    link.wait_go();
    const ChangeLock write = ChangeLock::for_writing();
    link.report(write.held() ? 'w' : 'n');
    link.wait_go();
  });
  ASSERT_EQ(writer.report(), 's');
  pid_t holder = 0;
  std::optional<SessionLock> reader = SessionLock::try_acquire_reader("res", {}, {}, holder);
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->start_reading({}, {}, holder));
  writer.go();
  ASSERT_TRUE(until_waiting(1)) << "the write did not wait for the reader";
  const Helper later([](const Helper::Link& link) {
    pid_t h = 0;
    std::optional<SessionLock> r = SessionLock::try_acquire_reader("res", {}, {}, h);
    link.report(r && r->start_reading({}, {}, h) ? 'r' : 'n');
    link.wait_go();
  });
  ASSERT_TRUE(until_waiting(2)) << "the later reader did not wait behind the write";
  EXPECT_EQ(writer.report(0), 0);
  reader->stop_reading();
  EXPECT_EQ(writer.report(), 'w');
  EXPECT_TRUE(until_waiting(1));
  EXPECT_EQ(later.report(0), 0);
  writer.go();
  EXPECT_EQ(later.report(), 'r');
}

// What a passwd that was killed after its commit point leaves.
void leave_committed_change() {
  put_file("res/auth.dat", "old account");
  put_file("res/.auth.dat.moltenbox-new", "new account");
  put_file("res/.moltenbox-commit", "moltenbox change 1\nreplace res/auth.dat\nend\n");
}

TEST(ChangeLock, AReaderSeesAChangeARunLeftFinished) {
  const std::initializer_list<std::string_view> files = {"res/auth.dat"};
  {
    // No session: the reader finishes it, as a session would.
    TempDir dir;
    leave_committed_change();
    pid_t holder = 0;
    std::optional<SessionLock> reader = SessionLock::try_acquire_reader("res", files, {}, holder);
    ASSERT_TRUE(reader.has_value());
    ASSERT_TRUE(reader->start_reading(files, {}, holder));
    EXPECT_EQ(ResourceFile::read("res/auth.dat").content, "new account");
    EXPECT_EQ(list_dir("res"), (Names{".lock", "auth.dat"}));
    reader->stop_reading();
    // The session lock was the reader's only for that moment.
    EXPECT_TRUE(SessionLock::try_acquire("res", files, {}, holder).has_value());
  }
  // Held by a process that never finishes it: the reader gives up, names
  // it, and has read nothing.
  TempDir dir;
  leave_committed_change();
  const Helper holder_process([](const Helper::Link& link) {
    const int fd = ::open("res/.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    link.report(fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'h' : 'n');
    link.wait_go();
  });
  ASSERT_EQ(holder_process.report(), 'h');
  pid_t holder = 0;
  std::optional<SessionLock> reader = SessionLock::try_acquire_reader("res", files, {}, holder);
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->start_reading(files, {}, holder, 100));
  EXPECT_EQ(holder, holder_process.pid());
  EXPECT_EQ(slurp("res/auth.dat"), "old account");
  EXPECT_TRUE(path_exists("res/.moltenbox-commit"));
}

// A res the user cannot write, with no lock file yet: the session locks the
// directory, where no change lock can be taken, so a reader takes the
// session lock as a change does and is refused beside a session.
TEST(ChangeLock, WithoutALockFileForWritersReadersTakeTheSessionLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as a user who cannot write res";
  TempDir dir;
  ASSERT_EQ(::chmod(".", 0755), 0);
  ASSERT_EQ(::chown("res", other_uid(), other_uid()), 0);
  ASSERT_EQ(::chmod("res", 0500), 0);
  EXPECT_EQ(as_user(other_uid(),
                    [] {
                      pid_t holder = 0;
                      std::optional<SessionLock> reader =
                          SessionLock::try_acquire_reader("res", {}, {}, holder);
                      if (!reader || !reader->held()) return std::string("no session lock");
                      const pid_t self = ::getpid();
                      const int refused = in_child([self] {
                        pid_t h = 0;
                        const bool got =
                            SessionLock::try_acquire_reader("res", {}, {}, h).has_value();
                        return got ? 1 : h == self ? 0 : 2;
                      });
                      return refused == 0 ? std::string("held, refused beside it")
                                          : "second reader: " + std::to_string(refused);
                    }),
            "held, refused beside it");
  EXPECT_EQ(list_dir("res"), Names{});
}

TEST(ChangeLock, FilesSeenChangeWithEveryReplace) {
  TempDir dir;
  const std::initializer_list<std::string_view> files = {"res/auth.dat", "res/auth.hash"};
  const std::string none = files_seen(files);
  ResourceFile::write("res/auth.dat", "one");
  const std::string one = files_seen(files);
  EXPECT_NE(one, none);
  EXPECT_EQ(files_seen(files), one);
  static_cast<void>(ResourceFile::read("res/auth.dat"));
  EXPECT_EQ(files_seen(files), one);
  // The same bytes again are another file.
  ResourceFile::write("res/auth.dat", "one");
  EXPECT_NE(files_seen(files), one);
}

}  // namespace
}  // namespace moltenbox
