// The case-file reader the program runners share: its escapes, what it
// refuses (with the line), and the setup commands and checks that once
// behaved differently in the two runners.
#include "support/case_file.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/case_run.hpp"
#include "support/program_screens.hpp"

namespace moltenbox {
namespace {

namespace cf = case_file;

// The pieces of one line decoded as line 7, placeholders shown as <NAME>,
// or the reader's refusal.
std::string decoded(std::string_view in, bool braces) {
  std::vector<cf::Piece> pieces;
  try {
    cf::unescape_into(in, 7, braces, pieces);
  } catch (const cf::Error& e) {
    // A refusal comes back as a string, so one table column can hold both decoded text and errors.
    return "error: " + e.text;
  }
  std::string out;
  // The angle brackets keep a placeholder apart from literal braces: {MENU:bob} gives <MENU:bob>
  // with braces on and stays {MENU:bob} with them off.
  for (const cf::Piece& p : pieces) out += p.placeholder ? "<" + p.text + ">" : p.text;
  return out;
}

TEST(CaseFile, EscapesDecodeAndEveryOtherBackslashIsRefusedWithItsLine) {
  struct Case {
    std::string_view in;
    bool braces;  // as in stdout
    std::string_view want;
  };
  // The inputs are escaped once more for C++: "\\x41" is the four characters \x41. Escapes are
  // read from left to right, so in a row of three backslashes the first two make one and the third
  // is left alone and refused.
  const Case cases[] = {
      {"a\\nb\\tc", false, "a\nb\tc"},
      {"\\r\\e\\\\", false, "\r\x1b\\"},
      {"\\x41\\xfF", false, "A\xff"},
      {"\\{\\}", true, "{}"},
      {"{MENU:bob}", true, "<MENU:bob>"},
      {"{MENU:bob}", false, "{MENU:bob}"},  // braces are plain outside stdout
      {"\\x7b\\x7d", true, "{}"},           // a brace by its code is a byte
      {"\\x5c{X}", true, "\\<X>"},          // and so is a backslash: it escapes nothing
      {"\\\\{X}", true, "\\<X>"},
      {"", false, ""},
      {"\\", false, "error: line 7: lone backslash at the end (write \\\\ for one)"},
      {"ab\\", true, "error: line 7: lone backslash at the end (write \\\\ for one)"},
      {"\\\\\\", false, "error: line 7: lone backslash at the end (write \\\\ for one)"},
      {"\\q", false, "error: line 7: unknown escape \\q"},
      {"\\ x", false, "error: line 7: unknown escape \\ "},
      {"\\x4", false, "error: line 7: \\x needs two hex digits"},
      {"\\xg0", false, "error: line 7: \\x needs two hex digits"},
      {"{MENU", true, "error: line 7: unclosed {"},
      {"a}", true, "error: line 7: } without { (write \\})"},
  };
  for (const Case& c : cases) {
    // The same input can stand in the table under both settings, as {MENU:bob} does, so the trace
    // also names the mode.
    SCOPED_TRACE(std::string(c.in) + (c.braces ? " (stdout)" : ""));
    EXPECT_EQ(decoded(c.in, c.braces), c.want);
  }
}

// Reads a whole case as a runner would; "" when it is sound, else the
// refusal.
std::string refusal(const std::string& text) {
  try {
    cf::Head head;
    // Stays false until the first section that read_head does not take; read_head needs it to
    // refuse a setup section that comes after a run has begun.
    bool runs = false;
    cf::Expect e;
    for (const cf::Section& s : cf::read_sections(text)) {
      if (cf::read_head(s, runs, cf::kSetupForms, head)) continue;
      runs = true;
      if (s.name == "stdin") {
        // The bytes are thrown away: the call is made for the refusal it can throw on a bad line.
        static_cast<void>(cf::text_bytes(s));
        // A stdin section starts a new run here, so the expectations start empty again. Without
        // this, a second run's status would count as given twice for one run.
        e = {};
      } else if (!cf::read_expect(s, cf::program_placeholder, e)) {
        // This text is the test's own and has no line number, unlike the refusals thrown as
        // cf::Error.
        return "unknown section";
      }
    }
  } catch (const cf::Error& e) {
    return e.text;
  }
  return "";
}

TEST(CaseFile, ReaderRefusesWhatCannotBeMeantWithItsLine) {
  const std::string head = "# pins\n";
  struct Case {
    std::string text;
    std::string_view error;
  };
  const Case cases[] = {
      {head + "-- setup --\nmkdir res\nfile res/a u64:1 x\\x20y\n# a comment\n\n-- stdin --\n"
              "a\\n\n-- stdout --\n{MENU:bob}{GEN:8:LD}\n-- status --\n0\n-- files --\n"
              "listing res\n",
       ""},
      {"-- stdin --\n", "line 1: the case must begin with # lines saying what it pins"},
      {head + "\n-- stdin --\n", "line 2: only # lines may stand before the first section"},
      {head + "-- setup --\nfile a b\\\n",
       "line 3: lone backslash at the end (write \\\\ for one)"},
      {head + "-- setup --\nfile a b\\ c\n",
       "line 3: lone backslash at the end (write \\\\ for one)"},
      {head + "-- stdin --\nx\\x20\n-- stdout --\nx\x20\n",
       "line 5: line ends in a blank or tab (write \\x20 or \\t)"},
      {head + "-- setup --\nmkdir\n", "line 3: usage: mkdir PATH"},
      {head + "-- setup --\nremove a b\n", "line 3: usage: remove PATH"},
      {head + "-- setup --\nchmod a 9\n", "line 3: not an octal number: 9"},
      {head + "-- setup --\ntruncate a 1k\n", "line 3: not a number: 1k"},
      {head + "-- setup --\nfile a u64:-1\n", "line 3: not a number: -1"},
      {head + "-- setup --\nrm a\n", "line 3: unknown command 'rm' in setup"},
      {head + "-- setup --\n-- setup --\n", "line 3: 'setup' given twice"},
      {head + "-- stdin --\n-- setup --\n", "line 3: 'setup' must come before the first run"},
      {head + "-- pending --\n", "line 2: pending needs a note"},
      {head + "-- requires --\nwheel\n", "line 3: unknown command 'wheel' in requires"},
      {head + "-- limits --\nseconds\n", "line 3: usage: seconds N"},
      {head + "-- stdin --\n-- status --\n1 2\n", "line 3: status holds one number"},
      {head + "-- stdin --\n-- status --\n256\n", "line 4: an exit status is at most 255"},
      {head + "-- stdin --\n-- status --\n0\n-- status --\n1\n",
       "line 5: 'status' given twice for one run"},
      {head + "-- stdin --\n-- stdout --\n{GEN:8:DL}\n", "line 4: bad placeholder {GEN:8:DL}"},
      {head + "-- stdin --\n-- stdout --\n{NOTHING}\n", "line 4: bad placeholder {NOTHING}"},
      {head + "-- stdin --\n-- files --\nlisting\n", "line 4: usage: listing DIR NAME..."},
      {head + "-- stdin --\n-- stdrr --\n", "unknown section"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(refusal(c.text), c.error);
  }
}

// The first failure message of running setup lines and then checks in a
// fresh directory, or "" when all pass.
std::string first_failure(const std::string& setup, const std::string& checks = "") {
  ::testing::TestPartResultArray failures;
  {
    // While this lives, failures on this thread go into the array and do not fail the test. The
    // inner block ends it before the caller makes its own expectations.
    const ::testing::ScopedFakeTestPartResultReporter hold(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    // Setup always comes first and files second, which the fixed indexes below rely on. A
    // cf::Error is not caught here, so the rows must hold lines that parse.
    const std::vector<cf::Section> sections =
        cf::read_sections("# case\n-- setup --\n" + setup + "\n-- files --\n" + checks + "\n");
    cf::CaseDir dir;
    const std::vector<cf::Command> steps = cf::commands(sections[0], cf::kSetupForms);
    for (const cf::Command& c : steps) {
      cf::setup_step(c, dir);
      // A failed assertion inside setup_step returns from that function alone, so the array has to
      // be looked at after each step.
      if (failures.size() != 0) break;
    }
    if (failures.size() == 0) {
      const std::vector<cf::Command> files = cf::commands(sections[1], cf::kFileChecks);
      cf::Snapshot after_setup;
      // Must come after the last setup step and before the checks, since unchanged compares with
      // this snapshot. Nothing runs in between, so a file that is missing both times passes.
      cf::remember(files, dir.path(), after_setup);
      for (const cf::Command& c : files) cf::check_file(c, dir.path(), after_setup);
    }
  }
  if (failures.size() == 0) return "";
  const std::string message = failures.GetTestPartResult(0).message();
  // The trace holds the row's own setup and checks, which could match the wanted text by accident,
  // so it is cut off. With no trace, find gives npos and the whole message stays.
  return message.substr(0, message.find("\nGoogle Test trace:"));
}

TEST(CaseFile, SetupAndChecksDoExactlyWhatTheySay) {
  struct Case {
    std::string_view setup;
    std::string_view checks;
    std::string_view failure;  // in the first failure, "" for none
  };
  // Worked rows: poke at 1 turns abc into aXY, but at 2 the two bytes would end past the third, so
  // it is refused. 258 is 0x0102, stored in eight bytes with the low one first: 02 01, then six
  // zeros. In a listing each a* stands for one name, so ab and ac need it twice; in same, a* must
  // match a single name.
  const Case cases[] = {
      {"mkdir d\nfile d/f x\nremove d", "missing d", ""},  // a whole directory
      {"symlink nowhere l\nremove l", "missing l", ""},
      {"remove gone", "", "nothing to remove"},
      {"mkdir a/b", "", "No such file or directory"},  // one level at a time
      {"mkdir a\nmkdir a", "", "it is there already"},
      {"mkdir a", "mode a 700", ""},
      {"file f abc\npoke f 1 XY", "bytes f aXY", ""},
      {"file f abc\npoke f 2 XY", "", "poke writes over the file, within it"},
      {"file f x\ncopy f f", "", "File exists"},
      {"file f x\ncopy f g", "same f g", ""},
      {"", "same f g", "cannot read f"},
      {"file a x", "listing . a", ""},
      {"file a x", "listing . a a", "Expected equality"},  // exactly those names
      {"", "unchanged f", ""},                             // missing then and now
      {"mkdir f", "unchanged f", "it was no file after setup"},
      {"file a u64:258", "bytes a \\x02\\x01\\x00\\x00\\x00\\x00\\x00\\x00", ""},
      {"file ab x\nfile ac x", "listing-prefix . a", "names beginning with a"},
      {"file ab x\nfile c x", "listing . a* c", ""},
      {"file ab x\nfile ac x", "listing . a*", "Expected equality"},
      {"file ab x\nfile ac x", "listing . a* a*", ""},
      {"file ab x\nfile c x", "same a* c", ""},
      {"file ab x\nfile c y", "same a* c", "Expected"},
      {"file ab x\nfile ac x", "same a* ab", "names beginning with a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setup) + " / " + std::string(c.checks));
    const std::string got = first_failure(std::string(c.setup), std::string(c.checks));
    if (c.failure.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // A fragment is enough, as the full message has wording of its own around it; got is printed
      // because the comparison itself would show just positions.
      EXPECT_NE(got.find(c.failure), std::string::npos) << got;
    }
  }
}

}  // namespace
}  // namespace moltenbox
