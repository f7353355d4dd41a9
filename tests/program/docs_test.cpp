// The documents quote the program: README.md shows a first session, and
// docs/file-formats.md dumps the files of an example account. These tests run
// the program again with the same answers and check that the quotes are
// still its own, so that a change of behaviour cannot leave them stale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/messages.hpp"
#include "manager/generator.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"

namespace moltenbox {
namespace {

// Runs the program in dir with input as its standard input.
Outcome run_in(const TempDir& dir, std::string_view input) {
  const std::string binary = binary_from_env();
  if (binary.empty()) ADD_FAILURE() << "MOLTENBOX_BINARY is not set";
  ChildExec exec(binary);
  return run_binary(exec, dir.path(), Input{false, std::string(input)});
}

std::string source_file(std::string_view relative) {
  return slurp((source_tree() / relative).string());
}

// The default output of xxd: 16 bytes a line, in groups of two.
std::string xxd(std::string_view bytes) {
  std::string out;
  char hex[32];
  for (std::size_t line = 0; line < bytes.size(); line += 16) {
    std::snprintf(hex, sizeof hex, "%08zx: ", line);
    out += hex;
    std::string text;
    for (std::size_t i = 0; i < 16; ++i) {
      if (line + i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[line + i]);
        std::snprintf(hex, sizeof hex, "%02x", c);
        out += hex;
        text += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
      } else {
        out += "  ";
      }
      if (i % 2 == 1) out += ' ';
    }
    out += ' ';
    out += text;
    out += '\n';
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.emplace_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

// text without its colour sequences: escape, "[", digits and ";", "m".
std::string without_colours(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && ((text[j] >= '0' && text[j] <= '9') || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The body of the first ```text block after the line heading.
std::string text_block_after(const std::string& doc, std::string_view heading) {
  const auto at = doc.find(std::string(heading) + "\n");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no heading " << heading;
    return {};
  }
  const std::string open = "\n```text\n";
  const auto start = doc.find(open, at);
  const auto end = doc.find("\n```\n", start + open.size());
  if (start == std::string::npos || end == std::string::npos) {
    ADD_FAILURE() << "no text block after " << heading;
    return {};
  }
  return doc.substr(start + open.size(), end + 1 - start - open.size());
}

// The example of docs/file-formats.md: user "bob", master password
// "secret-one", one entry of 5, 3 and 12 bytes with a custom passphrase.
constexpr std::string_view kExampleInput =
    "bob\nsecret-one\nsecret-one\n3\nEmail\nbob\ncustom\ntr0ub4dor&3x\n5\n";

TEST(FileFormatsDoc, DumpsAreThoseOfTheExampleRun) {
  const std::string doc = source_file("docs/file-formats.md");
  std::string shown_input(kExampleInput);
  for (auto at = shown_input.find('\n'); at != std::string::npos; at = shown_input.find('\n', at)) {
    shown_input.replace(at, 1, "\\n");
  }
  EXPECT_NE(doc.find("printf '" + shown_input + "' | moltenbox"), std::string::npos)
      << "the document's example input is not the one tested";

  const TempDir dir;
  const Outcome run = run_in(dir, kExampleInput);
  ASSERT_EQ(run.status, 0);

  const std::string vault = slurp("res/manager.dat");
  EXPECT_EQ(vault.size(), 68u);
  EXPECT_NE(doc.find("```text\n" + xxd(vault) + "```\n"), std::string::npos)
      << "docs/file-formats.md lacks the vault dump:\n"
      << xxd(vault);
  const std::string account = slurp("res/auth.dat");
  EXPECT_NE(doc.find("```text\n" + xxd(account) + "```\n"), std::string::npos)
      << "docs/file-formats.md lacks the account file dump:\n"
      << xxd(account);

  // The salt is random, so only the verifier's shape can be checked.
  const std::string verifier = slurp("res/auth.hash");
  const std::string prefix = "$argon2id$v=19$m=65536,t=2,p=1$";
  EXPECT_EQ(verifier.substr(0, prefix.size()), prefix);
  EXPECT_NE(doc.find("```text\n" + prefix + "SALT$HASH\n```\n"), std::string::npos);
  EXPECT_EQ(verifier.size(), 97u);
  EXPECT_NE(doc.find("97 ASCII bytes"), std::string::npos);
}

// README.md's first session: screen lines, answer lines marked "> " (with
// "(not echoed)" for the passwords), and later copies of the main menu
// abbreviated to one line.
TEST(ReadmeDoc, FirstSessionIsTheProgramsOwn) {
  struct Answer {
    std::string text;
    bool secret;  // shown as "(not echoed)"
  };
  const std::vector<Answer> answers = {{"Alice", false},
                                       {"correct horse battery staple", true},
                                       {"correct horse battery staple", true},
                                       {"3", false},
                                       {"GitHub", false},
                                       {"alice@example.com", false},
                                       {"generate", false},
                                       {"20", false},
                                       {"y", false},
                                       {"y", false},
                                       {"1", false},
                                       {"2", false},
                                       {"github", false},
                                       {"5", false}};
  constexpr std::string_view kAgain = "(the main menu again, as above)";
  constexpr std::string_view kPassphrase = "Passphrase:\t";

  const std::vector<std::string> block =
      split_lines(text_block_after(source_file("README.md"), "## A first session"));
  std::vector<std::string> shown_answers;
  std::vector<std::string> screen;
  std::vector<std::string> menu;  // the first one, from its heading to its last option
  bool in_menu = false;
  for (const std::string& line : block) {
    if (line.rfind("> ", 0) == 0) {
      shown_answers.push_back(line.substr(2));
      continue;
    }
    if (line == kAgain) {
      ASSERT_FALSE(menu.empty()) << "the menu is abbreviated before it is shown";
      screen.insert(screen.end(), menu.begin(), menu.end());
      continue;
    }
    screen.push_back(line);
    if (menu.empty() && line == " -  MOLTENBOX  - ") in_menu = true;
    if (in_menu) {
      menu.push_back(line);
      in_menu = line != "5) Quit";
    }
  }
  ASSERT_EQ(menu.size(), 9u) << "the first main menu is not shown in full";
  EXPECT_EQ(menu.back(), "5) Quit");

  std::string input;
  ASSERT_EQ(shown_answers.size(), answers.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Answer& a = answers[i];
    EXPECT_EQ(shown_answers[i], a.secret ? "(not echoed)" : a.text) << "answer " << i + 1;
    input += a.text + "\n";
  }

  const TempDir dir;
  const Outcome run = run_in(dir, input);
  ASSERT_EQ(run.status, 0);
  const std::string out = without_colours(run.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  const std::vector<std::string> actual = split_lines(out);

  ASSERT_EQ(actual.size(), screen.size()) << out;
  const std::string_view set = possible_characters(true, true);
  for (std::size_t i = 0; i < screen.size(); ++i) {
    if (screen[i].rfind(kPassphrase, 0) == 0) {
      // Generated anew in every run: check its length and its characters.
      ASSERT_EQ(actual[i].rfind(kPassphrase, 0), 0u) << "line " << i + 1 << ": " << actual[i];
      const std::string phrase = actual[i].substr(kPassphrase.size());
      EXPECT_EQ(phrase.size(), 20u);
      EXPECT_EQ(screen[i].size(), actual[i].size()) << "line " << i + 1;
      EXPECT_EQ(phrase.find_first_not_of(set), std::string::npos) << phrase;
    } else {
      EXPECT_EQ(screen[i], actual[i]) << "line " << i + 1;
    }
  }
}

// --- the manual pages' DIAGNOSTICS against base/messages.hpp ---

// Text as groff shows it, for the escapes the pages use.
std::string unescaped(std::string text) {
  const std::pair<std::string_view, std::string_view> escapes[] = {
      {"\\-", "-"}, {"\\(dq", "\""}, {"\\(lq", ""}, {"\\(rq", ""},
      {"\\fR", ""}, {"\\fP", ""},    {"\\fB", ""},  {"\\fI", ""}};
  for (const auto& [from, to] : escapes) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
      text.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return text;
}

// One .TP tag: its bold parts, and the whole of it as shown.
struct Tag {
  std::vector<std::string> bold;
  std::string shown;
};

// The tags of the DIAGNOSTICS section of page, and where the line starting
// with marker stands among them (the number of tags before it).
std::vector<Tag> diagnostic_tags(std::string_view page, std::string_view marker,
                                 std::size_t& before_marker) {
  std::istringstream in{std::string(page)};
  std::string line;
  bool inside = false;
  bool tag_next = false;
  std::vector<Tag> tags;
  before_marker = 0;
  while (std::getline(in, line)) {
    if (line.rfind(".SH ", 0) == 0) {
      if (inside) break;
      inside = line == ".SH DIAGNOSTICS";
      continue;
    }
    if (!inside) continue;
    if (!marker.empty() && line.rfind(marker, 0) == 0) before_marker = tags.size();
    // .TQ starts a further tag of the same entry.
    if (line == ".TP" || line == ".TQ") {
      tag_next = true;
      continue;
    }
    if (!tag_next) continue;
    tag_next = false;
    const std::string macro = line.substr(0, line.find(' '));
    // The arguments, quoted or not.
    std::vector<std::string> args;
    for (std::size_t i = macro.size(); i < line.size();) {
      if (line[i] == ' ') {
        ++i;
      } else if (line[i] == '"') {
        const std::size_t end = line.find('"', i + 1);
        args.push_back(line.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        const std::size_t end = std::min(line.find(' ', i), line.size());
        args.push_back(line.substr(i, end - i));
        i = end;
      }
    }
    Tag tag;
    if (macro == ".B") {
      std::string all;
      for (const std::string& a : args) all += (all.empty() ? "" : " ") + a;
      tag.bold.push_back(unescaped(all));
      tag.shown = tag.bold.back();
    } else {
      // .BR and .BI start bold, .RB and .IB the other way.
      const std::size_t first_bold = macro == ".BR" || macro == ".BI" ? 0 : 1;
      for (std::size_t i = 0; i < args.size(); ++i) {
        tag.shown += unescaped(args[i]);
        if (i % 2 == first_bold) tag.bold.push_back(unescaped(args[i]));
      }
    }
    tags.push_back(std::move(tag));
  }
  return tags;
}

// The fatal stops named by tags[from, to): each bold part, up to a cause
// the page may give after ": ".
std::set<std::string> stops_named(const std::vector<Tag>& tags, std::size_t from, std::size_t to) {
  std::set<std::string> out;
  for (std::size_t i = from; i < to; ++i) {
    for (const std::string& b : tags[i].bold) {
      const std::size_t cause = b.find(": ");
      out.insert(b.substr(0, cause));
    }
  }
  return out;
}

// A listed message as the manual writes it: a message that the folder's
// name follows is written with res, the one folder either program uses.
template <std::size_t N>
std::set<std::string> as_written(const std::array<std::string_view, N>& messages) {
  std::set<std::string> out;
  for (const std::string_view m : messages) {
    out.insert(m.back() == ' ' ? std::string(m) + "res" : std::string(m));
  }
  return out;
}

TEST(ManualDiagnostics, TheProgramsFatalStopsAreThoseOfTheMessageList) {
  std::size_t unused = 0;
  const std::vector<Tag> tags = diagnostic_tags(source_file("moltenbox.1"), "", unused);
  ASSERT_FALSE(tags.empty());
  EXPECT_EQ(stops_named(tags, 0, tags.size()), as_written(kProgramStops));
}

TEST(ManualDiagnostics, TheCliPagesMessagesAreThoseOfTheMessageList) {
  std::size_t own = 0;
  const std::vector<Tag> tags =
      diagnostic_tags(source_file("moltenbox-cli.1"), "The fatal stops are those of", own);
  ASSERT_GT(own, 0u);
  ASSERT_LT(own, tags.size());
  EXPECT_EQ(stops_named(tags, own, tags.size()), as_written(kCliStops));
  // Its own messages have parts the user fills in: each tag holds a listed
  // text, and each listed text is in a tag.
  for (std::size_t i = 0; i < own; ++i) {
    bool listed = false;
    for (const std::string_view m : kCliMessages) {
      listed = listed || tags[i].shown.find(m) != std::string::npos;
    }
    EXPECT_TRUE(listed) << "documented but not in base/messages.hpp: " << tags[i].shown;
  }
  for (const std::string_view m : kCliMessages) {
    bool documented = false;
    for (std::size_t i = 0; i < own; ++i) {
      documented = documented || tags[i].shown.find(m) != std::string::npos;
    }
    EXPECT_TRUE(documented) << "in base/messages.hpp but not documented: " << m;
  }
}

// A tag whose next line is bold again has lost its description: two
// entries joined by a missing .TQ.
TEST(ManualDiagnostics, EveryEntryHasADescription) {
  for (const std::string_view page : {"moltenbox.1", "moltenbox-cli.1"}) {
    const std::vector<std::string> lines = split_lines(source_file(page));
    bool inside = false;
    for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
      if (lines[i].rfind(".SH ", 0) == 0) inside = lines[i] == ".SH DIAGNOSTICS";
      if (!inside || (lines[i] != ".TP" && lines[i] != ".TQ")) continue;
      EXPECT_NE(lines[i + 2].rfind(".B", 0), 0U)
          << page << " line " << i + 2 << ": " << lines[i + 1] << " has no description";
    }
  }
}

// The README says which files a session leaves in res: run one and compare.
TEST(ReadmeDoc, TheFilesASessionLeavesAreThoseItNames) {
  const TempDir dir(TempDir::Res::make, TempDir::Cwd::stay);
  const Outcome out = run_in(dir, "alice\nsecret-one\nsecret-one\n5\n");
  ASSERT_EQ(out.status, 0) << out.err;
  const std::string readme = source_file("README.md");
  const std::set<std::string> vault_files = {"auth.dat", "auth.hash", "manager.dat"};
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "res")) {
    const std::string name = e.path().filename().string();
    if (vault_files.count(name) != 0) continue;
    EXPECT_NE(readme.find("`res/" + name + "`"), std::string::npos)
        << "a session leaves res/" << name << " and the README does not name it";
  }
  EXPECT_EQ(readme.find("no lock file"), std::string::npos);
}

}  // namespace
}  // namespace moltenbox
