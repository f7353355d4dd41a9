// End-to-end cases: the real program, run in a fresh directory with scripted
// standard input, its standard output compared byte for byte, and its exit
// status, standard error and files checked afterwards.
//
// Each tests/program/e2e/<case>.txt is one test, written in the case-file
// language of support/case_file.hpp (the sections before the runs, the setup
// commands, the checks of the files, the escapes), with the program's
// placeholders of support/program_screens.hpp in stdout. Its runs:
//
//   -- stdin --             the input of one run; instead of text it may be
//                           "@write-only": the program then gets a file
//                           opened write-only as standard input, so every
//                           read fails
//   -- stdout --            the expected output of that run
//   -- status --            its expected exit status
//   -- stderr --            its exact standard error (empty when not given)
//   -- stderr-message --    or: its message and a cause (case_run.hpp)
//   -- files --             checks on the directory after the run
//
// Several runs may follow one another: each "-- stdin --" begins a new run in
// a new directory prepared by the same setup, and a run that leaves out one
// of the sections stdout, status, stderr or files repeats the previous run's.
// The first run must give stdout and status.
//
// Setup has one command of this runner's own:
//   append PATH DATA        DATA added at the end of the file
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/case_file.hpp"
#include "support/case_run.hpp"
#include "support/child.hpp"
#include "support/program_screens.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;
namespace cf = case_file;

struct Run {
  int line = 0;
  Input input;
  cf::Expect expect;
};

struct Case {
  cf::Head head;
  std::vector<Run> runs;
};

const std::vector<cf::Form> kOwnSetup = {{"append", "PATH DATA"}};

Case parse_case(const std::string& content) {
  Case c;
  const std::vector<cf::Form> setup_forms = cf::with_own(kOwnSetup);
  for (const cf::Section& s : cf::read_sections(content)) {
    if (cf::read_head(s, !c.runs.empty(), setup_forms, c.head)) continue;
    if (s.name == "stdin") {
      Run r;
      r.line = s.line;
      if (s.body.size() == 1 && s.body[0].text == "@write-only") {
        r.input.write_only = true;
      } else {
        r.input.bytes = cf::text_bytes(s);
      }
      c.runs.push_back(std::move(r));
      continue;
    }
    if (c.runs.empty()) cf::fail(s.line, "'" + s.name + "' before the first stdin");
    if (!cf::read_expect(s, cf::program_placeholder, c.runs.back().expect)) {
      cf::fail(s.line, "unknown section '" + s.name + "'");
    }
  }
  if (c.runs.empty()) cf::fail(1, "no stdin section");
  cf::Expect& first = c.runs.front().expect;
  if (!first.stdout_pattern || !first.status) {
    cf::fail(c.runs.front().line, "the first run needs stdout and status");
  }
  if (!first.stderr_text) first.stderr_text = std::make_pair(false, cf::Pattern{});
  if (!first.files) first.files = std::vector<cf::Command>{};
  for (std::size_t i = 1; i < c.runs.size(); ++i) {
    cf::Expect& e = c.runs[i].expect;
    const cf::Expect& prev = c.runs[i - 1].expect;
    if (!e.stdout_pattern) e.stdout_pattern = prev.stdout_pattern;
    if (!e.status) e.status = prev.status;
    if (!e.stderr_text) e.stderr_text = prev.stderr_text;
    if (!e.files) e.files = prev.files;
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
  ASSERT_TRUE(cf::write_file(path, c.data(2), true)) << "cannot write it";
}

void run_all(const Case& c) {
  for (std::size_t r = 0; r < c.runs.size(); ++r) {
    const Run& run = c.runs[r];
    SCOPED_TRACE("run " + std::to_string(r + 1) + " (stdin at line " + std::to_string(run.line) +
                 "): " + (run.input.write_only ? "@write-only" : cf::visible(run.input.bytes)));
    cf::CaseDir dir;
    for (const cf::Command& step : c.head.setup) {
      setup(step, dir);
      if (::testing::Test::HasFatalFailure()) return;
    }
    cf::Snapshot after_setup;
    cf::remember(*run.expect.files, dir.path(), after_setup);

    ChildExec exec(binary_from_env());
    const Outcome o = run_binary(exec, dir.path(), run.input, c.head.limits);
    cf::expect_outcome(o, c.head.limits, run.expect);
    if (::testing::Test::HasFatalFailure()) return;
    for (const cf::Command& check : *run.expect.files) {
      cf::check_file(check, dir.path(), after_setup);
    }
  }
}

class EndToEnd : public ::testing::TestWithParam<std::string> {};

TEST_P(EndToEnd, Case) {
  ASSERT_FALSE(binary_from_env().empty()) << "MOLTENBOX_BINARY is not set";
  const fs::path file = cf::cases_dir("e2e") / (GetParam() + ".txt");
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

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, ::testing::ValuesIn(cf::case_names("e2e")),
                         [](const ::testing::TestParamInfo<std::string>& case_info) {
                           return cf::test_name(case_info.param);
                         });

}  // namespace
}  // namespace moltenbox
