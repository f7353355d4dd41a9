// moltenbox-cli's exit status as a script sees it when the standard
// descriptors are not what they should be: a change that is made ends with
// 0 even when the word that it is made cannot be written (a full disk, a
// pipe nobody reads), so that a retry does not make it twice; and an export
// to a standard output that was closed at the start is refused rather than
// written to /dev/null.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

// Where the program's standard output or error goes.
enum class To {
  pipe,       // read by the test
  full,       // /dev/full: every write fails with ENOSPC
  no_reader,  // a pipe whose reading end is closed: EPIPE, and SIGPIPE
  closed,     // closed when the program starts
};

struct Ran {
  int status = -1;  // exit status, or 128 and the signal
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return got;
}

// moltenbox-cli ARGS in dir, input on a pipe, SIGPIPE at its default.
Ran cli(const fs::path& dir, const std::vector<std::string>& args, const std::string& input, To out,
        To err) {
  ChildExec exec(MOLTENBOX_CLI_PATH, args);
  int in[2];
  int pipes[2][2] = {{-1, -1}, {-1, -1}};
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  const To to[2] = {out, err};
  for (int k = 0; k < 2; ++k) {
    if (to[k] == To::pipe || to[k] == To::no_reader) {
      if (::pipe2(pipes[k], O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    }
    if (to[k] == To::no_reader) {
      ::close(pipes[k][0]);
      pipes[k][0] = -1;
    }
  }
  const std::string cwd = dir.string();
  const pid_t pid = start_child(exec, [&] {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    if (::dup2(in[0], 0) < 0 || ::chdir(cwd.c_str()) != 0 || ::setsid() < 0) return false;
    for (int k = 0; k < 2; ++k) {
      const int fd = k + 1;
      switch (to[k]) {
        case To::pipe:
        case To::no_reader:
          if (::dup2(pipes[k][1], fd) < 0) return false;
          break;
        case To::full:
          if (::dup2(full, fd) < 0) return false;
          break;
        case To::closed:
          ::close(fd);
          break;
      }
    }
    return true;
  });
  ::close(in[0]);
  ::close(full);
  for (auto& p : pipes) {
    if (p[1] >= 0) ::close(p[1]);
  }
  // The input is a few lines, far below a pipe's buffer.
  if (::write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "the input was not written whole";
  }
  ::close(in[1]);
  Ran r;
  if (pipes[0][0] >= 0) r.out = drain(pipes[0][0]);
  if (pipes[1][0] >= 0) r.err = drain(pipes[1][0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// bob / pw, registered by the program, and entries One and Two.
void make_vault(const fs::path& dir) {
  ChildExec exec(required_binary());
  const Outcome o = run_binary(exec, dir, {false, "bob\npw\npw\n5\n"});
  ASSERT_EQ(o.status, 0) << o.describe() << "\n" << o.err;
  for (const char* name : {"One", "Two"}) {
    const Ran r = cli(dir, {"--password-fd", "0", "add", name, "u", "--passphrase-fd", "0"},
                      "pw\nphrase\n", To::pipe, To::pipe);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Added entry " + std::string(name == std::string("One") ? "1" : "2") + ": " +
                         name + "\n");
  }
}

std::string names_in(const fs::path& dir) {
  const Ran r = cli(dir, {"--password-fd", "0", "list"}, "pw\n", To::pipe, To::pipe);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(CliStatus, AChangeMadeIsStatusZeroWhereverItsWordCannotGo) {
  struct Way {
    const char* name;
    To out;
    To err;
  };
  for (const Way way : {Way{"standard output on a full disk", To::full, To::pipe},
                        Way{"standard error on a full disk", To::pipe, To::full},
                        Way{"standard error a pipe nobody reads", To::pipe, To::no_reader}}) {
    SCOPED_TRACE(way.name);
    const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
    make_vault(dir.path());
    if (HasFatalFailure()) return;
    const Ran r = cli(dir.path(), {"--password-fd", "0", "remove", "--number", "1", "--yes"},
                      "pw\n", way.out, way.err);
    EXPECT_EQ(r.status, 0) << r.err;
    // Removed once: a script that retries on a failure would remove Two.
    EXPECT_EQ(names_in(dir.path()), "1\tTwo\tu\n");
  }
}

TEST(CliStatus, AnExportToAStandardOutputClosedAtTheStartIsRefused) {
  const TempDir dir{TempDir::Res::make, TempDir::Cwd::stay};
  make_vault(dir.path());
  if (HasFatalFailure()) return;
  const Ran refused =
      cli(dir.path(), {"--password-fd", "0", "export"}, "pw\n", To::closed, To::pipe);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "moltenbox-cli: standard output was closed at the start; nothing was exported (use "
            "--output FILE)\n");
  // To a file it needs no standard output.
  const Ran to_file = cli(dir.path(), {"--password-fd", "0", "export", "-o", "out.csv"}, "pw\n",
                          To::closed, To::pipe);
  EXPECT_EQ(to_file.status, 0) << to_file.err;
  EXPECT_EQ(slurp((dir.path() / "out.csv").string()),
            "name,user,passphrase\r\nOne,u,phrase\r\nTwo,u,phrase\r\n");
  EXPECT_EQ(to_file.err,
            "moltenbox-cli: the export is not enciphered: whoever can read it has every "
            "passphrase\nExported 2 entries to out.csv as csv\n");
}

}  // namespace
}  // namespace moltenbox
