// The completions of entry names, run for real: bash and zsh interactive on
// a pseudo-terminal that is their controlling terminal, a line typed and
// Tab pressed, and fish's own completion of a line. The names come only
// while the agent holds the master password, quoted for the shell (a name
// that holds a command substitution stays text), without the names that
// hold control characters; without an agent none come, nothing is asked at
// the terminal and the shell goes on at once. Each test has its own agent
// (its own XDG_RUNTIME_DIR), which it ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/client.hpp"
#include "support/child.hpp"
#include "support/files.hpp"
#include "support/on_terminal.hpp"
#include "support/source_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/terminal.hpp"

namespace moltenbox {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBashCompletion = "/usr/share/bash-completion/bash_completion";

// The vault's names: one with a blank, one with a colon (a word break of
// bash's), one with a quote, one that holds a command substitution, and two
// that are never offered (an escape sequence, a tab), and a name twice.
const std::vector<std::string> kNames = {"Mail Box",        "GitHub",      "work:mail", "it's",
                                         "x$(touch pwned)", "esc\x1b]0;x", "tab\there", "GitHub"};
const std::string kOffered = "Mail Box\nGitHub\nwork:mail\nit's\nx$(touch pwned)\n";

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = tmp_.path() / "runtime";
    home_ = tmp_.path() / "home";
    vault_ = tmp_.path() / "vault";
    elsewhere_ = tmp_.path() / "elsewhere";
    for (const fs::path& d : {runtime_, home_, vault_, vault_ / "res", elsewhere_}) {
      fs::create_directory(d);
      fs::permissions(d, fs::perms::owner_all);
    }
    // agent/client.hpp in this process finds the same agent.
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ChildExec program(required_binary());
    ASSERT_EQ(run_binary(program, vault_, {false, "bob\npw\npw\n5\n"}).status, 0);
    for (const std::string& name : kNames) {
      const Outcome o =
          cli({"--password-fd", "0", "add", name, "bob", "--generate", "8", "--duplicate"}, "pw\n");
      ASSERT_EQ(o.status, 0) << o.err;
    }
  }

  void TearDown() override {
    if (const std::optional<AgentStatus> s = agent_status()) {
      static_cast<void>(agent_forget_all());
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, s->pid, 0));
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the agent did not end";
        ::close(fd);
      }
    }
    ::unsetenv("XDG_RUNTIME_DIR");
  }

  // The environment of the shells: moltenbox-cli on PATH, the test's agent.
  [[nodiscard]] std::vector<std::string> env() const {
    return {"PATH=" + fs::path(MOLTENBOX_CLI_PATH).parent_path().string() + ":/usr/bin:/bin",
            "XDG_RUNTIME_DIR=" + runtime_.string(), "HOME=" + home_.string(),
            "ZDOTDIR=" + home_.string(), "TERM=dumb"};
  }

  Outcome cli(std::vector<std::string> args, const std::string& input = "") {
    ChildExec exec(MOLTENBOX_CLI_PATH, std::move(args), {"XDG_RUNTIME_DIR=" + runtime_.string()});
    return run_binary(exec, vault_, {false, input});
  }

  void unlock() {
    const Outcome o = cli({"--password-fd", "0", "unlock"}, "pw\n");
    ASSERT_EQ(o.status, 0) << o.err;
  }

  // The line that bash or zsh holds after line is typed and Tab pressed,
  // in cwd; then a key of the test's own writes it to a file and ends the
  // shell. What the terminal showed goes to shown.
  std::string after_tab(std::string_view shell, const fs::path& cwd, const std::string& line,
                        std::string& shown) {
    const fs::path buffer = home_ / "buffer";
    fs::remove(buffer);
    std::vector<std::string> args;
    std::string program;
    if (shell == "bash") {
      std::ofstream(home_ / "bashrc")
          << "source " << kBashCompletion << "\n"
          << "source '" << (source_tree() / "completions/moltenbox-cli").string() << "'\n"
          << "dump() { printf '%s' \"$READLINE_LINE\" > '" << buffer.string() << "'; exit; }\n"
          << "bind -x '\"\\C-x\": dump'\nPS1='> '\n";
      program = "/bin/bash";
      args = {"--noprofile", "--rcfile", (home_ / "bashrc").string(), "-i"};
    } else {
      std::ofstream(home_ / ".zshrc")
          << "fpath=('" << (source_tree() / "completions").string() << "' $fpath)\n"
          << "autoload -U compinit && compinit -u -D\n"
          << "dump() { print -rn -- \"$BUFFER\" > '" << buffer.string() << "'; exit }\n"
          << "zle -N dump\nbindkey '^X' dump\nPS1='> '\n";
      program = "/usr/bin/zsh";
      args = {"-i"};
    }
    OnTerminal t(cwd, program, args, env());
    // Read as the shell gets to them: Tab completes before ^X is read.
    t.type(line + "\t\x18");
    EXPECT_EQ(t.wait_end(shown), 0) << "the shell ended so (-1: not at all): " << visible(shown);
    return slurp(buffer.string());
  }

  // fish's candidates for line, in cwd, without their descriptions.
  std::set<std::string> fish_candidates(const fs::path& cwd, const std::string& line,
                                        std::string& shown) {
    const fs::path out = home_ / "candidates";
    OnTerminal t(
        cwd, "/usr/bin/fish",
        {"--no-config", "-c",
         "source $argv[1]; complete -C $argv[2] | string replace -r '\\t.*' '' > $argv[3]; true",
         (source_tree() / "completions/moltenbox-cli.fish").string(), line, out.string()},
        env());
    EXPECT_EQ(t.wait_end(shown), 0) << "fish ended so (-1: not at all): " << visible(shown);
    std::set<std::string> lines;
    std::istringstream in(slurp(out.string()));
    for (std::string l; std::getline(in, l);) lines.insert(l);
    return lines;
  }

  TempDir tmp_{TempDir::Res::none, TempDir::Cwd::stay};
  fs::path runtime_, home_, vault_, elsewhere_;
};

TEST_F(Completion, TheHiddenCommandGivesTheNamesOnlyWhenTheAgentHoldsThePassword) {
  // No agent: nothing at all, and status 1.
  Outcome o = cli({"__complete-names"});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  unlock();
  o = cli({"__complete-names"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kOffered);
  // A password on a descriptor is not the agent's: nothing is read.
  o = cli({"--password-fd", "0", "__complete-names"}, "pw\n");
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  // Through -C and MOLTENBOX_DIR from another folder, as every command.
  ChildExec by_c(MOLTENBOX_CLI_PATH, {"-C", vault_.string(), "__complete-names"},
                 {"XDG_RUNTIME_DIR=" + runtime_.string()});
  EXPECT_EQ(run_binary(by_c, elsewhere_, {}).out, kOffered);
  ChildExec by_variable(
      MOLTENBOX_CLI_PATH, {"__complete-names"},
      {"XDG_RUNTIME_DIR=" + runtime_.string(), "MOLTENBOX_DIR=" + vault_.string()});
  EXPECT_EQ(run_binary(by_variable, elsewhere_, {}).out, kOffered);
}

struct Typed {
  std::string line;      // typed before Tab; VAULT stands for the vault's folder
  bool from_vault;       // typed in the vault's folder, else in another
  std::string unlocked;  // the line after Tab with the agent unlocked
};

const Typed kTyped[] = {
    {"moltenbox-cli show Mai", true, "moltenbox-cli show Mail\\ Box "},
    {"moltenbox-cli clip wo", true, "moltenbox-cli clip work:mail "},
    {"moltenbox-cli edit it", true, "moltenbox-cli edit it\\'s "},
    {"moltenbox-cli remove x", true, "moltenbox-cli remove x\\$\\(touch\\ pwned\\) "},
    // Never offered: a name with an escape sequence, a name with a tab.
    {"moltenbox-cli show es", true, "moltenbox-cli show es"},
    {"moltenbox-cli show ta", true, "moltenbox-cli show ta"},
    // The folder of -C, before the command and after it.
    {"moltenbox-cli -C VAULT show Gi", false, "moltenbox-cli -C VAULT show GitHub "},
    {"moltenbox-cli show -C VAULT Gi", false, "moltenbox-cli show -C VAULT GitHub "},
    // Only in the place of the entry's name.
    {"moltenbox-cli show GitHub Mai", true, "moltenbox-cli show GitHub Mai"},
    {"moltenbox-cli add Mai", true, "moltenbox-cli add Mai"},
};

std::string with_vault(std::string text, const fs::path& vault) {
  for (std::size_t at; (at = text.find("VAULT")) != std::string::npos;) {
    text.replace(at, 5, vault.string());
  }
  return text;
}

class CompletionInShell : public Completion, public ::testing::WithParamInterface<std::string> {};

TEST_P(CompletionInShell, NamesComeQuotedFromTheAgentAndNothingIsAskedWithout) {
  const std::string shell = GetParam();
  if (!fs::exists(shell == "bash" ? kBashCompletion : "/usr/bin/zsh")) {
    GTEST_SKIP() << shell << " completion is not installed (scripts/bootstrap --dev installs it)";
  }
  for (const bool unlocked : {false, true}) {
    if (unlocked) unlock();
    for (const Typed& t : kTyped) {
      const std::string line = with_vault(t.line, vault_);
      SCOPED_TRACE((unlocked ? "unlocked: " : "no agent: ") + line);
      std::string shown;
      const std::string after = after_tab(shell, t.from_vault ? vault_ : elsewhere_, line, shown);
      EXPECT_EQ(after, unlocked ? with_vault(t.unlocked, vault_) : line);
      EXPECT_EQ(shown.find("Password"), std::string::npos) << visible(shown);
    }
  }
  EXPECT_FALSE(fs::exists(vault_ / "pwned"));
  EXPECT_FALSE(fs::exists(elsewhere_ / "pwned"));
}

INSTANTIATE_TEST_SUITE_P(Shells, CompletionInShell, ::testing::Values("bash", "zsh"),
                         [](const ::testing::TestParamInfo<std::string>& shell) {
                           return shell.param;
                         });

TEST_F(Completion, FishOffersTheNamesOnlyWhenTheAgentHoldsThePassword) {
  if (!fs::exists("/usr/bin/fish")) {
    GTEST_SKIP() << "fish is not installed (scripts/bootstrap --dev installs it)";
  }
  const std::set<std::string> offered = {"Mail Box", "GitHub", "work:mail", "it's",
                                         "x$(touch pwned)"};
  std::string shown;
  EXPECT_EQ(fish_candidates(vault_, "moltenbox-cli show ", shown), std::set<std::string>{});
  unlock();
  EXPECT_EQ(fish_candidates(vault_, "moltenbox-cli show ", shown), offered);
  EXPECT_EQ(fish_candidates(elsewhere_, "moltenbox-cli -C " + vault_.string() + " remove ", shown),
            offered);
  EXPECT_EQ(fish_candidates(vault_, "moltenbox-cli show GitHub ", shown), std::set<std::string>{});
  EXPECT_EQ(shown.find("Password"), std::string::npos) << visible(shown);
  EXPECT_FALSE(fs::exists(vault_ / "pwned"));
}

}  // namespace
}  // namespace moltenbox
