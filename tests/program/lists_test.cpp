// The lists that the manual page and the bash completion repeat (the
// commands, each command's options, the import layouts) are checked against
// the code's own tables, so that a new verb, option or layout cannot be
// missing from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/source_tree.hpp"
#include "transfer/layouts.hpp"

namespace moltenbox {
namespace {

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> words_of(std::string_view text) {
  std::set<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) words.insert(word);
  return words;
}

// The options of verb as its table entry has them, with --help.
std::set<std::string> options_of(const Verb& verb) {
  std::set<std::string> out = {"--help"};
  for (const KnownOption& o : verb.options) out.insert("--" + std::string(o.name));
  return out;
}

// What the bash completion offers for the words typed so far, the last
// being the word completed. The completion needs bash-completion's
// _init_completion; without it the test is skipped.
constexpr std::string_view kBashCompletion = "/usr/share/bash-completion/bash_completion";

std::set<std::string> completed(const std::vector<std::string>& words) {
  std::string script = "source " + std::string(kBashCompletion) + " && source \"$1\" && shift && " +
                       "COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && " +
                       "COMP_LINE=\"$*\" && COMP_POINT=${#COMP_LINE} && _moltenbox_cli && " +
                       "printf '%s\\n' \"${COMPREPLY[@]}\"";
  std::vector<std::string> args = {"-c", script, "bash",
                                   (source_tree() / "completions/moltenbox-cli").string()};
  args.insert(args.end(), words.begin(), words.end());
  ChildExec exec("/bin/bash", args);
  const Outcome out = run_binary(exec, std::filesystem::temp_directory_path(), Input{});
  EXPECT_EQ(out.status, 0) << out.err;
  return words_of(out.out);
}

TEST(CompletionLists, TheCommandsAndEachCommandsOptionsAreTheTables) {
  if (!std::filesystem::exists(kBashCompletion)) {
    GTEST_SKIP() << "bash-completion is not installed (scripts/bootstrap --dev installs it)";
  }
  std::set<std::string> names;
  for (const Verb& v : verbs()) names.insert(std::string(v.name));
  EXPECT_EQ(completed({"moltenbox-cli", ""}), names);
  for (const Verb& v : verbs()) {
    if (v.name == "help") continue;  // it takes a command, not options
    EXPECT_EQ(completed({"moltenbox-cli", std::string(v.name), "--"}), options_of(v))
        << "the options completed after " << v.name;
  }
}

// The COMMANDS section of moltenbox-cli.1: each verb's entry, from its tag
// (".TP" and a line whose first word is the verb's name) to the next
// verb's tag.
std::string unescaped(std::string_view roff) {
  std::string out;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    if (roff[i] == '\\' && i + 1 < roff.size()) {
      if (roff[i + 1] == '-') {
        out += '-';
        ++i;
        continue;
      }
      if (roff[i + 1] == 'f' && i + 2 < roff.size()) {  // a font change
        i += 2;
        continue;
      }
    }
    out += roff[i] == '"' ? ' ' : roff[i];
  }
  return out;
}

TEST(ManualLists, EveryCommandAndOptionHasItsEntry) {
  const std::vector<std::string> page =
      lines_of(slurp((source_tree() / "moltenbox-cli.1").string()));
  std::set<std::string> names;
  for (const Verb& v : verbs()) names.insert(std::string(v.name));
  // The first word of a tag line, past its macro.
  const auto tag_word = [](const std::string& line) {
    std::istringstream in{unescaped(line.substr(line.find(' ') + 1))};
    std::string first;
    in >> first;
    return first;
  };
  std::size_t i = 0;
  while (i < page.size() && page[i] != ".SH COMMANDS") ++i;
  ASSERT_LT(i, page.size()) << "no COMMANDS section";
  std::map<std::string, std::string> entries;
  std::string current;
  for (++i; i < page.size() && page[i].rfind(".SH ", 0) != 0; ++i) {
    if (page[i] == ".TP" && i + 1 < page.size() && names.count(tag_word(page[i + 1])) != 0) {
      current = tag_word(page[i + 1]);
      continue;
    }
    if (!current.empty()) entries[current] += unescaped(page[i]) + "\n";
  }
  for (const Verb& v : verbs()) {
    const auto it = entries.find(std::string(v.name));
    if (it == entries.end()) {
      ADD_FAILURE() << "COMMANDS has no entry for " << v.name;
      continue;
    }
    for (const KnownOption& o : v.options) {
      EXPECT_NE(it->second.find("--" + std::string(o.name)), std::string::npos)
          << "the entry of " << v.name << " does not name --" << o.name;
    }
  }
  for (const auto& [name, text] : entries) {
    EXPECT_NE(find_verb(name), nullptr) << "COMMANDS has an entry for no command: " << name;
  }
}

// The IMPORT LAYOUTS table: its first column is "id (source)", ids joined
// by ", " where one row stands for several.
TEST(ManualLists, TheImportTableNamesTheLayoutsTheCodeKnows) {
  const std::vector<std::string> page =
      lines_of(slurp((source_tree() / "moltenbox-cli.1").string()));
  std::size_t i = 0;
  while (i < page.size() && page[i] != ".SH IMPORT LAYOUTS") ++i;
  while (i < page.size() && page[i] != "_") ++i;  // the rule below the head
  ASSERT_LT(i, page.size()) << "no table in IMPORT LAYOUTS";
  std::set<std::string> documented;
  // A row's first cell opens with "T{" on the line after the rule or after
  // the "T}" alone that closed the last row.
  bool row_start = true;
  for (++i; i < page.size() && page[i] != ".TE"; ++i) {
    if (page[i] == "T{" && row_start) {
      std::string ids = unescaped(page[i + 1]);
      ids = ids.substr(0, ids.find(" ("));
      std::istringstream in(ids);
      for (std::string id; std::getline(in, id, ',');) {
        documented.insert(id.substr(id.find_first_not_of(' ')));
      }
    }
    row_start = page[i] == "_" || page[i] == "T}";
  }
  std::set<std::string> known = {std::string(json_layout().id)};
  for (const Layout& l : csv_layouts()) known.insert(std::string(l.id));
  EXPECT_EQ(documented, known);
}

}  // namespace
}  // namespace moltenbox
