// Test helper: what the case files' sections do (case_file.hpp reads them):
// the setup commands, the outcome of a run and the checks of its files, and
// the way a case runs (skipped without root where it needs root, its
// failures held back while it is pending).
#pragma once

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/case_file.hpp"
#include "support/child.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox::case_file {

// The setup commands of every case file; a runner may add its own.
inline const std::vector<Form> kSetupForms = {
    {"mkdir", "PATH"},      {"file", "PATH DATA"},         {"truncate", "PATH N"},
    {"remove", "PATH"},     {"copy", "FROM TO"},           {"poke", "PATH N DATA"},
    {"mkfifo", "PATH"},     {"symlink", "TARGET PATH"},    {"chmod", "PATH OCTAL"},
    {"chown", "PATH USER"}, {"register", "USER PASSWORD"}, {"run", "DATA"},
    {"hold-lock", ""},      {"fixture", "NAME PATH"}};

inline const std::vector<Form> kFileChecks = {
    {"exists", "PATH"},         {"missing", "PATH"},
    {"bytes", "PATH DATA"},     {"lacks", "PATH DATA"},
    {"size", "PATH N"},         {"mode", "PATH OCTAL"},
    {"unchanged", "PATH"},      {"same", "PATH PATH"},
    {"listing", "DIR NAME..."}, {"listing-prefix", "DIR PREFIX"}};

// The forms of every shared setup command, then the runner's own.
[[nodiscard]] inline std::vector<Form> with_own(const std::vector<Form>& own) {
  std::vector<Form> forms = kSetupForms;
  forms.insert(forms.end(), own.begin(), own.end());
  return forms;
}

// The fresh directory a case runs in, and the locks its setup holds.
class CaseDir {
 public:
  CaseDir() : base_(TempDir::Res::none, TempDir::Cwd::stay), work_(base_.path() / "work") {
    std::error_code ec;
    std::filesystem::create_directory(work_, ec);
    EXPECT_FALSE(ec) << "cannot make " << work_ << ": " << ec.message();
  }
  CaseDir(const CaseDir&) = delete;
  CaseDir& operator=(const CaseDir&) = delete;
  ~CaseDir() {
    for (const int fd : held_) ::close(fd);
  }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return work_; }
  void hold(int fd) { held_.push_back(fd); }

 private:
  TempDir base_;
  std::filesystem::path work_;
  std::vector<int> held_;
};

// The bytes of a regular file (following links); nullopt for anything else.
[[nodiscard]] inline std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

[[nodiscard]] inline bool write_file(const std::filesystem::path& path, std::string_view data,
                                     bool append) {
  std::ofstream f(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return f.good();
}

[[nodiscard]] inline std::string mode_string(unsigned mode) {
  std::ostringstream s;
  s << "0" << std::oct << mode;
  return s.str();
}

// The program run in dir with input, as setup runs it: it must end with
// status 0 and say nothing on standard error.
inline void run_program_ok(const std::filesystem::path& dir, const std::string& input) {
  ChildExec exec(binary_from_env());
  const Outcome o = run_binary(exec, dir, Input{false, input});
  ASSERT_TRUE(o.describe() == "exit status 0" && o.err.empty())
      << o.describe() << "\nstderr: " << visible(o.err) << "\nstdout:\n"
      << visible(o.out);
}

// Runs one shared setup command; failures are reported through gtest.
inline void setup_step(const Command& c, CaseDir& dir) {
  namespace fs = std::filesystem;
  const std::string& op = c.words[0];
  SCOPED_TRACE("setup line " + std::to_string(c.line) + ": " + op);
  const fs::path& work = dir.path();
  const auto path = [&](std::size_t i) { return work / c.word(i); };
  std::error_code ec;
  if (op == "mkdir") {
    // One level at a time, so that each is made private and none by chance.
    ASSERT_TRUE(fs::create_directory(path(1), ec))
        << (ec ? ec.message() + " (its parent needs a mkdir of its own)"
               : std::string("it is there already"));
    // Private whatever the umask, as the programs require of res.
    fs::permissions(path(1), fs::perms::owner_all, ec);
    ASSERT_FALSE(ec) << ec.message();
  } else if (op == "file") {
    ASSERT_TRUE(write_file(path(1), c.data(2), false)) << "cannot write it";
  } else if (op == "truncate") {
    fs::resize_file(path(1), c.number(2), ec);
    ASSERT_FALSE(ec) << ec.message();
  } else if (op == "remove") {
    const std::uintmax_t removed = fs::remove_all(path(1), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_GT(removed, 0U) << "nothing to remove";
  } else if (op == "copy") {
    ASSERT_TRUE(fs::copy_file(path(1), path(2), ec)) << ec.message();
  } else if (op == "poke") {
    const std::string bytes = c.data(3);
    const std::uint64_t at = c.number(2);
    const std::uintmax_t size = fs::file_size(path(1), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_LE(at + bytes.size(), size) << "poke writes over the file, within it";
    std::fstream f(path(1), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << "cannot write it";
  } else if (op == "mkfifo") {
    ASSERT_EQ(::mkfifo(path(1).c_str(), 0600), 0) << std::strerror(errno);
  } else if (op == "symlink") {
    ASSERT_EQ(::symlink(c.word(1).c_str(), path(2).c_str()), 0) << std::strerror(errno);
  } else if (op == "chmod") {
    ASSERT_EQ(::chmod(path(1).c_str(), static_cast<mode_t>(c.number(2, 8))), 0)
        << std::strerror(errno);
  } else if (op == "chown") {
    const passwd* pw = ::getpwnam(c.word(2).c_str());
    ASSERT_NE(pw, nullptr) << "no user " << c.word(2);
    ASSERT_EQ(::lchown(path(1).c_str(), pw->pw_uid, pw->pw_gid), 0) << std::strerror(errno);
  } else if (op == "register") {
    run_program_ok(work, c.word(1) + "\n" + c.word(2) + "\n" + c.word(2) + "\n5\n");
  } else if (op == "run") {
    run_program_ok(work, c.data(1));
  } else if (op == "hold-lock") {
    const int fd = ::open((work / "res/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    dir.hold(fd);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  } else if (op == "fixture") {
    const fs::path from = source_tree() / "tests" / "unit" / c.word(1);
    ASSERT_TRUE(fs::copy_file(from, path(2), ec)) << from << ": " << ec.message();
  } else {
    fail(c.line, "unknown setup command '" + op + "'");
  }
}

// The files that unchanged checks name, as they are after setup.
using Snapshot = std::map<std::string, std::optional<std::string>>;

inline void remember(const std::vector<Command>& checks, const std::filesystem::path& work,
                     Snapshot& after_setup) {
  for (const Command& c : checks) {
    if (c.words[0] == "unchanged") after_setup.emplace(c.words[1], read_file(work / c.words[1]));
  }
}

// Runs one check of a files section.
inline void check_file(const Command& c, const std::filesystem::path& work,
                       const Snapshot& after_setup) {
  namespace fs = std::filesystem;
  const std::string& op = c.words[0];
  const std::string& name = c.word(1);
  const fs::path p = work / name;
  SCOPED_TRACE("files line " + std::to_string(c.line) + ": " + op + " " + name);
  struct stat st {};
  const bool present = ::lstat(p.c_str(), &st) == 0;
  const auto names = [&](std::vector<std::string>& out) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return !ec;
  };
  if (op == "exists") {
    EXPECT_TRUE(present);
  } else if (op == "missing") {
    EXPECT_FALSE(present);
  } else if (op == "bytes" || op == "lacks") {
    const std::optional<std::string> content = read_file(p);
    ASSERT_TRUE(content.has_value()) << "cannot read it";
    const std::string data = c.data(2);
    if (op == "bytes") {
      EXPECT_TRUE(*content == data) << diff(data, *content);
    } else {
      EXPECT_EQ(content->find(data), std::string::npos) << "it contains " << visible(data);
    }
  } else if (op == "size") {
    ASSERT_TRUE(present);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.number(2));
  } else if (op == "mode") {
    ASSERT_TRUE(present);
    EXPECT_EQ(mode_string(st.st_mode & 07777), mode_string(static_cast<unsigned>(c.number(2, 8))));
  } else if (op == "unchanged") {
    const std::optional<std::string>& was = after_setup.at(name);
    const std::optional<std::string> now = read_file(p);
    if (!was) {
      EXPECT_FALSE(present) << "it was no file after setup";
    } else {
      ASSERT_TRUE(now.has_value()) << "it is gone";
      EXPECT_TRUE(*was == *now) << diff(*was, *now);
    }
  } else if (op == "same") {
    // A name ending in * is the one name of its folder that begins so, as
    // a dated copy is known.
    fs::path first = p;
    if (!name.empty() && name.back() == '*') {
      const std::string prefix = first.filename().string();
      const std::string begins = prefix.substr(0, prefix.size() - 1);
      std::vector<fs::path> found;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(first.parent_path(), ec)) {
        if (e.path().filename().string().rfind(begins, 0) == 0) found.push_back(e.path());
      }
      ASSERT_EQ(found.size(), 1U) << "names beginning with " << begins;
      first = found.front();
    }
    const std::optional<std::string> a = read_file(first);
    const std::optional<std::string> b = read_file(work / c.word(2));
    ASSERT_TRUE(a.has_value()) << "cannot read " << name;
    ASSERT_TRUE(b.has_value()) << "cannot read " << c.word(2);
    EXPECT_TRUE(*a == *b) << diff(*a, *b);
  } else if (op == "listing") {
    std::vector<std::string> want(c.words.begin() + 2, c.words.end());
    std::sort(want.begin(), want.end());
    std::vector<std::string> have;
    ASSERT_TRUE(names(have)) << "cannot list it";
    // A name ending in * stands for one name that begins so.
    for (std::string& w : want) {
      if (w.empty() || w.back() != '*') continue;
      const std::string begins = w.substr(0, w.size() - 1);
      const auto it = std::find_if(have.begin(), have.end(), [&](const std::string& h) {
        return h.rfind(begins, 0) == 0 && std::find(want.begin(), want.end(), h) == want.end();
      });
      if (it != have.end()) w = *it;
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want);
  } else if (op == "listing-prefix") {
    std::vector<std::string> have;
    ASSERT_TRUE(names(have)) << "cannot list it";
    const auto n = std::count_if(have.begin(), have.end(),
                                 [&](const std::string& h) { return h.rfind(c.word(2), 0) == 0; });
    EXPECT_EQ(n, 1) << "names beginning with " << c.word(2);
  } else {
    fail(c.line, "unknown files check '" + op + "'");
  }
}

// ---------------------------------------------------------------------------
// Runs

// What a run must give. The runner fills what a case leaves unset.
struct Expect {
  std::optional<Pattern> stdout_pattern;
  std::optional<int> status;
  std::optional<std::pair<bool, Pattern>> stderr_text;  // (message only, text)
  std::optional<std::vector<Command>> files;
};

// Reads s into e when it is one of the sections of a run's outcome and says
// whether it was:
//   -- stdout --            the expected output, placeholders as known has them
//   -- status --            the exit status
//   -- stderr --            the exact standard error, placeholders as in stdout
//   -- stderr-message --    or: standard error is this message, ": " and a
//                           cause of one line (for a cause in the system's
//                           own words)
//   -- files --             checks on the directory after the run
// Each at most once a run.
inline bool read_expect(const Section& s, const Placeholders& known, Expect& e) {
  const auto once = [&](bool given) {
    if (given) fail(s.line, "'" + s.name + "' given twice for one run");
  };
  if (s.name == "stdout") {
    once(e.stdout_pattern.has_value());
    e.stdout_pattern = pattern(s, known);
  } else if (s.name == "status") {
    once(e.status.has_value());
    e.status = status_of(s);
  } else if (s.name == "stderr" || s.name == "stderr-message") {
    once(e.stderr_text.has_value());
    const bool message_only = s.name == "stderr-message";
    e.stderr_text =
        std::make_pair(message_only, message_only ? Pattern{text_bytes(s)} : pattern(s, known));
  } else if (s.name == "files") {
    once(e.files.has_value());
    e.files = commands(s, kFileChecks);
  } else {
    return false;
  }
  return true;
}

// Checks the outcome of a run against e, whose members are all set.
inline void expect_outcome(const Outcome& o, const Limits& limits, const Expect& e) {
  ASSERT_FALSE(o.timed_out) << "no end within " << limits.time.count() << " s";
  ASSERT_FALSE(o.too_big) << "resident memory passed " << limits.memory_kib << " KiB";
  if (limits.memory_kib != 0) {
    EXPECT_LE(o.peak_kib, limits.memory_kib) << "peak resident memory in KiB";
  }
  const std::string expected = resolve(*e.stdout_pattern, o.out);
  EXPECT_TRUE(expected == o.out) << "stdout differs (- expected, + actual)\n"
                                 << diff(expected, o.out);
  EXPECT_EQ(o.describe(), "exit status " + std::to_string(*e.status));
  const auto& [message_only, err_pattern] = *e.stderr_text;
  const std::string err = resolve(err_pattern, o.err);
  if (message_only) {
    const std::string head = err + ": ";
    const bool ok = o.err.rfind(head, 0) == 0 && o.err.size() > head.size() + 1 &&
                    o.err.find('\n') == o.err.size() - 1;
    EXPECT_TRUE(ok) << "stderr should be " << visible(head) << "<cause>\\n\nbut is "
                    << visible(o.err);
  } else {
    EXPECT_TRUE(o.err == err) << "stderr differs (- expected, + actual)\n" << diff(err, o.err);
  }
}

// ---------------------------------------------------------------------------
// Cases

// The case files of tests/program/<folder>, by name without ".txt".
[[nodiscard]] inline std::filesystem::path cases_dir(std::string_view folder) {
  return source_tree() / "tests" / "program" / folder;
}

[[nodiscard]] inline std::vector<std::string> case_names(std::string_view folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(cases_dir(folder), ec)) {
    if (e.path().extension() == ".txt") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A case's name as a test's: what is not a letter or a digit becomes _.
[[nodiscard]] inline std::string test_name(std::string name) {
  for (char& ch : name) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) ch = '_';
  }
  return name;
}

// Runs a case's body: skipped without root where the case needs root, and,
// while it is pending, with its failures held back. Call it last in a test.
template <class Body>
void run_case(const std::filesystem::path& file, const Head& head, Body&& body) {
  if (head.needs_root && ::geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner";
  if (head.pending.empty()) {
    try {
      body();
    } catch (const Error& e) {
      FAIL() << file.string() << ": " << e.text;
    }
    return;
  }
  ::testing::TestPartResultArray failures;
  {
    const ::testing::ScopedFakeTestPartResultReporter hold(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    try {
      body();
    } catch (const Error& e) {
      ADD_FAILURE() << e.text;
    }
  }
  if (failures.size() == 0) FAIL() << "the pending case passes now: remove its pending section";
  GTEST_SKIP() << "pending: " << head.pending
               << "\nit fails so far with: " << failures.GetTestPartResult(0).message();
}

}  // namespace moltenbox::case_file
