// The lists that the manual page and the bash, zsh and fish completions
// repeat (the commands, each command's options, the import layouts) are
// checked against the code's own tables, so that a new verb, option or
// layout cannot be missing from them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.hpp"
#include "cli/run.hpp"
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

// The long options that may follow verb as the tables have them: its own,
// --help and the global ones it does not shadow.
std::set<std::string> options_of(const Verb& verb) {
  std::set<std::string> out = {"--help"};
  for (const KnownOption& o : options_after(verb)) {
    if (!o.name.empty()) out.insert("--" + std::string(o.name));
  }
  return out;
}

// The candidates a completion gave that begin with "--" (the letters alone,
// -C and -n, are left to the shells' own tests).
std::set<std::string> long_options(const std::set<std::string>& words) {
  std::set<std::string> out;
  for (const std::string& w : words) {
    if (w.rfind("--", 0) == 0) out.insert(w);
  }
  return out;
}

// What a completion offers for the words typed so far, the last being the
// word completed; each shell's runner below, or nothing when its shell is
// missing.
using Completer = std::set<std::string> (*)(const std::vector<std::string>& words);

std::set<std::string> run_completion(const std::string& shell, std::vector<std::string> args,
                                     const std::vector<std::string>& words) {
  args.insert(args.end(), words.begin(), words.end());
  ChildExec exec(shell, args);
  const Outcome out = run_binary(exec, std::filesystem::temp_directory_path(), Input{});
  EXPECT_EQ(out.status, 0) << shell << ": " << out.err;
  return words_of(out.out);
}

// bash: the completion needs bash-completion's _init_completion.
constexpr std::string_view kBashCompletion = "/usr/share/bash-completion/bash_completion";

std::set<std::string> bash_completed(const std::vector<std::string>& words) {
  const std::string script = "source " + std::string(kBashCompletion) +
                             " && source \"$1\" && shift && " +
                             "COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && " +
                             "COMP_LINE=\"$*\" && COMP_POINT=${#COMP_LINE} && _moltenbox_cli && " +
                             "printf '%s\\n' \"${COMPREPLY[@]}\"";
  return run_completion(
      "/bin/bash", {"-c", script, "bash", (source_tree() / "completions/moltenbox-cli").string()},
      words);
}

// zsh: the function with compadd and the file and folder completers
// standing in for the completion system's, words and CURRENT set as it sets
// them; the real system is run in completion_test.
std::set<std::string> zsh_completed(const std::vector<std::string>& words) {
  const std::string script =
      "compadd() { while (( $# )) && [[ $1 != -- ]]; do shift; done; shift; print -rl -- \"$@\"; "
      "}; _files() { :; }; _directories() { :; }; "
      "file=$1; shift; words=(\"$@\"); CURRENT=$#words; source $file";
  return run_completion(
      "/usr/bin/zsh",
      {"-f", "-c", script, "zsh", (source_tree() / "completions/_moltenbox-cli").string()}, words);
}

// fish: its own completion of the line, the candidates without their
// descriptions.
std::set<std::string> fish_completed(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  const std::set<std::string> lines =
      run_completion("/usr/bin/fish",
                     {"--no-config", "-c",
                      "source $argv[1]; complete -C $argv[2] | string replace -r '\\t.*' ''; true",
                      (source_tree() / "completions/moltenbox-cli.fish").string(), line},
                     {});
  return lines;
}

struct Shell {
  std::string_view name;
  std::string_view needs;  // a file that must be there, else the test is skipped
  Completer complete;
};

void PrintTo(const Shell& shell, std::ostream* os) { *os << shell.name; }

const Shell kShells[] = {
    {"bash", kBashCompletion, bash_completed},
    {"zsh", "/usr/bin/zsh", zsh_completed},
    {"fish", "/usr/bin/fish", fish_completed},
};

class CompletionLists : public ::testing::TestWithParam<Shell> {};

TEST_P(CompletionLists, TheCommandsAndEachCommandsOptionsAreTheTables) {
  const Shell& shell = GetParam();
  if (!std::filesystem::exists(shell.needs)) {
    GTEST_SKIP() << shell.needs << " is not installed (scripts/bootstrap --dev installs it)";
  }
  std::set<std::string> names;
  for (const Verb& v : verbs()) names.insert(std::string(v.name));
  EXPECT_EQ(shell.complete({"moltenbox-cli", ""}), names);
  EXPECT_EQ(shell.complete({"moltenbox-cli", "help", ""}), names);
  for (const Verb& v : verbs()) {
    if (v.name == "help") continue;  // it takes a command, not options
    EXPECT_EQ(long_options(shell.complete({"moltenbox-cli", std::string(v.name), "--"})),
              options_of(v))
        << "the options completed after " << v.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionLists, ::testing::ValuesIn(kShells),
                         [](const ::testing::TestParamInfo<Shell>& shell) {
                           return std::string(shell.param.name);
                         });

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
