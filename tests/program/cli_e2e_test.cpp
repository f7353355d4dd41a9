// End-to-end cases of moltenbox-cli: the real programs, moltenbox-cli and
// moltenbox, run one after the other in one fresh directory, each with its
// arguments and standard input, their output compared byte for byte, their
// exit status and the files checked. Files pass between the two programs,
// so what one writes the other must read.
//
// Each tests/program/cli/<case>.txt is one test:
//
//   # What the case pins (one or more comment lines; required).
//   -- setup --          commands run in the fresh directory
//   -- run PROGRAM ARG... --
//                        a run: PROGRAM is moltenbox-cli or moltenbox, each
//                        ARG a word with the escapes below
//   -- stdin --          its standard input (default: none)
//   -- stdout --         its exact standard output (default: empty)
//   -- stderr --         its exact standard error (default: empty), with the
//                        placeholders of stdout
//   -- status --         its exit status (default: 0)
//   -- files --          checks on the directory after the run
//
// Runs have no controlling terminal, so nothing can be asked at one. Text
// sections use the escapes \n \t \r \e \\ \{ \} \xHH; the case file's own
// line feeds are not part of the text. In stdout, {LOGIN} and {MENU:user}
// stand for the program's login screen and main menu, {GEN:n:SET} for n
// characters each from SET (L letters, D digits, S special), {STAMP} for a
// local time as YYYYMMDD-HHMMSS.
//   setup:  mkdir PATH | file PATH WORD... | chmod PATH OCTAL |
//           register USER PASSWORD (the program registers, then quits) |
//           remove PATH | copy FROM TO | poke PATH OFFSET WORD... (bytes written over
//           the file there) | hold-lock (the test takes the session lock
//           and holds it to the end of the case) | fixture NAME PATH
//           (tests/unit/cli/NAME copied to PATH) | append PATH COUNT WORD...
//           (the words' text added COUNT times at the end of the file) |
//           symlink TARGET PATH (a symbolic link at PATH to TARGET as written) |
//           fifo PATH
//   files:  exists PATH | missing PATH | mode PATH OCTAL | unchanged PATH
//           (as after setup) | same PATH PATH (byte for byte) |
//           listing DIR NAME... (exactly those names) | bytes PATH WORD... |
//           listing-prefix DIR PREFIX (exactly one name begins so)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/character_sets.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escapes of one piece of text; keep_braces leaves \{ and \} escaped
// for the placeholder scan.
std::string unescape(std::string_view in, bool keep_braces = false) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out += in[i];
      continue;
    }
    const char c = in[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '\\':
        out += keep_braces ? "\\\\" : "\\";
        break;
      case '{':
      case '}':
        if (keep_braces) out += '\\';
        out += c;
        break;
      case 'x':
        if (i + 2 < in.size() + 0 && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
          out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        throw std::runtime_error(std::string("unknown escape \\") + c);
    }
  }
  return out;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(unescape(w));
  return out;
}

struct CaseRun {
  std::vector<std::string> argv;
  std::string stdin_text;
  std::string stdout_text;  // with placeholders, \{ \} still escaped
  std::string stderr_text;  // as stdout_text
  int status = 0;
  std::vector<std::string> files;
};

struct Case {
  std::vector<std::string> setup;
  std::vector<CaseRun> runs;
};

Case parse_case(const fs::path& file) {
  std::ifstream in(file);
  Case c;
  std::string section;
  bool commented = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-- ", 0) == 0 && line.size() > 5 && line.substr(line.size() - 3) == " --") {
      section = line.substr(3, line.size() - 6);
      if (section.rfind("run ", 0) == 0) {
        c.runs.push_back({});
        c.runs.back().argv = words(section.substr(4));
        section = "run";
      } else if (section != "setup" && c.runs.empty()) {
        throw std::runtime_error("section " + section + " before any run");
      }
      continue;
    }
    if (section.empty()) {
      if (line.rfind("#", 0) != 0) throw std::runtime_error("text before the first section");
      commented = true;
      continue;
    }
    if (section == "setup") {
      if (!line.empty() && line[0] != '#') c.setup.push_back(line);
      continue;
    }
    CaseRun& r = c.runs.back();
    if (section == "stdin") {
      r.stdin_text += unescape(line);
    } else if (section == "stdout") {
      r.stdout_text += unescape(line, true);
    } else if (section == "stderr") {
      r.stderr_text += unescape(line, true);
    } else if (section == "status") {
      if (!line.empty()) r.status = std::stoi(line);
    } else if (section == "files") {
      if (!line.empty() && line[0] != '#') r.files.push_back(line);
    } else {
      throw std::runtime_error("unknown section " + section);
    }
  }
  if (!commented) throw std::runtime_error("a case starts with comment lines saying what it pins");
  return c;
}

const std::string kMenuHead = "\n - \x1b[33m MOLTENBOX \x1b[0m - \nWelcome, \x1b[36m";
const std::string kMenuTail =
    "\x1b[0m!\nPlease select one of the following options: \n\n"
    "\x1b[32m1\x1b[0m) List passwords\n"
    "\x1b[32m2\x1b[0m) View a Password\n"
    "\x1b[32m3\x1b[0m) Create a Password\n"
    "\x1b[32m4\x1b[0m) Generate a Password\n"
    "\x1b[32m5\x1b[0m) Quit\n";
const std::string kLogin = " - \x1b[33m LOGIN \x1b[0m - \nUsername: \nPassword: \n";

// True when got is pattern with its placeholders filled in.
bool matches(std::string_view pattern, std::string_view got) {
  std::size_t g = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (g >= got.size() || got[g] != pattern[i + 1]) return false;
      i += 2;
      ++g;
      continue;
    }
    if (pattern[i] != '{') {
      if (g >= got.size() || got[g] != pattern[i]) return false;
      ++i;
      ++g;
      continue;
    }
    const std::size_t close = pattern.find('}', i);
    const std::string_view p = pattern.substr(i + 1, close - i - 1);
    i = close + 1;
    std::string literal;
    if (p == "LOGIN") {
      literal = kLogin;
    } else if (p.rfind("MENU:", 0) == 0) {
      literal = kMenuHead + std::string(p.substr(5)) + kMenuTail;
    } else if (p == "STAMP") {
      // a local time as YYYYMMDD-HHMMSS
      for (std::size_t k = 0; k < 15; ++k, ++g) {
        const bool ok =
            g < got.size() && (k == 8 ? got[g] == '-' : (got[g] >= '0' && got[g] <= '9'));
        if (!ok) return false;
      }
      continue;
    } else if (p.rfind("GEN:", 0) == 0) {
      const std::size_t colon = p.find(':', 4);
      const std::size_t n = std::stoul(std::string(p.substr(4, colon - 4)));
      std::string set;
      for (const char k : p.substr(colon + 1)) {
        if (k == 'L') set += test_sets::kLetters;
        if (k == 'D') set += test_sets::kDigits;
        if (k == 'S') set += test_sets::kSpecial;
      }
      for (std::size_t k = 0; k < n; ++k, ++g) {
        if (g >= got.size() || set.find(got[g]) == std::string::npos) return false;
      }
      continue;
    } else {
      throw std::runtime_error("bad placeholder {" + std::string(p) + "}");
    }
    if (got.substr(g, literal.size()) != literal) return false;
    g += literal.size();
  }
  return g == got.size();
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv in dir with stdin_text as standard input and no controlling
// terminal. argv[0] names the program: moltenbox or moltenbox-cli.
Result run_in(const fs::path& dir, const std::vector<std::string>& argv,
              const std::string& stdin_text) {
  const std::string binary = argv[0] == "moltenbox" ? binary_from_env() : MOLTENBOX_CLI_PATH;
  ChildExec exec(binary, {argv.begin() + 1, argv.end()});
  const Outcome o = run_binary(exec, dir, Input{false, stdin_text});
  Result r;
  r.status = o.signal != 0 ? 128 + o.signal : o.status;
  r.out = o.out;
  r.err = o.err;
  return r;
}

std::string join_from(const std::vector<std::string>& w, std::size_t from) {
  std::string s;
  for (std::size_t i = from; i < w.size(); ++i) s += w[i];
  return s;
}

fs::path source_dir() {
  // Test discovery lists the cases without the test environment.
  const char* source = std::getenv("MOLTENBOX_SOURCE");
  return source != nullptr ? fs::path(source)
                           : fs::path(__FILE__).parent_path().parent_path().parent_path();
}

fs::path cases_dir() { return source_dir() / "tests" / "program" / "cli"; }

void run_setup(const fs::path& dir, const std::string& line) {
  const std::vector<std::string> w = words(line);
  SCOPED_TRACE("setup: " + line);
  if (w[0] == "mkdir") {
    fs::create_directories(dir / w[1]);
    fs::permissions(dir / w[1], fs::perms::owner_all);
  } else if (w[0] == "file") {
    std::ofstream(dir / w[1], std::ios::binary) << join_from(w, 2);
  } else if (w[0] == "chmod") {
    ::chmod((dir / w[1]).c_str(), static_cast<mode_t>(std::stoul(w[2], nullptr, 8)));
  } else if (w[0] == "remove") {
    fs::remove_all(dir / w[1]);
  } else if (w[0] == "copy") {
    fs::copy_file(dir / w[1], dir / w[2]);
  } else if (w[0] == "poke") {
    // poke PATH OFFSET WORD...: those bytes written over the file at OFFSET
    std::fstream f(dir / w[1], std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(std::stoul(w[2])));
    const std::string bytes = join_from(w, 3);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  } else if (w[0] == "fixture") {
    fs::copy_file(source_dir() / "tests" / "unit" / "cli" / w[1], dir / w[2]);
  } else if (w[0] == "append") {
    std::ofstream f(dir / w[1], std::ios::binary | std::ios::app);
    const std::string text = join_from(w, 3);
    for (unsigned long k = std::stoul(w[2]); k > 0; --k) f << text;
  } else if (w[0] == "symlink") {
    fs::create_symlink(w[1], dir / w[2]);
  } else if (w[0] == "fifo") {
    ASSERT_EQ(::mkfifo((dir / w[1]).c_str(), 0600), 0);
  } else if (w[0] == "hold-lock") {
    // the session lock, held by the test for the rest of the case
    const int fd = ::open((dir / "res/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  } else if (w[0] == "register") {
    const Result r = run_in(dir, {"moltenbox"}, w[1] + "\n" + w[2] + "\n" + w[2] + "\n5\n");
    ASSERT_EQ(r.status, 0) << r.err;
  } else {
    FAIL() << "unknown setup command";
  }
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = slurp(e.path().string());
  }
  return files;
}

void check_files(const fs::path& dir, const std::map<std::string, std::string>& after_setup,
                 const std::string& line) {
  const std::vector<std::string> w = words(line);
  SCOPED_TRACE("files: " + line);
  const fs::path p = dir / w[1];
  struct stat st {};
  if (w[0] == "exists") {
    EXPECT_TRUE(fs::exists(fs::symlink_status(p)));
  } else if (w[0] == "missing") {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
  } else if (w[0] == "mode") {
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, std::stoul(w[2], nullptr, 8));
  } else if (w[0] == "unchanged") {
    ASSERT_TRUE(after_setup.contains(w[1]));
    EXPECT_EQ(slurp(p.string()), after_setup.at(w[1]));
  } else if (w[0] == "same") {
    EXPECT_EQ(slurp(p.string()), slurp((dir / w[2]).string()));
  } else if (w[0] == "bytes") {
    EXPECT_EQ(slurp(p.string()), join_from(w, 2));
  } else if (w[0] == "listing") {
    std::set<std::string> want(w.begin() + 2, w.end());
    std::set<std::string> got;
    for (const auto& e : fs::directory_iterator(p)) got.insert(e.path().filename().string());
    EXPECT_EQ(got, want);
  } else if (w[0] == "listing-prefix") {
    // listing-prefix DIR PREFIX: exactly one name begins with PREFIX
    int n = 0;
    for (const auto& e : fs::directory_iterator(p)) {
      n += e.path().filename().string().rfind(w[2], 0) == 0;
    }
    EXPECT_EQ(n, 1);
  } else {
    FAIL() << "unknown check";
  }
}

class CliCase : public ::testing::TestWithParam<std::string> {};

TEST_P(CliCase, Runs) {
  ASSERT_FALSE(binary_from_env().empty()) << "MOLTENBOX_BINARY is not set";
  const fs::path file = cases_dir() / (GetParam() + ".txt");
  const Case c = parse_case(file);
  const TempDir scratch{TempDir::Res::none, TempDir::Cwd::stay};
  const fs::path dir = scratch.path() / "work";
  fs::create_directory(dir);
  for (const std::string& line : c.setup) {
    run_setup(dir, line);
    if (HasFatalFailure()) return;
  }
  const auto after_setup = snapshot(dir);
  int n = 0;
  for (const CaseRun& r : c.runs) {
    std::string shown;
    for (const auto& a : r.argv) shown += " " + a;
    SCOPED_TRACE("run " + std::to_string(++n) + ":" + shown);
    const Result got = run_in(dir, r.argv, r.stdin_text);
    EXPECT_EQ(got.status, r.status) << got.err;
    EXPECT_TRUE(matches(r.stdout_text, got.out)) << "stdout was:\n" << got.out;
    EXPECT_TRUE(matches(r.stderr_text, got.err)) << "stderr was:\n" << got.err;
    for (const std::string& check : r.files) check_files(dir, after_setup, check);
  }
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  const fs::path cases = cases_dir();
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cases, ec)) {
    if (e.path().extension() == ".txt") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Cases, CliCase, ::testing::ValuesIn(case_names()),
                         [](const auto& param_info) {
                           std::string name = param_info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace moltenbox
