// End-to-end cases of moltenbox-cli: the real programs, moltenbox-cli and
// moltenbox, run one after the other in one fresh directory, each with its
// arguments and standard input, their output compared byte for byte, their
// exit status and the files checked. Files pass between the two programs,
// so what one writes the other must read.
//
// Each tests/program/cli/<case>.txt is one test, written in the case-file
// language of support/case_file.hpp (the sections before the runs, the setup
// commands, the checks of the files, the escapes). Its runs, one after the
// other in the directory setup prepared once:
//
//   -- run PROGRAM ARG... --
//                        a run: PROGRAM is moltenbox-cli or moltenbox, each
//                        ARG a word with the escapes
//   -- stdin --          its standard input (default: none)
//   -- env --            variables of its environment, a line each: NAME,
//                        then its VALUE (none: empty); {HERE} in a value
//                        stands for the case's directory
//   -- stdout --         its exact standard output (default: empty)
//   -- stderr --         its exact standard error (default: empty), or
//   -- stderr-message -- its message and a cause (case_run.hpp)
//   -- status --         its exit status (default: 0)
//   -- files --          checks on the directory after the run; unchanged
//                        means as after setup, before the first run
//
// Runs have no controlling terminal, so nothing can be asked at one. In
// stdout, the program's placeholders of support/program_screens.hpp stand
// for its screens and generated passwords, and {STAMP} for a local time as
// YYYYMMDD-HHMMSS (with the "-N" of a second copy kept in the same second),
// {WORDS:n:SEP} for n words of the EFF large list with the text SEP
// between each two (SEP may be empty), and {HOLDER} for the id of
// the process that holds the session lock after hold-lock: the test's own,
// {HERE} for the case's directory (an absolute path), and {VERSION} for the
// project's version. stderr takes them too.
//
// Setup has one command of this runner's own:
//   append PATH COUNT DATA  DATA added COUNT times at the end of the file
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "manager/words.hpp"
#include "support/case_file.hpp"
#include "support/case_run.hpp"
#include "support/child.hpp"
#include "support/program_screens.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;
namespace cf = case_file;

struct CaseRun {
  int line = 0;
  std::vector<std::string> argv;  // the program's name first
  std::optional<std::string> stdin_text;
  std::vector<std::pair<std::string, std::string>> env;
  cf::Expect expect;
};

struct Case {
  cf::Head head;
  std::vector<CaseRun> runs;
};

const std::vector<cf::Form> kOwnSetup = {{"append", "PATH COUNT DATA"}};

// Where each way that text begins with n words of the list, sep between
// each two, ends.
void word_ends(std::string_view text, std::size_t at, std::size_t n, std::string_view sep,
               std::vector<std::size_t>& ends) {
  static const std::set<std::string_view> words(word_list().begin(), word_list().end());
  for (std::size_t len = 1; len <= 9 && at + len <= text.size(); ++len) {
    if (words.count(text.substr(at, len)) == 0) continue;
    const std::size_t end = at + len;
    if (n == 1) {
      ends.push_back(end);
    } else if (text.substr(end, sep.size()) == sep) {
      word_ends(text, end + sep.size(), n - 1, sep, ends);
    }
  }
}

// {WORDS:n:SEP}. A hyphen separates as the list's own "t-shirt" joins, so
// there may be several ways to read n words: the longest is taken.
cf::Wild words_wild(std::string_view name) {
  const std::string bad = "bad placeholder {" + std::string(name) + "}";
  const std::size_t colon = name.find(':', 6);
  if (colon == std::string_view::npos) throw cf::Error{bad};
  std::size_t n = 0;
  try {
    n = static_cast<std::size_t>(cf::number_of(std::string(name.substr(6, colon - 6)), 0));
  } catch (const cf::Error&) {
    throw cf::Error{bad};
  }
  if (n == 0) throw cf::Error{bad};
  const std::string sep(name.substr(colon + 1));
  cf::Wild w;
  w.spelled = "{" + std::string(name) + "}";
  w.measure = [n, sep](std::string_view text) -> std::optional<std::size_t> {
    std::vector<std::size_t> ends;
    word_ends(text, 0, n, sep, ends);
    if (ends.empty()) return std::nullopt;
    return *std::max_element(ends.begin(), ends.end());
  };
  return w;
}

// The directory of the case that runs, for {HERE}.
std::string& case_directory() {
  static std::string dir;
  return dir;
}

// {STAMP}, {HOLDER}, {HERE}, {VERSION}, {WORDS:n:SEP}, then the program's
// placeholders.
std::optional<cf::Token> placeholder(std::string_view name) {
  if (name == "VERSION") return cf::Token{std::string(MOLTENBOX_VERSION)};
  if (name == "HERE") {
    cf::Wild w;
    w.spelled = "{HERE}";
    w.measure = [](std::string_view text) -> std::optional<std::size_t> {
      const std::string& here = case_directory();
      if (here.empty() || !text.starts_with(here)) return std::nullopt;
      return here.size();
    };
    return cf::Token{w};
  }
  // hold-lock's holder is the test itself.
  if (name == "HOLDER") return cf::Token{std::to_string(::getpid())};
  if (name.rfind("WORDS:", 0) == 0) return cf::Token{words_wild(name)};
  if (name != "STAMP") return cf::program_placeholder(name);
  // A copy kept in the same second as another takes "-2", "-3"... after
  // the time: which one a run gets depends on the clock.
  const auto stamp = [](std::string_view s) -> std::optional<std::size_t> {
    constexpr std::size_t kTime = 15;
    if (s.size() < kTime) return std::nullopt;
    for (std::size_t k = 0; k < kTime; ++k) {
      if (k == 8 ? s[k] != '-' : (s[k] < '0' || s[k] > '9')) return std::nullopt;
    }
    std::size_t end = kTime;
    if (end + 1 < s.size() && s[end] == '-' && s[end + 1] >= '0' && s[end + 1] <= '9') {
      for (++end; end < s.size() && s[end] >= '0' && s[end] <= '9';) ++end;
    }
    return end;
  };
  cf::Wild w;
  w.spelled = "{STAMP}";
  w.measure = stamp;
  return w;
}

Case parse_case(const std::string& content) {
  Case c;
  const std::vector<cf::Form> setup_forms = cf::with_own(kOwnSetup);
  for (const cf::Section& s : cf::read_sections(content)) {
    if (cf::read_head(s, !c.runs.empty(), setup_forms, c.head)) continue;
    if (s.name.rfind("run ", 0) == 0) {
      CaseRun r;
      r.line = s.line;
      r.argv = cf::words_of(s.name.substr(4), s.line);
      if (r.argv.empty() || (r.argv[0] != "moltenbox" && r.argv[0] != "moltenbox-cli")) {
        cf::fail(s.line, "a run names moltenbox or moltenbox-cli");
      }
      if (!s.body.empty()) cf::fail(s.body[0].number, "a run's header stands alone");
      c.runs.push_back(std::move(r));
      continue;
    }
    if (c.runs.empty()) cf::fail(s.line, "'" + s.name + "' before the first run");
    CaseRun& r = c.runs.back();
    if (s.name == "env") {
      if (!r.env.empty()) cf::fail(s.line, "'env' given twice for one run");
      for (const cf::Command& v : cf::commands(s)) {
        if (v.words.size() > 2) cf::fail(v.line, "usage: NAME [VALUE]");
        r.env.emplace_back(v.words[0], v.words.size() == 2 ? v.words[1] : "");
      }
    } else if (s.name == "stdin") {
      if (r.stdin_text) cf::fail(s.line, "'stdin' given twice for one run");
      r.stdin_text = cf::text_bytes(s);
    } else if (!cf::read_expect(s, placeholder, r.expect)) {
      cf::fail(s.line, "unknown section '" + s.name + "'");
    }
  }
  if (c.runs.empty()) cf::fail(1, "no run");
  for (CaseRun& r : c.runs) {
    cf::Expect& e = r.expect;
    if (!e.stdout_pattern) e.stdout_pattern = cf::Pattern{};
    if (!e.status) e.status = 0;
    if (!e.stderr_text) e.stderr_text = std::make_pair(false, cf::Pattern{});
    if (!e.files) e.files = std::vector<cf::Command>{};
  }
  return c;
}

void setup(const cf::Command& c, cf::CaseDir& dir) {
  if (c.words[0] != "append") {
    cf::setup_step(c, dir);
    return;
  }
  SCOPED_TRACE("setup line " + std::to_string(c.line) + ": append");
  const fs::path path = dir.path() / c.word(1);
  ASSERT_TRUE(cf::read_file(path).has_value()) << "no file to append to";
  std::ofstream f(path, std::ios::binary | std::ios::app);
  const std::string text = c.data(3);
  for (std::uint64_t k = c.number(2); k > 0; --k) f << text;
  ASSERT_TRUE(f.good()) << "cannot write it";
}

void run_all(const Case& c) {
  cf::CaseDir dir;
  case_directory() = dir.path().string();
  for (const cf::Command& step : c.head.setup) {
    setup(step, dir);
    if (::testing::Test::HasFatalFailure()) return;
  }
  cf::Snapshot after_setup;
  for (const CaseRun& r : c.runs) cf::remember(*r.expect.files, dir.path(), after_setup);
  int n = 0;
  for (const CaseRun& r : c.runs) {
    std::string shown;
    for (const std::string& a : r.argv) shown += " " + cf::visible(a);
    SCOPED_TRACE("run " + std::to_string(++n) + " (line " + std::to_string(r.line) + "):" + shown);
    const std::string binary = r.argv[0] == "moltenbox" ? binary_from_env() : MOLTENBOX_CLI_PATH;
    std::vector<std::string> env;
    for (const auto& [name, value] : r.env) {
      std::string v = value;
      for (std::size_t at; (at = v.find("{HERE}")) != std::string::npos;) {
        v.replace(at, 6, dir.path().string());
      }
      env.push_back(name + "=" + v);
    }
    ChildExec exec(binary, {r.argv.begin() + 1, r.argv.end()}, env);
    const Outcome o =
        run_binary(exec, dir.path(), Input{false, r.stdin_text.value_or("")}, c.head.limits);
    cf::expect_outcome(o, c.head.limits, r.expect);
    if (::testing::Test::HasFatalFailure()) return;
    for (const cf::Command& check : *r.expect.files) {
      cf::check_file(check, dir.path(), after_setup);
    }
  }
}

class CliCase : public ::testing::TestWithParam<std::string> {};

TEST_P(CliCase, Runs) {
  ASSERT_FALSE(binary_from_env().empty()) << "MOLTENBOX_BINARY is not set";
  const fs::path file = cf::cases_dir("cli") / (GetParam() + ".txt");
  const std::optional<std::string> content = cf::read_file(file);
  ASSERT_TRUE(content.has_value()) << "cannot read " << file;
  SCOPED_TRACE(file.string());
  Case c;
  try {
    c = parse_case(*content);
  } catch (const cf::Error& e) {
    FAIL() << file.string() << ": " << e.text;
  }
  cf::run_case(file, c.head, [&] { run_all(c); });
}

INSTANTIATE_TEST_SUITE_P(Cases, CliCase, ::testing::ValuesIn(cf::case_names("cli")),
                         [](const ::testing::TestParamInfo<std::string>& case_info) {
                           return cf::test_name(case_info.param);
                         });

}  // namespace
}  // namespace moltenbox
